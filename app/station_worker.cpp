#include "app/station_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "app/app_context.h"
#include "app/signal_stop.h"
#include "app/station_json.h"
#include "base/strfmt.h"
#include "engine/dev_flow.h"
#include "transport/port_lock.h"

namespace drover {

CStationReporter::CStationReporter(AppContext& context) : m_ctx(context) {
  const char* v = std::getenv("DROVER_STATION_FD");
  if (!v || !*v) return;
  char* end = nullptr;
  const long fd = std::strtol(v, &end, 10);
  // Only a descriptor the station handed down, never standard input, output or error.
  if (!end || *end || fd < 3 || fd > 1023 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return;
  m_fd = static_cast<int>(fd);
  // A worker's own children (none today) must not inherit the station's channel.
  ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
  // A station that went away must not kill the run in the middle of a write: the record is
  // dropped and the run keeps its own result files.
  std::signal(SIGPIPE, SIG_IGN);
  SetPostObserver(this);
}

CStationReporter::~CStationReporter() {
  if (m_fd < 0) return;
  SetPostObserver(nullptr);
  ::close(m_fd);
}

void CStationReporter::Send(const std::string& line) {
  if (m_fd < 0) return;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The station is gone: the run goes on and keeps its own records.
      ::close(m_fd);
      m_fd = -1;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void CStationReporter::DeviceReady() {
  if (m_fd < 0) return;
  CDevFlow* flow = m_ctx.pDevFlow.get();
  CJsonObject o;
  o.Str("event", "device").Str("port", JobPort());
  if (flow) {
    o.Str("identity", flow->m_strVidPidRev)
        .Str("serial", flow->m_strSerial)
        .Str("ic_type", m_ctx.engine.IcType().IcName())
        .Str("boot_mode", flow->m_strDevStatus)
        .Str("version", flow->m_strFwVersion);
  }
  Send(o.Text());
}

void CStationReporter::Finished(bool prepared, int passed) {
  if (m_fd < 0) return;
  const std::uint32_t status = GetLastStatus();
  CJsonObject o;
  o.Str("event", "result").Bool("pass", passed != 0).Int("status_id", status).Str("status_text", StatusText(status));
  CDevFlow* flow = m_ctx.pDevFlow.get();
  std::string after;
  if (prepared && passed && flow && flow->m_hDevice != 0) {
    // The version the device runs now, read back after its restart; the run's outcome and
    // last status are already settled and stay as they are.
    SetPostObserver(nullptr);
    flow->MP_GetDeviceInfo();  // the same read as the version before, so the texts compare
    SetPostObserver(this);
    after = flow->m_strFwVersion;
    SetLastStatus(status);
  }
  o.Str("version_after", after).Str("serial", flow ? flow->m_strSerial : std::string());
  // A worker that a forwarded Ctrl-C stopped ends its run in order (nothing half-written is
  // tagged) and says so, rather than dying by the signal.
  if (const int signo = StopSignalNumber(); signo != 0)
    o.Str("note", StrFormat("the run was stopped by signal %s at its next check", StopSignalName(signo)));
  Send(o.Text());
}

void CStationReporter::OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t) {
  if (message == UM_PROGRESS) {
    const int percent = static_cast<int>(first > 100 ? 100 : first);
    // The engine posts the same percentage many times over a piece loop.
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    Send(CJsonObject().Str("event", "progress").Int("percent", percent).Text());
  } else if (message == UM_STEP && first != 0) {
    const auto id = static_cast<std::uint32_t>(first);
    Send(CJsonObject().Str("event", "step").Int("id", id).Str("text", StatusText(id)).Text());
  } else if (message == UM_ERROR) {
    const auto id = static_cast<std::uint32_t>(first);
    Send(CJsonObject().Str("event", "error").Int("id", id).Str("text", StatusText(id)).Text());
  }
}

std::string ResultDirectoryFromEnvironment() {
  const char* v = std::getenv("DROVER_RESULT_DIR");
  return v ? std::string(v) : std::string();
}

}  // namespace drover
