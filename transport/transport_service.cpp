/*
 * Keeps the process-wide transport state behind one mutex: the backend factory, the library type,
 * a started flag and the raw-path named lock. StartTransport takes the caller's backend or one
 * made by the factory, closes any open device before installing it, and starts device events.
 * StopTransport stops events first, then closes the device and clears the backend before dropping
 * the named lock.
 */
#include "transport/transport_service.h"

#include <mutex>

#include "transport/control_transfer.h"
#include "transport/device_events.h"
#include "transport/kes_device.h"
#include "transport/libusb_backend.h"
#include "transport/named_lock.h"

namespace drover {
namespace {

std::mutex g_serviceLock;
BackendFactory g_factory = [] { return CreateLibusbBackend(); };
std::uint32_t g_libType = 0;
bool g_started = false;
std::unique_ptr<CNamedMutex> g_rawLock;

}  // namespace

void SetBackendFactory(BackendFactory factory) {
  std::lock_guard<std::mutex> g(g_serviceLock);
  g_factory = std::move(factory);
}

bool StartTransport(std::uint32_t libType, std::shared_ptr<usb::IUsbBackend> backend) {
  BackendFactory factory;
  {
    std::lock_guard<std::mutex> g(g_serviceLock);
    g_libType = libType;
    // The named lock is made once and kept across repeated starts until StopTransport resets it.
    if (!g_rawLock) g_rawLock = std::make_unique<CNamedMutex>(kRawPathLockName);
    factory = g_factory;
  }
  // The factory is copied out and called after g_serviceLock is released, so a factory that calls
  // back into these functions does not block on the non-recursive mutex. A null backend still
  // marks the transport started, and the function then answers false.
  if (!backend && factory) backend = factory();
  CloseCurrentDevice();
  SetUsbBackend(backend);
  // For as long as the transport runs, in every mode: a reset ends its wait when the device
  // leaves and looks for it again when devices arrive.
  StartDeviceEvents(backend);
  std::lock_guard<std::mutex> g(g_serviceLock);
  g_started = true;
  return backend != nullptr;
}

bool StopTransport() {
  StopDeviceEvents();
  CloseCurrentDevice();
  SetUsbBackend(nullptr);
  std::lock_guard<std::mutex> g(g_serviceLock);
  g_rawLock.reset();
  g_started = false;
  return true;
}

std::uint32_t TransportLibType() {
  std::lock_guard<std::mutex> g(g_serviceLock);
  return g_libType;
}

bool TransportStarted() {
  std::lock_guard<std::mutex> g(g_serviceLock);
  return g_started;
}

CNamedMutex* RawPathLock() {
  std::lock_guard<std::mutex> g(g_serviceLock);
  return g_rawLock.get();
}

}  // namespace drover
