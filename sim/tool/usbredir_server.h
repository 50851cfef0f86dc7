#pragma once
// drover-sim serve: one simulated device of a bus presented to a virtual machine over the
// usbredir protocol. We are the usb-host side (the side that owns the device); QEMU's
// usb-redir device is the usb-guest side and shows the device to the guest's xhci. Every
// control packet goes to the chip model through the same bus files as the in-process bus, so
// a reset, an unplug or a fault set with drover-sim elsewhere shows up on the guest's bus.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_bus.h"

namespace drover::sim {

// Contract: serves device n of bus to the usbredir peer on the connected stream socket fd
// until the peer goes away (answers 0) or stopFd becomes readable (answers 1). The socket is
// not closed here. Log lines (events with their clock time in ms) go to log when it is set.
class UsbredirSession {
 public:
  // traceTransfers: every control transfer goes into the log as well.
  UsbredirSession(std::shared_ptr<SimBus> bus, int n, int fd, std::function<void(const std::string&)> log,
                  bool traceTransfers = false);
  ~UsbredirSession();
  UsbredirSession(const UsbredirSession&) = delete;
  UsbredirSession& operator=(const UsbredirSession&) = delete;

  int Run(int stopFd);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// drover-sim serve BUS N --usbredir SOCKET [--log FILE [--trace]]: listens on the Unix socket SOCKET and
// serves one connection at a time until SIGINT or SIGTERM. args[0] is the program name.
// Answers the exit status (0, 1 failure, 2 bad arguments).
int RunServe(const std::vector<std::string>& args, std::string& err);

}  // namespace drover::sim
