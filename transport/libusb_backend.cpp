#include "transport/libusb_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/debug_channel.h"
#include "base/strfmt.h"

namespace drover {
namespace {

constexpr LibusbErrorRow kErrorTable[] = {
    {LIBUSB_ERROR_NO_DEVICE, usb::kErrDeviceNotConnected},
    {LIBUSB_ERROR_TIMEOUT, usb::kErrTimeout},
    {LIBUSB_ERROR_PIPE, usb::kErrGenFailure},
    {LIBUSB_ERROR_BUSY, usb::kErrBusy},
    {LIBUSB_ERROR_ACCESS, usb::kErrAccessDenied},
    {LIBUSB_ERROR_NOT_FOUND, usb::kErrNotFound},
    {LIBUSB_ERROR_INVALID_PARAM, usb::kErrInvalidParameter},
    {LIBUSB_ERROR_IO, usb::kErrIoDevice},
};

constexpr std::uint8_t kDescInterface = 4;
constexpr std::uint8_t kDescIad = 0x0B;
constexpr std::uint8_t kDescCsInterface = 0x24;
constexpr std::uint8_t kClassAudio = 1;
constexpr std::uint8_t kSubclassAudioControl = 1;
constexpr std::uint8_t kClassHub = 9;
constexpr const char* kSysfsDevices = "/sys/bus/usb/devices/";

// ---- the last open failure -----------------------------------------------------------------

std::mutex g_failureLock;
std::optional<UsbOpenFailure> g_lastFailure;

void RecordOpenFailure(std::optional<UsbOpenFailure> failure) {
  std::lock_guard<std::mutex> g(g_failureLock);
  g_lastFailure = std::move(failure);
}

// ---- sysfs -----------------------------------------------------------------------------------

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<std::uint8_t> ReadBinary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where a device sits: bus number and port chain from the root hub.
struct Place {
  unsigned bus = 0;
  std::vector<unsigned> ports;
  bool operator<(const Place& o) const { return bus != o.bus ? bus < o.bus : ports < o.ports; }
  bool operator==(const Place& o) const { return bus == o.bus && ports == o.ports; }
};

// "1-2.3": bus, then the port chain (the kernel's own name of the device).
std::string PortText(const Place& p) {
  std::string s = StrFormat("%u-", p.bus);
  for (std::size_t i = 0; i < p.ports.size(); ++i) s += StrFormat(i ? ".%u" : "%u", p.ports[i]);
  return s;
}

std::string LocationPath(const Place& p) {
  std::string s = StrFormat("USBROOT(%u)", p.bus);
  for (unsigned port : p.ports) s += StrFormat("#USB(%u)", port);
  return s;
}

// Parses a sysfs device name: "usb3" (root hub of bus 3) or "1-2.3"; interfaces ("1-2:1.0")
// and anything else are not devices.
bool ParseDeviceName(const std::string& name, Place& out) {
  out = Place{};
  auto number = [](const std::string& text, unsigned& v) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    v = static_cast<unsigned>(std::atoi(text.c_str()));
    return true;
  };
  if (name.rfind("usb", 0) == 0) return number(name.substr(3), out.bus) && out.bus > 0;
  if (name.find(':') != std::string::npos) return false;
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos || !number(name.substr(0, dash), out.bus)) return false;
  std::size_t at = dash + 1;
  for (;;) {
    const std::size_t dot = name.find('.', at);
    unsigned port = 0;
    if (!number(name.substr(at, dot == std::string::npos ? std::string::npos : dot - at), port) || port == 0)
      return false;
    out.ports.push_back(port);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return out.ports.size() <= 7;
}

std::string IdsOf(std::uint16_t vid, std::uint16_t pid) { return StrFormat("USB\\VID_%04X&PID_%04X", vid, pid); }

// What one USB device looks like in the device tree.
struct DeviceView {
  std::string name;  // sysfs name
  Place place;
  bool rootHub = false;
  std::uint16_t vid = 0, pid = 0, bcdDevice = 0;
  std::uint8_t deviceClass = 0;
  unsigned devnum = 0;
  unsigned speedMbps = 0;
  std::string product;
  std::vector<std::uint8_t> deviceDescriptor;
  std::vector<std::uint8_t> configDescriptor;  // the active configuration
  InterfaceLayout layout;
  std::string deviceInstance;
  std::string rootHubInstance;  // of its bus

  bool Composite() const { return layout.Composite(); }
  std::string FunctionInstance(std::uint8_t iface) const {
    if (!Composite()) return deviceInstance;
    return StrFormat("%s&MI_%02X\\%s:1.%u", IdsOf(vid, pid).c_str(), iface, PortText(place).c_str(),
                     static_cast<unsigned>(iface));
  }
  std::string Node() const { return StrFormat("/dev/bus/usb/%03u/%03u", place.bus, devnum); }
};

// Device and active configuration descriptors from a sysfs "descriptors" file (the device
// descriptor followed by every configuration, as the kernel read them at enumeration).
bool SplitDescriptors(const std::vector<std::uint8_t>& all, int activeValue, std::vector<std::uint8_t>& dev,
                      std::vector<std::uint8_t>& config) {
  if (all.size() < 18 || all[0] != 18 || all[1] != 1) return false;
  dev.assign(all.begin(), all.begin() + 18);
  config.clear();
  for (std::size_t at = 18; at + 9 <= all.size();) {
    if (all[at + 1] != 2) break;
    const std::size_t total = ReadLE16(all, at + 2);
    if (total < 9 || at + total > all.size()) break;
    if (config.empty() || all[at + 5] == activeValue)
      config.assign(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + total));
    if (all[at + 5] == activeValue) break;
    at += total;
  }
  return !config.empty();
}

// One look at the bus: every device with its identity texts, straight from sysfs.
class Scan {
 public:
  Scan() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kSysfsDevices), &::closedir);
    if (!dir) return;
    std::map<unsigned, std::string> rootHubs;
    while (const dirent* e = ::readdir(dir.get())) {
      DeviceView v;
      v.name = e->d_name;
      if (!ParseDeviceName(v.name, v.place)) continue;
      const std::string base = kSysfsDevices + v.name + "/";
      const std::vector<std::uint8_t> all = ReadBinary(base + "descriptors");
      const int active = std::atoi(ReadText(base + "bConfigurationValue").c_str());
      if (!SplitDescriptors(all, active, v.deviceDescriptor, v.configDescriptor)) continue;
      v.rootHub = v.place.ports.empty();
      v.vid = ReadLE16(v.deviceDescriptor, 8);
      v.pid = ReadLE16(v.deviceDescriptor, 10);
      v.bcdDevice = ReadLE16(v.deviceDescriptor, 12);
      v.deviceClass = v.deviceDescriptor[4];
      v.devnum = static_cast<unsigned>(std::atoi(ReadText(base + "devnum").c_str()));
      v.speedMbps = static_cast<unsigned>(std::atoi(ReadText(base + "speed").c_str()));
      v.product = ReadText(base + "product");
      if (v.rootHub) {
        rootHubs[v.place.bus] = StrFormat("USB\\%s\\%u", v.speedMbps >= 5000 ? "ROOT_HUB30" : "ROOT_HUB20", v.place.bus);
      } else {
        v.layout = ReadInterfaceLayout(v.configDescriptor);
      }
      v.deviceInstance = IdsOf(v.vid, v.pid) + "\\" + PortText(v.place);
      m_views.push_back(std::move(v));
    }
    for (DeviceView& v : m_views) {
      auto it = rootHubs.find(v.place.bus);
      v.rootHubInstance = it != rootHubs.end() ? it->second : StrFormat("USB\\ROOT_HUB20\\%u", v.place.bus);
      if (v.rootHub) v.deviceInstance = v.rootHubInstance;
    }
    std::sort(m_views.begin(), m_views.end(), [](const DeviceView& a, const DeviceView& b) { return a.place < b.place; });
  }

  const std::vector<DeviceView>& Views() const { return m_views; }

  const DeviceView* ByPlace(const Place& p) const {
    for (const DeviceView& v : m_views) {
      if (v.place == p) return &v;
    }
    return nullptr;
  }
  // The device an instance belongs to, and the audio interface when it names a function.
  const DeviceView* Find(const std::string& instance, int* iface = nullptr) const {
    for (const DeviceView& v : m_views) {
      if (EqualsNoCase(instance, v.deviceInstance)) {
        if (iface) *iface = -1;
        return &v;
      }
      for (std::uint8_t a : v.layout.audioControl) {
        if (v.Composite() && EqualsNoCase(instance, v.FunctionInstance(a))) {
          if (iface) *iface = a;
          return &v;
        }
      }
    }
    return nullptr;
  }
  std::string ParentOf(const DeviceView& v) const {
    if (v.rootHub) return {};
    if (v.place.ports.size() <= 1) return v.rootHubInstance;
    Place parent = v.place;
    parent.ports.pop_back();
    const DeviceView* hub = ByPlace(parent);
    return hub ? hub->deviceInstance : v.rootHubInstance;
  }

 private:
  std::vector<DeviceView> m_views;
};

// ---- an opened device ------------------------------------------------------------------------

class LibusbDevice final : public usb::IUsbDevice {
 public:
  LibusbDevice(int fd, libusb_device_handle* handle, const DeviceView& view)
      : m_fd(fd), m_handle(handle), m_place(view.place), m_dev(view.deviceDescriptor), m_config(view.configDescriptor) {
    // The audio driver gives the interface up while Drover holds it and gets it back on release.
    libusb_set_auto_detach_kernel_driver(m_handle, 1);
  }
  ~LibusbDevice() override {
    for (int iface : m_claimed) libusb_release_interface(m_handle, iface);
    libusb_close(m_handle);
    ::close(m_fd);  // a wrapped handle leaves the descriptor to its owner
  }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  std::uint32_t ControlTransfer(const usb::UsbSetup& setup, std::span<std::uint8_t> data, bool dirIn,
                                std::uint32_t timeoutMs, std::uint32_t& transferred) override {
    transferred = 0;
    if (data.size() > 0xFFFF) return usb::kErrInvalidParameter;
    const auto type = static_cast<std::uint8_t>((setup.bmRequestType & 0x7F) | (dirIn ? 0x80 : 0));
    if ((type & 0x1F) == LIBUSB_RECIPIENT_INTERFACE) {
      const int iface = setup.wIndex & 0xFF;
      if (!m_claimed.count(iface)) {
        const int rc = libusb_claim_interface(m_handle, iface);
        if (rc != 0) {
          OutputDebugString(StrFormat("Cannot claim interface %d of the USB device %s: %s\n", iface,
                                      PortText(m_place).c_str(), libusb_error_name(rc)));
          return MapLibusbError(rc);
        }
        m_claimed.insert(iface);
      }
    }
    const int rc = libusb_control_transfer(m_handle, type, setup.bRequest, setup.wValue, setup.wIndex, data.data(),
                                           static_cast<std::uint16_t>(data.size()), timeoutMs);
    if (rc < 0) return MapLibusbError(rc);
    transferred = static_cast<std::uint32_t>(rc);
    return 0;
  }

  bool CachedDescriptors(std::vector<std::uint8_t>& deviceDescriptor,
                         std::vector<std::uint8_t>& configDescriptor) override {
    deviceDescriptor = m_dev;
    configDescriptor = m_config;
    return true;
  }

 private:
  int m_fd;
  libusb_device_handle* m_handle;
  Place m_place;
  std::vector<std::uint8_t> m_dev, m_config;
  std::set<int> m_claimed;
};

// ---- hot-plug: the kernel's uevents ----------------------------------------------------------

using HotplugCallback = std::function<void(const std::string&, usb::HotplugEvent)>;

// Shared between the backend and its event thread, so that a backend released inside a
// callback (on the event thread) never frees what the thread still uses.
struct Hotplug {
  std::mutex lock;
  std::condition_variable idle;
  std::map<int, std::shared_ptr<HotplugCallback>> subscribers;
  int nextHandle = 0;
  int running = 0;  // the handle whose callback runs now on the event thread, 0 for none
  std::thread::id eventThread;
  int socketFd = -1;
  int stopFd = -1;
  std::thread thread;

  ~Hotplug() {
    if (socketFd >= 0) ::close(socketFd);
    if (stopFd >= 0) ::close(stopFd);
  }

  void Deliver(const std::string& instance, usb::HotplugEvent what) {
    std::vector<int> handles;
    {
      std::lock_guard<std::mutex> g(lock);
      for (const auto& [h, cb] : subscribers) handles.push_back(h);
    }
    for (int h : handles) {
      std::shared_ptr<HotplugCallback> cb;
      {
        std::lock_guard<std::mutex> g(lock);
        auto it = subscribers.find(h);
        if (it == subscribers.end()) continue;  // unsubscribed meanwhile: never called again
        cb = it->second;
        running = h;
      }
      (*cb)(instance, what);
      {
        std::lock_guard<std::mutex> g(lock);
        running = 0;
      }
      idle.notify_all();
    }
  }

  static void Loop(std::shared_ptr<Hotplug> self) {
    std::vector<std::uint8_t> buffer(16384);
    for (;;) {
      pollfd fds[2] = {{self->socketFd, POLLIN, 0}, {self->stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::recv(self->socketFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      auto event = ParseUsbUevent(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      if (event) self->Deliver(event->first, event->second);
    }
  }
};

class LibusbBackend final : public usb::IUsbBackend {
 public:
  LibusbBackend(libusb_context* ctx, int ueventSocket) : m_ctx(ctx), m_hotplug(std::make_shared<Hotplug>()) {
    m_hotplug->socketFd = ueventSocket;
  }
  ~LibusbBackend() override {
    StopEvents();
    libusb_exit(m_ctx);
  }
  LibusbBackend(const LibusbBackend&) = delete;
  LibusbBackend& operator=(const LibusbBackend&) = delete;

  std::uint32_t EnumerateFunctions(std::vector<usb::UsbFunction>& out) override {
    out.clear();
    Scan scan;
    for (const DeviceView& v : scan.Views()) {
      for (std::uint8_t iface : v.layout.audioControl) {
        usb::UsbFunction f;
        f.instanceId = v.FunctionInstance(iface);
        f.deviceInstance = v.deviceInstance;
        f.locationPath = LocationPath(v.place);
        out.push_back(std::move(f));
      }
    }
    return out.empty() ? usb::kErrNoMoreItems : 0;
  }

  std::uint32_t GetNode(const std::string& instanceId, usb::UsbNode& out) override {
    out = usb::UsbNode{};
    Scan scan;
    int iface = -1;
    const DeviceView* v = scan.Find(instanceId, &iface);
    if (!v) return usb::kErrNotFound;
    const std::string ids = IdsOf(v->vid, v->pid);
    const std::string rev = StrFormat("&REV_%04X", v->bcdDevice);
    out.instanceId = iface >= 0 ? v->FunctionInstance(static_cast<std::uint8_t>(iface)) : v->deviceInstance;
    out.parentInstance = iface >= 0 ? v->deviceInstance : scan.ParentOf(*v);
    out.busAddress = v->place.ports.empty() ? 0 : v->place.ports.back();
    out.locationPath = LocationPath(v->place);
    // The kernel gives a device a new address each time it enumerates.
    out.objectName = StrFormat("\\Device\\USBPDO-%u-%u", v->place.bus, v->devnum);
    if (v->rootHub) {
      out.className = "USB";
      out.description = v->speedMbps >= 5000 ? "USB Root Hub (USB 3.0)" : "USB Root Hub";
      out.hardwareIds = {ids + rev, ids};
      return 0;
    }
    // The same texts as the simulated bus: a composite device is a "USB" node with its audio
    // function below it; a plain audio device is the "MEDIA" function itself.
    const bool hub = v->deviceClass == kClassHub;
    const bool compositeParent = v->Composite() && iface < 0;
    out.className = hub || compositeParent ? "USB" : "MEDIA";
    out.description = hub ? "Generic USB Hub" : compositeParent ? "USB Composite Device" : v->product;
    const std::string mi = iface >= 0 ? StrFormat("&MI_%02X", iface) : std::string();
    out.hardwareIds = {ids + rev + mi, ids + mi};
    return 0;
  }

  std::uint32_t Open(const std::string& deviceInstance, std::unique_ptr<usb::IUsbDevice>& out) override {
    Scan scan;
    const DeviceView* v = scan.Find(deviceInstance);
    if (!v || v->rootHub) return usb::kErrNotFound;
    // The node itself is opened here, so that a refusal names the node and its errno.
    const std::string node = v->Node();
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      const bool denied = err == EACCES || err == EPERM;
      RecordOpenFailure(UsbOpenFailure{node, StrFormat("VID_%04X&PID_%04X", v->vid, v->pid), err, denied});
      OutputDebugString(StrFormat("Cannot open %s (%s): %s\n", node.c_str(), deviceInstance.c_str(), std::strerror(err)));
      if (denied) return usb::kErrAccessDenied;
      return err == ENOENT || err == ENODEV ? usb::kErrNotFound : usb::kErrGenFailure;
    }
    libusb_device_handle* handle = nullptr;
    const int rc = libusb_wrap_sys_device(m_ctx, static_cast<intptr_t>(fd), &handle);
    if (rc != 0) {
      ::close(fd);
      OutputDebugString(StrFormat("libusb cannot use %s: %s\n", node.c_str(), libusb_error_name(rc)));
      return MapLibusbError(rc);
    }
    RecordOpenFailure(std::nullopt);
    out = std::make_unique<LibusbDevice>(fd, handle, *v);
    return 0;
  }

  int Subscribe(HotplugCallback callback) override {
    std::lock_guard<std::mutex> g(m_hotplug->lock);
    const int handle = ++m_hotplug->nextHandle;
    m_hotplug->subscribers[handle] = std::make_shared<HotplugCallback>(std::move(callback));
    StartEventsLocked();
    return handle;
  }

  void Unsubscribe(int handle) override {
    Hotplug& h = *m_hotplug;
    std::unique_lock<std::mutex> g(h.lock);
    h.subscribers.erase(handle);
    // A callback of this subscriber running on the event thread ends before we return; from
    // inside that callback there is nothing to wait for.
    if (std::this_thread::get_id() != h.eventThread) h.idle.wait(g, [&] { return h.running != handle; });
  }

 private:
  void StartEventsLocked() {
    Hotplug& h = *m_hotplug;
    if (h.thread.joinable() || m_eventsFailed) return;
    if (h.socketFd < 0) {
      // The kernel's own uevents (group 1), not udevd's rebroadcast: they come whether or not
      // a udev daemon runs.
      const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
      sockaddr_nl addr{};
      addr.nl_family = AF_NETLINK;
      addr.nl_groups = 1;
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        OutputDebugString(StrFormat("No USB device events (uevent socket: %s); devices are found by scanning\n",
                                    std::strerror(errno)));
        if (fd >= 0) ::close(fd);
        m_eventsFailed = true;
        return;
      }
      h.socketFd = fd;
    }
    h.stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (h.stopFd < 0) {
      m_eventsFailed = true;
      return;
    }
    h.thread = std::thread(&Hotplug::Loop, m_hotplug);
    h.eventThread = h.thread.get_id();
  }

  void StopEvents() {
    Hotplug& h = *m_hotplug;
    std::thread thread;
    {
      std::lock_guard<std::mutex> g(h.lock);
      if (!h.thread.joinable()) return;
      thread = std::move(h.thread);
    }
    const std::uint64_t one = 1;
    (void)!::write(h.stopFd, &one, sizeof one);
    // Released from inside a callback: the loop ends by itself and keeps the shared state alive.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  libusb_context* m_ctx;
  std::shared_ptr<Hotplug> m_hotplug;
  bool m_eventsFailed = false;
};

// libusb's own warnings and errors belong in the debug channel with Drover's diagnostics.
void LIBUSB_CALL ToDebugChannel(libusb_context*, enum libusb_log_level, const char* text) {
  if (text) OutputDebugString(text);
}

}  // namespace

bool InterfaceLayout::Composite() const {
  return std::any_of(all.begin(), all.end(), [&](std::uint8_t i) {
    return std::find(audioFunction.begin(), audioFunction.end(), i) == audioFunction.end();
  });
}

InterfaceLayout ReadInterfaceLayout(std::span<const std::uint8_t> c) {
  InterfaceLayout out;
  std::set<std::uint8_t> all, function;
  // Interface associations: first interface and count of each.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> iads;
  int currentAc = -1;  // the audio-control interface whose class-specific descriptors follow
  for (std::size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
    const std::size_t len = c[at];
    if (at + len > c.size()) break;
    const std::uint8_t type = c[at + 1];
    if (type == kDescIad && len >= 4) {
      iads.emplace_back(c[at + 2], c[at + 3]);
    } else if (type == kDescInterface && len >= 9) {
      const std::uint8_t number = c[at + 2];
      currentAc = -1;
      if (c[at + 3] != 0) continue;  // alternate settings add no interface
      all.insert(number);
      // Streaming and MIDI interfaces are part of the audio function even where no header
      // collection (audio class 2) or association names them.
      if (c[at + 5] == kClassAudio) function.insert(number);
      if (c[at + 5] == kClassAudio && c[at + 6] == kSubclassAudioControl) {
        out.audioControl.push_back(number);
        function.insert(number);
        currentAc = number;
        for (const auto& [first, count] : iads) {
          if (number >= first && number < first + count) {
            for (unsigned k = first; k < static_cast<unsigned>(first) + count; ++k) function.insert(static_cast<std::uint8_t>(k));
          }
        }
      }
    } else if (type == kDescCsInterface && currentAc >= 0 && len >= 8 && c[at + 2] == 0x01) {
      // Audio class 1 header: bInCollection at 7, then the streaming interface numbers.
      const std::uint16_t bcdAdc = ReadLE16(c, at + 3);
      if (bcdAdc < 0x0200) {
        const std::size_t count = c[at + 7];
        for (std::size_t k = 0; k < count && 8 + k < len; ++k) function.insert(c[at + 8 + k]);
      }
    }
  }
  out.all.assign(all.begin(), all.end());
  out.audioFunction.assign(function.begin(), function.end());
  return out;
}

std::optional<std::pair<std::string, usb::HotplugEvent>> ParseUsbUevent(std::span<const std::uint8_t> message) {
  // "ACTION@DEVPATH" then NUL-separated KEY=VALUE pairs; udevd's own messages start otherwise.
  std::map<std::string, std::string> env;
  std::size_t at = 0;
  std::string header;
  while (at < message.size()) {
    std::size_t end = at;
    while (end < message.size() && message[end] != 0) ++end;
    std::string field(reinterpret_cast<const char*>(message.data()) + at, end - at);
    if (at == 0) {
      header = std::move(field);
    } else {
      const std::size_t eq = field.find('=');
      if (eq != std::string::npos) env[field.substr(0, eq)] = field.substr(eq + 1);
    }
    at = end + 1;
  }
  if (header.find('@') == std::string::npos) return std::nullopt;
  if (env["SUBSYSTEM"] != "usb" || env["DEVTYPE"] != "usb_device") return std::nullopt;
  const std::string& action = env["ACTION"];
  if (action != "add" && action != "remove") return std::nullopt;
  const std::string& devpath = env["DEVPATH"];
  const std::string name = devpath.substr(devpath.rfind('/') + 1);
  Place place;
  if (!ParseDeviceName(name, place) || place.ports.empty()) return std::nullopt;  // root hubs are no devices here
  // PRODUCT: vendor/product/release in hex without leading zeros.
  unsigned vid = 0, pid = 0, rev = 0;
  if (std::sscanf(env["PRODUCT"].c_str(), "%x/%x/%x", &vid, &pid, &rev) != 3 || vid > 0xFFFF || pid > 0xFFFF)
    return std::nullopt;
  return std::make_pair(IdsOf(static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)) + "\\" + PortText(place),
                        action == "add" ? usb::HotplugEvent::Arrived : usb::HotplugEvent::Left);
}

std::optional<UsbOpenFailure> LastUsbOpenFailure() {
  std::lock_guard<std::mutex> g(g_failureLock);
  return g_lastFailure;
}

std::uint32_t MapLibusbError(int libusbError) {
  for (const LibusbErrorRow& row : kErrorTable) {
    if (row.libusbError == libusbError) return row.systemError;
  }
  return usb::kErrGenFailure;
}

std::span<const LibusbErrorRow> LibusbErrorTable() { return kErrorTable; }

std::shared_ptr<usb::IUsbBackend> CreateLibusbBackend() { return CreateLibusbBackendWithEvents(-1); }

std::shared_ptr<usb::IUsbBackend> CreateLibusbBackendWithEvents(int ueventSocket) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a global callback libusb 1.0.26 also writes every message to stderr, and with a
    // per-context one as well it delivers each line twice: one global callback, nothing else.
    libusb_set_log_cb(nullptr, &ToDebugChannel, LIBUSB_LOG_CB_GLOBAL);
    // Devices are found in sysfs and opened by their node: libusb's own discovery (which
    // learns of arrivals only from udevd) stays off.
    libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
  });
  libusb_context* ctx = nullptr;
  const int rc = libusb_init(&ctx);
  if (rc != 0) {
    OutputDebugString(StrFormat("libusb cannot start: %s\n", libusb_error_name(rc)));
    if (ueventSocket >= 0) ::close(ueventSocket);
    return nullptr;
  }
  // LIBUSB_DEBUG may ask for more; by default warnings and errors reach the debug channel.
  if (!std::getenv("LIBUSB_DEBUG")) libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
  return std::make_shared<LibusbBackend>(ctx, ueventSocket);
}

}  // namespace drover
