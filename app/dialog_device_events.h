#pragma once
// The device arrival and removal notices of the bus the transport runs on, for the main
// dialog: a subscription to the backend's hot-plug events.
#include <memory>
#include <mutex>

#include "app/dialog_ports.h"
#include "transport/usb_backend.h"

namespace drover {

// Contract: forwards every arrival and removal the backend reports while subscribed; without
// a backend (transport not started) it reports nothing.
class CBackendDeviceEvents final : public IDeviceEvents {
 public:
  // backend nullptr: the transport's current backend at Subscribe.
  explicit CBackendDeviceEvents(std::shared_ptr<usb::IUsbBackend> backend = nullptr);
  ~CBackendDeviceEvents() override;
  void Subscribe(Callback callback) override;
  void Unsubscribe() override;

 private:
  std::shared_ptr<usb::IUsbBackend> m_backend;
  int m_iHandle = -1;
};

}  // namespace drover
