#pragma once
// The USB backend for real devices on Linux: the device tree is read from sysfs on every
// question (so a device that re-enumerated is found whether or not a udev daemon runs), a
// device is opened through its usbfs node and handed to libusb for the control transfers;
// arrivals and departures come from the kernel's uevent netlink socket. Candidates are the
// audio-control interfaces (class 1, subclass 1); identity texts take the seam's Windows
// shapes built from bus number and port chain. Class requests to the audio-control interface
// claim it with automatic kernel-driver detach, so the audio driver gets the interface back
// when the device is closed.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/usb_backend.h"

namespace drover {

// A libusb backend, or nullptr when libusb cannot be initialised.
std::shared_ptr<usb::IUsbBackend> CreateLibusbBackend();
// The same, with its device events read from ueventSocket (a datagram socket carrying kernel
// uevent messages, owned by the backend from now on) instead of the kernel's netlink socket.
std::shared_ptr<usb::IUsbBackend> CreateLibusbBackendWithEvents(int ueventSocket);

// Maps a libusb error (LIBUSB_ERROR_*) to the system error code the transport uses, by the
// table below; anything not in it is 31 (general failure).
std::uint32_t MapLibusbError(int libusbError);

struct LibusbErrorRow {
  int libusbError;
  std::uint32_t systemError;
};
// no device 1167, time-out 1460, pipe 31, busy 170, access 5, not found 2, invalid
// parameter 87, I/O 1117.
std::span<const LibusbErrorRow> LibusbErrorTable();

// What the backend knows of the last device it could not open in this process: the facts
// for the reason line of a failed run (its wording lives with the command line).
struct UsbOpenFailure {
  std::string node;      // the usbfs node, e.g. /dev/bus/usb/001/004
  std::string identity;  // e.g. VID_0B05&PID_1996
  int errnum = 0;        // errno of the failed open
  bool permissionDenied = false;  // EACCES or EPERM: the udev rule or the group is missing
};
// The last open failure since the process started, cleared by the next successful open.
std::optional<UsbOpenFailure> LastUsbOpenFailure();

// The audio-function rule shared with the simulated bus: the interfaces of a configuration
// descriptor that belong to an audio function (every audio-class interface, the interfaces of
// an audio-control header's collection and of the association around an audio-control
// interface).
struct InterfaceLayout {
  std::vector<std::uint8_t> audioControl;  // audio-control interface numbers, in order
  std::vector<std::uint8_t> all;           // every interface number (alternate setting 0)
  std::vector<std::uint8_t> audioFunction;  // interfaces inside an audio function
  // True when any interface lies outside the audio functions: the device is then composite
  // and its audio function is named "&MI_nn".
  bool Composite() const;
};
InterfaceLayout ReadInterfaceLayout(std::span<const std::uint8_t> configDescriptor);

// One kernel uevent of a USB device (not of its interfaces): the device instance it names
// and whether it arrived or left. Empty when the message is no such event.
std::optional<std::pair<std::string, usb::HotplugEvent>> ParseUsbUevent(std::span<const std::uint8_t> message);

}  // namespace drover
