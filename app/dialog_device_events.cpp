/*
 * Bridges the USB backend's hot-plug notices to the dialog's callback, turning each event into an
 * arrived or removed flag. Subscribe drops any earlier subscription first, and the destructor
 * unsubscribes.
 */
#include "app/dialog_device_events.h"

#include "transport/control_transfer.h"

namespace drover {

CBackendDeviceEvents::CBackendDeviceEvents(std::shared_ptr<usb::IUsbBackend> backend) : m_backend(std::move(backend)) {}

CBackendDeviceEvents::~CBackendDeviceEvents() { Unsubscribe(); }

void CBackendDeviceEvents::Subscribe(Callback callback) {
  Unsubscribe();
  // Once found, the backend is kept, so later subscriptions reuse it.
  if (!m_backend) m_backend = UsbBackend();
  if (!m_backend || !callback) return;
  m_iHandle = m_backend->Subscribe([cb = std::move(callback)](const std::string& instance, usb::HotplugEvent event) {
    cb(instance, event == usb::HotplugEvent::Arrived);
  });
}

void CBackendDeviceEvents::Unsubscribe() {
  if (m_backend && m_iHandle >= 0) m_backend->Unsubscribe(m_iHandle);
  m_iHandle = -1;
}

}  // namespace drover
