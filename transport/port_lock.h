#pragma once
// Per-device locks keyed by the port path a device sits on, and the port filter of the
// enumeration. A run that changes a device holds the lock of its port for the whole job, so
// that two runs never work on one device at once; a survey (drover list) holds it shared for
// the moment it reads a device, so it never opens a device a job holds.
//
// A lock is an open-file-description lock on a file "port-<path>.lock" in the lock
// directory: the kernel drops it when its holder dies, so a killed run never blocks a port for
// good. The exclusive holder writes its process id into the file, which is how a refused run
// names the process in its way.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drover {

struct CandidateEntry;

// "USBROOT(1)#USB(2)#USB(3)" -> "1-2.3", the bus and port chain as the kernel names the
// device; "" when the text is not a location path of a device below a root hub.
std::string PortPathFromLocation(const std::string& locationPath);
// The device instance's port name ("USB\VID_0B05&PID_1996\1-2.3" -> "1-2.3"); "" when the
// last part of the instance is not a port path.
std::string PortPathFromInstance(const std::string& instanceId);
// Whether text is a port path: a bus number, "-", then port numbers separated by ".".
bool IsPortPath(const std::string& text);

// Where the lock files live ("/dev/shm" unless set; a simulated bus keeps its own in its
// directory so that separate buses never share locks).
void SetPortLockDirectory(const std::string& directory);
std::string PortLockDirectory();

// Who holds a port's lock, as far as another process can tell.
struct PortLockState {
  bool held = false;      // exclusively, by a job
  bool shared = false;    // by a survey
  long holderPid = 0;     // the job's process id (0 when unknown)
};
// Looks at the lock without taking it. A lock this process holds shows as free.
PortLockState InspectPortLock(const std::string& port);

// Contract: one lock on one port; Acquire takes it exclusively (a job) or shared (a survey)
// without waiting for a job, and the destructor (or Release) lets go.
class CPortLock {
 public:
  CPortLock() = default;
  ~CPortLock() { Release(); }
  CPortLock(CPortLock&& other) noexcept;
  CPortLock& operator=(CPortLock&& other) noexcept;
  CPortLock(const CPortLock&) = delete;
  CPortLock& operator=(const CPortLock&) = delete;

  // Exclusive: fails at once when a job holds the port; waits up to surveyWaitMs (real time)
  // while only surveys hold it. Shared: fails at once when a job holds it. On failure
  // `state` (when given) tells who holds it.
  bool Acquire(const std::string& port, bool exclusive, std::uint32_t surveyWaitMs = 3000,
               PortLockState* state = nullptr);
  void Release();
  bool Held() const { return m_fd >= 0; }
  const std::string& Port() const { return m_port; }

 private:
  int m_fd = -1;
  std::string m_port;
};

// What the enumeration lets through for this process.
struct PortPolicy {
  // DROVER_PORT: only the device at this port path is a candidate ("" for every port).
  std::string pinnedPort;
  // The process runs jobs that change devices: every open takes the port's lock first and
  // keeps it until the process opens a device on another port or EndPortJob; candidates on
  // ports another job holds are left out.
  bool lockForJobs = false;
  // The run picks its device by number (-d, the allow-list check off): ports other jobs hold
  // keep their place in the numbering and only their open is refused, so that a number names
  // the same device however many other runs are working on the bus.
  bool keepNumbering = false;
};
void SetPortPolicy(const PortPolicy& policy);
PortPolicy GetPortPolicy();
// The pin asked for by the environment (DROVER_PORT), "" when unset or empty.
std::string PinnedPortFromEnvironment();

// The ports whose lock a job of another process holds now, with the holder (from the lock
// files of the lock directory), in port order.
std::vector<std::pair<std::string, PortLockState>> PortsHeldByOtherJobs();

// The enumeration's hook: leaves out candidates not on the pinned port and, for jobs,
// candidates whose port another job holds (standard error names the port and the holder,
// once per port and process).
void FilterCandidates(std::vector<CandidateEntry>& candidates);
// The open's hook, before a candidate is opened: for jobs, takes the lock of the candidate's
// port (keeps the one it has when the port is the same). False when another job holds it.
bool TakeJobPortLock(const std::string& locationPath);
// The port whose lock this process holds for its job ("" when none).
std::string JobPort();
// Lets go of the job's lock (end of a job in a process that runs more than one).
void EndPortJob();

}  // namespace drover
