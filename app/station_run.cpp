// "drover station": flashes every allowed device (or those on the listed ports) at once, one
// worker process per device. A worker is the real command-line write pinned to its port by
// DROVER_PORT, run in its own directory ("Result.txt", "burn_result.txt" and its console
// output land there) and in its own process group, so that a Ctrl-C at the terminal reaches
// the station alone. Workers report through the machine channel (JSON Lines on the
// descriptor DROVER_STATION_FD names); the station never reads their console texts or result
// files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "app/device_survey.h"
#include "app/station_json.h"
#include "app/station_main.h"
#include "app/station_sha256.h"
#include "base/file_util.h"
#include "base/strfmt.h"
#include "transport/control_transfer.h"
#include "transport/port_lock.h"

extern char** environ;

namespace drover {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the enumeration is read when the backend reports no arrivals, and how often the
// live table is redrawn at most.
constexpr int kEnumeratePollMs = 500;
constexpr int kRedrawMs = 200;
// The descriptor number the machine channel has in every worker.
constexpr int kChannelFd = 3;

constexpr const char* kUsage =
    "usage: drover station FILE [--ports P,P,...] [--continuous] [--json] [--dir DIR]\n"
    "  FILE           the firmware image every device gets\n"
    "  --ports        only the devices on these port paths (e.g. 1-2,1-3.1)\n"
    "  --continuous   keep running: flash each device plugged in, once until it is unplugged\n"
    "  --json         JSON Lines on standard output instead of the table\n"
    "  --dir DIR      where the per-port directories go (default: the working directory)\n";

struct StationOptions {
  std::string file;
  std::vector<std::string> ports;
  bool continuous = false;
  bool json = false;
  std::string dir = ".";
};

// One download on one port.
struct Job {
  std::string port;
  std::string identity;
  std::string directory;
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // channel bytes not yet ended by a line break
  SteadyClock::time_point start;
  double seconds = 0;
  std::string step;
  int percent = 0;
  bool running = false;
  bool gotResult = false;
  bool pass = false;
  std::int64_t statusId = 0;
  std::string statusText;
  std::string versionBefore;
  std::string versionAfter;
  std::string serial;
  std::string icType;
  std::string endNote;  // how the worker ended when it gave no result
  int exitCode = -1;
};

// Where a port stands in continuous mode. A port is free again only after a departure seen
// once its worker had ended and the device had answered again, so the device's own resets
// never count as a swap.
enum class PortPhase { Free, Running, Ended, Answered };

// Where the backend's hot-plug callbacks leave their events. Shared with the callback, so that
// a callback still running on the backend's thread after the station unsubscribed touches
// nothing that is gone.
struct HotplugInbox {
  HotplugInbox() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HotplugInbox() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  HotplugInbox(const HotplugInbox&) = delete;
  HotplugInbox& operator=(const HotplugInbox&) = delete;

  std::mutex lock;
  std::deque<std::pair<std::string, usb::HotplugEvent>> events;
  const int wakeFd;
};

bool ParseOptions(const std::vector<std::string>& args, StationOptions& o, std::string& error) {
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--continuous") {
      o.continuous = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--ports" || a == "--dir") {
      if (i + 1 >= args.size()) {
        error = "missing value for " + a;
        return false;
      }
      const std::string value = args[++i];
      if (a == "--dir") {
        o.dir = value;
        continue;
      }
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = value.find(',', start);
        const std::string port = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!IsPortPath(port)) {
          error = "not a port path: \"" + port + "\" (bus-port[.port...], e.g. 1-2.3)";
          return false;
        }
        o.ports.push_back(port);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a.rfind("--", 0) == 0 || !o.file.empty()) {
      error = "unknown argument " + a;
      return false;
    } else {
      o.file = a;
    }
  }
  if (o.file.empty()) {
    error = "no firmware file named";
    return false;
  }
  return true;
}

std::string SelfExecutable() {
  char buf[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string AbsolutePath(const std::string& path) {
  char buf[PATH_MAX] = {};
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool MakeDirectories(const std::string& path) {
  std::string part;
  for (std::size_t at = 0; at <= path.size(); ++at) {
    if (at == path.size() || (path[at] == '/' && at > 0)) {
      part = path.substr(0, at);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class CStation {
 public:
  CStation(StationOptions options, CToolSession& session, const sigset_t& startMask)
      : m_o(std::move(options)), m_session(session), m_oldMask(startMask) {}
  ~CStation();

  int Run();

 private:
  bool Prepare();
  void Enumerate(bool spawnAllowed);
  bool Spawn(const SurveyEntry& device);
  void ReadChannel(Job& job);
  void HandleRecord(Job& job, const JsonValue& record);
  void Reap();
  void Finish(Job& job, int waitStatus);
  void OnSignal();
  void TakeEvents();
  bool Wanted(const std::string& port) const {
    return m_o.ports.empty() || std::find(m_o.ports.begin(), m_o.ports.end(), port) != m_o.ports.end();
  }
  std::size_t Running() const {
    return static_cast<std::size_t>(
        std::count_if(m_jobs.begin(), m_jobs.end(), [](const std::unique_ptr<Job>& j) { return j->running; }));
  }
  double Elapsed() const { return std::chrono::duration<double>(SteadyClock::now() - m_start).count(); }

  // Output: JSON Lines, the live table, or plain result lines.
  void Emit(CJsonObject record);
  void Redraw(bool force);
  void PlainResult(const Job& job);
  std::string Summary(std::size_t passed, std::size_t failed) const;

  StationOptions m_o;
  CToolSession& m_session;
  std::string m_self;
  std::string m_image;
  std::string m_sha256;
  std::size_t m_imageSize = 0;
  SteadyClock::time_point m_start = SteadyClock::now();
  std::vector<std::unique_ptr<Job>> m_jobs;
  std::map<std::string, PortPhase> m_phases;
  std::set<std::string> m_refused;
  sigset_t m_oldMask{};  // the mask the station started with, for its workers
  int m_signalFd = -1;
  std::shared_ptr<HotplugInbox> m_inbox = std::make_shared<HotplugInbox>();
  int m_subscription = 0;
  int m_signals = 0;
  int m_missing = 0;                // listed ports without a device
  std::set<std::string> m_present;  // ports with a device at the last enumeration
  bool m_table = false;
  std::size_t m_drawnLines = 0;
  SteadyClock::time_point m_lastDraw{};
  bool m_dirty = true;
};

CStation::~CStation() {
  if (m_subscription) {
    if (auto backend = UsbBackend()) backend->Unsubscribe(m_subscription);
  }
  for (auto& job : m_jobs)
    if (job->fd >= 0) ::close(job->fd);
  if (m_signalFd >= 0) ::close(m_signalFd);
}

bool CStation::Prepare() {
  std::vector<std::uint8_t> image;
  if (!LoadFile(m_o.file, image) || image.empty()) {
    std::fprintf(stderr, "drover station: %s: cannot read the firmware file\n", m_o.file.c_str());
    return false;
  }
  m_image = AbsolutePath(m_o.file);
  m_imageSize = image.size();
  m_sha256 = Sha256Hex(image);
  m_self = SelfExecutable();
  if (m_self.empty()) {
    std::fprintf(stderr, "drover station: cannot find the program itself\n");
    return false;
  }
  if (!MakeDirectories(m_o.dir)) {
    std::fprintf(stderr, "drover station: cannot make the directory %s: %s\n", m_o.dir.c_str(), std::strerror(errno));
    return false;
  }
  m_o.dir = AbsolutePath(m_o.dir);

  // A reader of our standard output that went away must not take the station down while
  // its workers are writing devices.
  std::signal(SIGPIPE, SIG_IGN);
  // Signals arrive through a descriptor, read in the loop, never in a handler; they were
  // blocked before any thread started (RunStationCommand), so no thread takes them.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  m_signalFd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (auto backend = UsbBackend()) {
    m_subscription = backend->Subscribe([inbox = m_inbox](const std::string& instance, usb::HotplugEvent event) {
      {
        std::lock_guard<std::mutex> g(inbox->lock);
        inbox->events.emplace_back(instance, event);
      }
      const std::uint64_t one = 1;
      (void)!::write(inbox->wakeFd, &one, sizeof one);
    });
  }
  m_table = !m_o.json && ::isatty(STDOUT_FILENO) == 1;
  return m_signalFd >= 0 && m_inbox->wakeFd >= 0;
}

void CStation::Emit(CJsonObject record) {
  if (!m_o.json) return;
  record.Num("t", Elapsed());
  const std::string line = record.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool CStation::Spawn(const SurveyEntry& device) {
  auto job = std::make_unique<Job>();
  job->port = device.port;
  job->identity = device.identity;
  job->directory = m_o.dir + "/port-" + device.port;
  if (!MakeDirectories(job->directory)) {
    std::fprintf(stderr, "drover station: cannot make %s: %s\n", job->directory.c_str(), std::strerror(errno));
    return false;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;

  // Everything the child needs is built before the fork: after it only system calls run.
  std::vector<std::string> argText{m_self, "-f", "-write", m_image};
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("DROVER_PORT=", 0) == 0 || entry.rfind("DROVER_STATION_FD=", 0) == 0 ||
        entry.rfind("DROVER_RESULT_DIR=", 0) == 0)
      continue;
    envText.push_back(entry);
  }
  envText.push_back("DROVER_PORT=" + device.port);
  envText.push_back(StrFormat("DROVER_STATION_FD=%d", kChannelFd));
  envText.push_back("DROVER_RESULT_DIR=" + job->directory);
  std::vector<char*> argv, envp;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string consolePath = job->directory + "/console.txt";
  const std::string errorPath = job->directory + "/stderr.txt";
  const sigset_t childMask = m_oldMask;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // The station forwards a second Ctrl-C as SIGINT: a worker must not inherit it ignored
    // or blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &childMask, nullptr);
    ::sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(job->directory.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (fds[1] == kChannelFd) ::fcntl(kChannelFd, F_SETFD, 0);
    else ::dup2(fds[1], kChannelFd);  // dup2 leaves the copy open across exec
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return false;
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  job->pid = pid;
  job->fd = fds[0];
  job->running = true;
  job->start = SteadyClock::now();
  job->step = "starting";
  Emit(CJsonObject()
           .Str("event", "start")
           .Str("port", job->port)
           .Str("identity", job->identity)
           .Int("worker_pid", pid)
           .Str("directory", job->directory));
  m_phases[job->port] = PortPhase::Running;
  m_jobs.push_back(std::move(job));
  m_dirty = true;
  return true;
}

void CStation::HandleRecord(Job& job, const JsonValue& r) {
  const std::string event = r.Str("event");
  if (event == "device") {
    job.versionBefore = r.Str("version");
    job.serial = r.Str("serial");
    job.icType = r.Str("ic_type");
    if (!r.Str("identity").empty()) job.identity = r.Str("identity");
    Emit(CJsonObject()
             .Str("event", "device")
             .Str("port", job.port)
             .Str("identity", job.identity)
             .Str("ic_type", job.icType)
             .Str("serial", job.serial)
             .Str("boot_mode", r.Str("boot_mode"))
             .Str("version_before", job.versionBefore));
  } else if (event == "step") {
    job.step = r.Str("text");
    Emit(CJsonObject()
             .Str("event", "step")
             .Str("port", job.port)
             .Int("step_id", static_cast<std::int64_t>(r.Num("id")))
             .Str("step", job.step));
  } else if (event == "progress") {
    job.percent = std::clamp(static_cast<int>(r.Num("percent")), 0, 100);
    Emit(CJsonObject().Str("event", "progress").Str("port", job.port).Int("percent", job.percent));
  } else if (event == "error") {
    job.step = r.Str("text");
  } else if (event == "result") {
    job.gotResult = true;
    job.pass = r.Flag("pass");
    job.statusId = static_cast<std::int64_t>(r.Num("status_id"));
    job.statusText = r.Str("status_text");
    job.versionAfter = r.Str("version_after");
    if (!r.Str("serial").empty()) job.serial = r.Str("serial");
    if (!r.Str("note").empty()) job.endNote = r.Str("note");
  }
  m_dirty = true;
}

void CStation::ReadChannel(Job& job) {
  if (job.fd < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(job.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) {
        ::close(job.fd);
        job.fd = -1;
      }
      break;
    }
    job.pending.append(buf, static_cast<std::size_t>(n));
  }
  for (std::size_t nl; (nl = job.pending.find('\n')) != std::string::npos;) {
    const std::string line = job.pending.substr(0, nl);
    job.pending.erase(0, nl + 1);
    // A line that is no record of ours is dropped; the worker's verdict then rests on the
    // records that did parse.
    if (const std::optional<JsonValue> r = ParseJson(line); r && r->kind == JsonValue::Kind::Object)
      HandleRecord(job, *r);
  }
}

void CStation::Finish(Job& job, int waitStatus) {
  ReadChannel(job);
  if (job.fd >= 0) {
    ::close(job.fd);
    job.fd = -1;
  }
  job.running = false;
  job.seconds = std::chrono::duration<double>(SteadyClock::now() - job.start).count();
  if (WIFEXITED(waitStatus)) {
    job.exitCode = WEXITSTATUS(waitStatus);
    if (!job.gotResult) job.endNote = StrFormat("the worker ended with exit code %d and no result", job.exitCode);
  } else if (WIFSIGNALED(waitStatus)) {
    job.endNote = StrFormat("the worker was ended by signal %d", WTERMSIG(waitStatus));
  }
  // A pass needs the worker's own word for it and a clean exit.
  job.pass = job.gotResult && job.pass && WIFEXITED(waitStatus);
  if (job.pass) job.step = "done";
  CJsonObject r;
  r.Str("event", "result")
      .Str("port", job.port)
      .Str("identity", job.identity)
      .Bool("pass", job.pass)
      .Int("status_id", job.statusId)
      .Str("status_text", job.statusText)
      .Str("version_before", job.versionBefore)
      .Str("version_after", job.versionAfter)
      .Str("serial", job.serial)
      .Str("image", BaseName(m_image))
      .Str("image_sha256", m_sha256)
      .Num("duration_s", job.seconds)
      .Int("exit_code", job.exitCode)
      .Str("directory", job.directory);
  if (!job.endNote.empty()) r.Str("note", job.endNote);
  Emit(std::move(r));
  PlainResult(job);
  m_phases[job.port] = PortPhase::Ended;
  m_dirty = true;
}

void CStation::Reap() {
  for (auto& job : m_jobs) {
    if (!job->running) continue;
    int status = 0;
    const pid_t r = ::waitpid(job->pid, &status, WNOHANG);
    if (r == job->pid) Finish(*job, status);
  }
}

void CStation::OnSignal() {
  signalfd_siginfo info;
  while (::read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    ++m_signals;
    if (m_signals == 1) {
      std::fprintf(stderr,
                   "\ndrover station: stopping: no new downloads; the %zu running finish (a second Ctrl-C stops "
                   "them)\n",
                   Running());
      Emit(CJsonObject().Str("event", "stopping").Int("running", static_cast<std::int64_t>(Running())));
    } else {
      std::fprintf(stderr, "\ndrover station: stopping the %zu running downloads\n", Running());
      for (auto& job : m_jobs)
        if (job->running) ::kill(job->pid, SIGINT);
    }
    m_dirty = true;
    m_drawnLines = 0;  // the message moved the cursor: the table starts afresh
  }
}

void CStation::TakeEvents() {
  std::uint64_t count = 0;
  (void)!::read(m_inbox->wakeFd, &count, sizeof count);
  std::deque<std::pair<std::string, usb::HotplugEvent>> events;
  {
    std::lock_guard<std::mutex> g(m_inbox->lock);
    events.swap(m_inbox->events);
  }
  for (const auto& [instance, event] : events) {
    if (event != usb::HotplugEvent::Left) continue;
    const std::string port = PortPathFromInstance(instance);
    auto it = m_phases.find(port);
    if (it != m_phases.end() && it->second == PortPhase::Answered) {
      it->second = PortPhase::Free;
      Emit(CJsonObject().Str("event", "departed").Str("port", port));
    }
  }
}

void CStation::Enumerate(bool spawnAllowed) {
  const std::vector<SurveyEntry> devices = SurveyDevices(m_session.Flow(), m_session.Engine(), false);
  std::set<std::string> present;
  for (const SurveyEntry& d : devices) present.insert(d.port);
  m_present = present;
  for (auto& [port, phase] : m_phases) {
    if (phase == PortPhase::Ended && present.count(port)) {
      phase = PortPhase::Answered;
    } else if (phase == PortPhase::Answered && !present.count(port)) {
      phase = PortPhase::Free;
      Emit(CJsonObject().Str("event", "departed").Str("port", port));
    }
  }
  for (const SurveyEntry& d : devices) {
    if (d.port.empty() || !Wanted(d.port)) continue;
    auto it = m_phases.find(d.port);
    if (it != m_phases.end() && it->second != PortPhase::Free) continue;
    if (!d.allowed) {
      // Named once; the allow-list of the settings keeps it out.
      if (m_refused.insert(d.port + "|" + d.identity).second)
        Emit(CJsonObject().Str("event", "found").Str("port", d.port).Str("identity", d.identity).Bool("allowed", false));
      continue;
    }
    if (!spawnAllowed || m_signals > 0) continue;
    // A port another job holds (a command line, another station) waits until it is free.
    if (m_o.continuous && InspectPortLock(d.port).held) continue;
    Emit(CJsonObject().Str("event", "found").Str("port", d.port).Str("identity", d.identity).Bool("allowed", true));
    Spawn(d);
  }
}

std::string CStation::Summary(std::size_t passed, std::size_t failed) const {
  return StrFormat("%zu passed, %zu failed of %zu devices in %.1f s", passed, failed, passed + failed, Elapsed());
}

void CStation::PlainResult(const Job& job) {
  if (m_o.json || m_table) return;
  std::string line = StrFormat("%-10s %-28s %s  %6.1f s", job.port.c_str(), job.identity.c_str(),
                               job.pass ? "PASS" : "FAIL", job.seconds);
  if (!job.versionBefore.empty() || !job.versionAfter.empty())
    line += StrFormat("  %s -> %s", job.versionBefore.c_str(), job.versionAfter.empty() ? "?" : job.versionAfter.c_str());
  if (!job.pass) {
    if (job.statusId != 0) line += StrFormat("  %lld %s", static_cast<long long>(job.statusId), job.statusText.c_str());
    if (!job.endNote.empty()) line += "  (" + job.endNote + ")";
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void CStation::Redraw(bool force) {
  if (!m_table) return;
  const auto now = SteadyClock::now();
  if (!force && (!m_dirty || now - m_lastDraw < std::chrono::milliseconds(kRedrawMs))) return;
  std::vector<std::string> lines;
  lines.push_back(StrFormat("%-10s %-28s %-34s %4s  %-7s %7s", "PORT", "IDENTITY", "STEP", "%", "VERDICT", "TIME"));
  for (const auto& job : m_jobs) {
    const double seconds =
        job->running ? std::chrono::duration<double>(now - job->start).count() : job->seconds;
    const char* verdict = job->running ? "..." : job->pass ? "PASS" : "FAIL";
    std::string step = job->step.substr(0, 34);
    lines.push_back(StrFormat("%-10s %-28s %-34s %3d%%  %-7s %6.1fs", job->port.c_str(),
                              job->identity.substr(0, 28).c_str(), step.c_str(), job->percent, verdict, seconds));
  }
  std::string out;
  if (m_drawnLines > 0) out += StrFormat("\x1b[%zuA", m_drawnLines);
  for (const std::string& l : lines) out += "\r" + l + "\x1b[K\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  m_drawnLines = lines.size();
  m_lastDraw = now;
  m_dirty = false;
}

int CStation::Run() {
  if (!Prepare()) return 2;
  Enumerate(true);
  if (!m_o.continuous) {
    // A listed port without a device is a device the operator expected and did not get.
    for (const std::string& port : m_o.ports) {
      if (m_present.count(port)) continue;
      std::fprintf(stderr, "drover station: no device on port %s\n", port.c_str());
      Emit(CJsonObject().Str("event", "missing").Str("port", port));
      ++m_missing;
    }
  }
  if (!m_o.continuous && m_jobs.empty()) {
    std::fprintf(stderr, "drover station: no device to flash was found%s\n",
                 m_o.ports.empty() ? "" : " on the listed ports");
    Emit(CJsonObject().Str("event", "summary").Int("devices", 0).Int("passed", 0).Int("failed", 0).Num(
        "duration_s", Elapsed()));
    return 1;
  }
  auto lastEnumeration = SteadyClock::now();
  for (;;) {
    std::vector<pollfd> fds{{m_signalFd, POLLIN, 0}, {m_inbox->wakeFd, POLLIN, 0}};
    std::vector<Job*> polled;
    for (auto& job : m_jobs) {
      if (job->fd < 0) continue;
      fds.push_back({job->fd, POLLIN, 0});
      polled.push_back(job.get());
    }
    const int rc = ::poll(fds.data(), fds.size(), 100);
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents) OnSignal();
    bool woken = false;
    if (fds[1].revents) {
      TakeEvents();
      woken = true;
    }
    for (std::size_t i = 0; i < polled.size(); ++i)
      if (fds[i + 2].revents) ReadChannel(*polled[i]);
    Reap();
    if (m_o.continuous) {
      const auto now = SteadyClock::now();
      if (woken || now - lastEnumeration >= std::chrono::milliseconds(kEnumeratePollMs)) {
        Enumerate(m_signals == 0);
        lastEnumeration = now;
      }
      if (m_signals > 0 && Running() == 0) break;
    } else if (Running() == 0) {
      break;
    }
    Redraw(false);
  }
  Redraw(true);
  std::size_t passed = 0, failed = 0;
  for (const auto& job : m_jobs) (job->pass ? passed : failed)++;
  Emit(CJsonObject()
           .Str("event", "summary")
           .Int("devices", static_cast<std::int64_t>(m_jobs.size()))
           .Int("passed", static_cast<std::int64_t>(passed))
           .Int("failed", static_cast<std::int64_t>(failed))
           .Int("missing", static_cast<std::int64_t>(m_missing))
           .Str("image", BaseName(m_image))
           .Str("image_sha256", m_sha256)
           .Int("image_size", static_cast<std::int64_t>(m_imageSize))
           .Num("duration_s", Elapsed()));
  if (!m_o.json) std::printf("%s\n", Summary(passed, failed).c_str());
  std::fflush(stdout);
  return failed == 0 && passed > 0 && m_missing == 0 ? 0 : 1;
}

}  // namespace

int RunStationCommand(const std::vector<std::string>& args) {
  StationOptions options;
  std::string error;
  if (!ParseOptions(args, options, error)) {
    std::fprintf(stderr, "drover station: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  // SIGINT and SIGTERM stay blocked for the rest of the process (the station reads them from
  // a descriptor). They are blocked before the transport starts any thread, which would
  // otherwise take a Ctrl-C with the default action, and never unblocked again: a signal
  // still pending at the end must not end the process after its summary.
  sigset_t mask, startMask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &mask, &startMask);
  CToolSession session;
  if (!session.Ready()) {
    std::fprintf(stderr, "drover station: no USB transport could be started\n");
    return 1;
  }
  CStation station(std::move(options), session, startMask);
  return station.Run();
}

}  // namespace drover
