/*
 * Keeps one lock file per USB port path (such as "1-2.3") in a lock directory, so that Drover
 * processes working on the same port exclude each other. A job holds its port with an exclusive
 * open-file-description lock and writes its pid into the file, while a survey holds a shared lock
 * for a moment. FilterCandidates uses these locks and the port policy to drop enumerated devices
 * held by another job or not at the pinned port. TakeJobPortLock then holds the chosen port in one
 * process-wide lock until EndPortJob or until another port is taken.
 */
#include "transport/port_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "base/strfmt.h"
#include "transport/enumeration.h"

namespace drover {

namespace {

constexpr const char* kDefaultLockDirectory = "/dev/shm";
// A survey reads a device in a few dozen control transfers; a job that meets one polls for it
// at this pace.
constexpr std::uint32_t kSurveyPollMs = 20;

// Guards the lock directory, the policy, the job lock and both report flags below; every reader
// and writer of them takes it.
std::mutex g_lock;
std::string g_directory = kDefaultLockDirectory;
PortPolicy g_policy;
CPortLock g_jobLock;
std::set<std::string> g_reported;  // ports already named on standard error
bool g_reportedNoPin = false;

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string LockPath(const std::string& port) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_directory + "/port-" + port + ".lock";
}

// l_len 0 covers the whole file, including bytes past its current end, so every holder contends
// for the same range.
struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;  // must be 0 for open-file-description locks
  return fl;
}

// Reads the pid text an exclusive holder wrote, for example "4242\n" gives 4242; an empty or
// unreadable file gives 0.
long ReadHolderPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(buf, nullptr, 10);
}

// The conflicting lock on an open lock file, seen from a would-be exclusive holder.
PortLockState Conflict(int fd) {
  PortLockState state;
  // Asking about a write lock makes the kernel report any lock, read or write, held through
  // another open file description; a failed query or no lock leaves the default state (neither
  // shared nor held).
  struct flock fl = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return state;
  if (fl.l_type == F_RDLCK) {
    state.shared = true;
  } else {
    state.held = true;
    state.holderPid = ReadHolderPid(fd);
  }
  return state;
}

void Report(const std::string& port, const PortLockState& state, bool pinned) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Each port is reported once, until SetPortPolicy clears the set.
    if (!g_reported.insert(port).second) return;
  }
  const std::string holder =
      state.holderPid > 0 ? StrFormat("process %ld", state.holderPid) : std::string("another process");
  if (pinned)
    std::fprintf(stderr, "drover: the device at port %s is busy: %s holds its lock\n", port.c_str(), holder.c_str());
  else
    std::fprintf(stderr, "drover: skipping the device at port %s: %s holds its lock\n", port.c_str(),
                 holder.c_str());
}

}  // namespace

// For example "USBROOT(1)#USB(2)#USB(3)" gives "1-2.3"; the prefixes match in any case, and every
// number must be plain digits.
std::string PortPathFromLocation(const std::string& locationPath) {
  // USBROOT(b) then #USB(p) per level.
  const std::string root = "USBROOT(";
  if (locationPath.size() < root.size() || AsciiUpper(locationPath.substr(0, root.size())) != root) return {};
  std::size_t at = root.size();
  const std::size_t close = locationPath.find(')', at);
  if (close == std::string::npos) return {};
  const std::string bus = locationPath.substr(at, close - at);
  if (!AllDigits(bus)) return {};
  std::string out = bus + "-";
  at = close + 1;
  int levels = 0;
  while (at < locationPath.size()) {
    const std::string level = "#USB(";
    if (AsciiUpper(locationPath.substr(at, level.size())) != level) return {};
    at += level.size();
    const std::size_t end = locationPath.find(')', at);
    if (end == std::string::npos) return {};
    const std::string port = locationPath.substr(at, end - at);
    if (!AllDigits(port)) return {};
    if (levels++) out += ".";
    out += port;
    at = end + 1;
  }
  // "USBROOT(1)" alone names a root hub, which has no port path, so the result is empty.
  return levels > 0 ? out : std::string();
}

// "1-2.3" and "3-4" pass; "1-", "1-2." and "-2" fail because an empty part is not all digits.
bool IsPortPath(const std::string& text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos || !AllDigits(text.substr(0, dash))) return false;
  std::size_t at = dash + 1;
  for (;;) {
    const std::size_t dot = text.find('.', at);
    if (!AllDigits(text.substr(at, dot == std::string::npos ? std::string::npos : dot - at))) return false;
    if (dot == std::string::npos) return true;
    at = dot + 1;
  }
}

// For example, a tail of "1-2.3:1.0" after the last backslash gives "1-2.3".
std::string PortPathFromInstance(const std::string& instanceId) {
  const std::size_t slash = instanceId.rfind('\\');
  std::string tail = slash == std::string::npos ? instanceId : instanceId.substr(slash + 1);
  // A composite device's function adds ":config.interface".
  if (const std::size_t colon = tail.find(':'); colon != std::string::npos) tail.resize(colon);
  return IsPortPath(tail) ? tail : std::string();
}

void SetPortLockDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> g(g_lock);
  g_directory = directory.empty() ? std::string(kDefaultLockDirectory) : directory;
}

std::string PortLockDirectory() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_directory;
}

PortLockState InspectPortLock(const std::string& port) {
  // This process's own job lock would show up as a conflict through this separate open, so its
  // port is reported free.
  if (JobPort() == port) return {};
  const int fd = ::open(LockPath(port).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const PortLockState state = Conflict(fd);
  ::close(fd);
  return state;
}

CPortLock::CPortLock(CPortLock&& other) noexcept { *this = std::move(other); }

CPortLock& CPortLock::operator=(CPortLock&& other) noexcept {
  if (this != &other) {
    // Any lock this object already holds is dropped before it takes over the other's descriptor.
    Release();
    m_fd = other.m_fd;
    m_port = std::move(other.m_port);
    other.m_fd = -1;
    other.m_port.clear();
  }
  return *this;
}

bool CPortLock::Acquire(const std::string& port, bool exclusive, std::uint32_t surveyWaitMs, PortLockState* state) {
  Release();
  // O_CREAT lets the first taker make the file; it is never deleted, so later takers reuse it.
  const int fd = ::open(LockPath(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (state) *state = {};
    return false;
  }
  // Any local user's Drover must be able to take the lock, whatever our umask.
  ::fchmod(fd, 0666);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    struct flock fl = WholeFile(exclusive ? F_WRLCK : F_RDLCK);
    // F_OFD_SETLK does not block: a conflict fails at once, and the loop decides whether to poll.
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) break;
    const PortLockState seen = Conflict(fd);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Only an exclusive request held up by surveys alone waits, for up to surveyWaitMs; a job's
    // exclusive lock, or any conflict met by a shared request, fails at once and hands back what
    // was seen.
    const bool surveyOnly = seen.shared && !seen.held;
    if (!exclusive || !surveyOnly || waited >= std::chrono::milliseconds(surveyWaitMs)) {
      if (state) *state = seen;
      ::close(fd);
      return false;
    }
    // Surveys hold a port for a moment only; the holder runs in real time whatever our clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSurveyPollMs));
  }
  if (exclusive) {
    const std::string pid = StrFormat("%ld\n", static_cast<long>(::getpid()));
    // The file is truncated first so that a longer pid left by an earlier holder leaves no
    // trailing digits.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The lock holds all the same; only the holder's name is missing for others.
    }
  }
  m_fd = fd;
  m_port = port;
  return true;
}

void CPortLock::Release() {
  if (m_fd >= 0) ::close(m_fd);  // closing the description drops its lock
  m_fd = -1;
  m_port.clear();
}

void SetPortPolicy(const PortPolicy& policy) {
  std::lock_guard<std::mutex> g(g_lock);
  g_policy = policy;
  // A new policy reports each held port and a missing pinned port afresh.
  g_reported.clear();
  g_reportedNoPin = false;
}

PortPolicy GetPortPolicy() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_policy;
}

std::string PinnedPortFromEnvironment() {
  const char* v = std::getenv("DROVER_PORT");
  return v ? std::string(v) : std::string();
}

void FilterCandidates(std::vector<CandidateEntry>& candidates) {
  const PortPolicy policy = GetPortPolicy();
  // With no pinned port and no job locking, every candidate is kept as it was.
  if (policy.pinnedPort.empty() && !policy.lockForJobs) return;
  const std::string own = JobPort();
  bool pinnedSeen = false;
  std::vector<CandidateEntry> kept;
  for (CandidateEntry& e : candidates) {
    const std::string port = PortPathFromLocation(e.locationPath);
    // When a port is pinned, a candidate without a port path never matches it and is dropped.
    if (!policy.pinnedPort.empty() && port != policy.pinnedPort) continue;
    pinnedSeen = true;
    // With keepNumbering, held ports stay in the list; the job's own port is never checked.
    if (policy.lockForJobs && !policy.keepNumbering && !port.empty() && port != own) {
      const PortLockState state = InspectPortLock(port);
      if (state.held) {
        Report(port, state, !policy.pinnedPort.empty());
        continue;
      }
    }
    kept.push_back(std::move(e));
  }
  candidates = std::move(kept);
  // The missing-port message is printed once, and only while this process holds no job port.
  if (!policy.pinnedPort.empty() && !pinnedSeen && own.empty()) {
    bool first = false;
    {
      std::lock_guard<std::mutex> g(g_lock);
      first = !g_reportedNoPin;
      g_reportedNoPin = true;
    }
    if (first) std::fprintf(stderr, "drover: DROVER_PORT=%s: no device at that port\n", policy.pinnedPort.c_str());
  }
}

std::vector<std::pair<std::string, PortLockState>> PortsHeldByOtherJobs() {
  std::vector<std::pair<std::string, PortLockState>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(PortLockDirectory(), ec)) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view prefix = "port-", suffix = ".lock";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string port = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!IsPortPath(port)) continue;
    const PortLockState state = InspectPortLock(port);
    if (state.held) out.emplace_back(port, state);
  }
  // The ports sort as plain strings, so "1-10" comes before "1-2".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool TakeJobPortLock(const std::string& locationPath) {
  if (!GetPortPolicy().lockForJobs) return true;
  const std::string port = PortPathFromLocation(locationPath);
  // A device without a port path (none below a root hub) cannot be told apart by port.
  if (port.empty()) return true;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Taking the port already held again is a no-op, so a job can call this for every operation.
    if (g_jobLock.Held() && g_jobLock.Port() == port) return true;
  }
  CPortLock lock;
  PortLockState state;
  // The lock is taken outside g_lock; it waits up to 3000 ms only while surveys hold the port.
  if (!lock.Acquire(port, true, 3000, &state)) {
    Report(port, state, !GetPortPolicy().pinnedPort.empty());
    return false;
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_jobLock = std::move(lock);  // the port left behind is free again
  return true;
}

std::string JobPort() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_jobLock.Held() ? g_jobLock.Port() : std::string();
}

void EndPortJob() {
  std::lock_guard<std::mutex> g(g_lock);
  g_jobLock.Release();
}

}  // namespace drover
