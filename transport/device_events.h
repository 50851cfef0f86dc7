#pragma once
// The backend's device events as the transport uses them, in every mode: the transport
// subscribes when it starts and unsubscribes when it stops. A departure is matched to watched
// devices by location (port) path, never by identity, and sets their removal events; an arrival
// wakes whoever waits for a device to come back.
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "transport/usb_backend.h"

namespace drover {

// Subscribes to the backend's events (replacing an earlier subscription). Without a backend,
// or with one that reports nothing, every wait below runs to its time-out.
void StartDeviceEvents(std::shared_ptr<usb::IUsbBackend> backend);
// Unsubscribes; no event is handled once it returns.
void StopDeviceEvents();

// Remembers the location path of a device instance seen on the bus, so that its departure,
// reported when it can no longer be asked, is still matched by place.
void NoteDeviceLocation(const std::string& deviceInstance, const std::string& locationPath);

// While it lives, a departure of the device at `locationPath` sets `event`. Contract: the event
// outlives the watch; it is set from the thread that reports the departure.
class CDepartureWatch {
 public:
  CDepartureWatch(std::string locationPath, CEvent& event);
  ~CDepartureWatch();
  CDepartureWatch(const CDepartureWatch&) = delete;
  CDepartureWatch& operator=(const CDepartureWatch&) = delete;

 private:
  int m_id;
};

// While it lives, every arrival on the bus wakes Wait. Arrivals while nobody waits are kept
// (once), so that a pass that missed one runs again at once.
class CArrivalWait {
 public:
  CArrivalWait();
  ~CArrivalWait();
  CArrivalWait(const CArrivalWait&) = delete;
  CArrivalWait& operator=(const CArrivalWait&) = delete;
  // Waits on the clock up to ms for an arrival; true when one came.
  bool Wait(std::uint32_t ms);

 private:
  CEvent m_event{false, false};
  int m_id;
};

}  // namespace drover
