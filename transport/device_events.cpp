/*
 * Keeps one registry of device events, all guarded by one mutex. StartDeviceEvents hooks
 * OnDeviceEvent into the backend. NoteDeviceLocation maps device instances to location paths.
 * Departure watches and arrival waits add themselves under ids and remove themselves when
 * destroyed. An arrival sets every waiting event, while a departure is looked up by instance and
 * sets only the watches at the same place.
 */
#include "transport/device_events.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "transport/enumeration.h"

namespace drover {
namespace {

// Instance names are keyed case-insensitively. Each char goes to tolower as unsigned char so that
// negative values stay valid.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The same place on the bus, by the rule the reset uses to find its device again.
bool SamePlace(const std::string& a, const std::string& b) {
  // An empty path never matches. Containment is tested both ways, so either path may be the
  // longer.
  return !a.empty() && !b.empty() && (LocationPathContains(a, b) || LocationPathContains(b, a));
}

struct Watch {
  std::string location;
  CEvent* event;
};

std::mutex g_lock;
std::shared_ptr<usb::IUsbBackend> g_backend;
int g_subscription = 0;
std::map<std::string, std::string> g_locations;  // lower-case device instance -> location path
std::map<int, Watch> g_departures;
std::map<int, CEvent*> g_arrivals;
// One counter gives ids to both maps, starting at 1.
int g_nextId = 1;

void OnDeviceEvent(const std::string& instance, usb::HotplugEvent what) {
  std::lock_guard<std::mutex> g(g_lock);
  if (what == usb::HotplugEvent::Arrived) {
    // Arrivals are not filtered by device; every waiter is woken.
    for (auto& [id, event] : g_arrivals) event->Set();
    return;
  }
  // A device never seen here is not one the transport works with.
  auto it = g_locations.find(Lower(instance));
  if (it == g_locations.end()) return;
  for (auto& [id, watch] : g_departures) {
    if (SamePlace(watch.location, it->second)) watch.event->Set();
  }
}

}  // namespace

void StartDeviceEvents(std::shared_ptr<usb::IUsbBackend> backend) {
  // Stopping first replaces any earlier subscription and clears the remembered locations.
  StopDeviceEvents();
  if (!backend) return;
  // Subscribe runs before g_lock is taken; the callback itself takes g_lock.
  const int handle = backend->Subscribe(&OnDeviceEvent);
  std::lock_guard<std::mutex> g(g_lock);
  g_backend = std::move(backend);
  g_subscription = handle;
}

void StopDeviceEvents() {
  std::shared_ptr<usb::IUsbBackend> backend;
  int handle = 0;
  {
    std::lock_guard<std::mutex> g(g_lock);
    backend = std::move(g_backend);
    handle = g_subscription;
    g_subscription = 0;
    // Locations are dropped, so after a restart a departure matches nothing until devices are
    // noted again.
    g_locations.clear();
  }
  // Outside the lock: Unsubscribe waits for a callback still running on another thread.
  if (backend) backend->Unsubscribe(handle);
}

void NoteDeviceLocation(const std::string& deviceInstance, const std::string& locationPath) {
  if (deviceInstance.empty() || locationPath.empty()) return;
  std::lock_guard<std::mutex> g(g_lock);
  // A later location for the same instance overwrites the earlier one.
  g_locations[Lower(deviceInstance)] = locationPath;
}

CDepartureWatch::CDepartureWatch(std::string locationPath, CEvent& event) {
  std::lock_guard<std::mutex> g(g_lock);
  m_id = g_nextId++;
  // Only a pointer to the event is kept; the caller's event must outlive the watch.
  g_departures[m_id] = Watch{std::move(locationPath), &event};
}

CDepartureWatch::~CDepartureWatch() {
  std::lock_guard<std::mutex> g(g_lock);
  g_departures.erase(m_id);
}

CArrivalWait::CArrivalWait() {
  std::lock_guard<std::mutex> g(g_lock);
  m_id = g_nextId++;
  g_arrivals[m_id] = &m_event;
}

CArrivalWait::~CArrivalWait() {
  std::lock_guard<std::mutex> g(g_lock);
  g_arrivals.erase(m_id);
}

bool CArrivalWait::Wait(std::uint32_t ms) { return Clock().WaitForEvent(m_event, ms); }

}  // namespace drover
