#include "app/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>

#include "app/signal_stop.h"
#include "base/clock.h"
#include "base/strfmt.h"

namespace drover {

namespace {
constexpr int kBarCells = 30;
// Without a terminal size to read, the classic 80 columns.
constexpr std::size_t kDefaultWidth = 80;
// Byte counts arrive after every piece; a line redrawn more often than this is not read.
constexpr std::uint64_t kRedrawMs = 100;
// A rate measured over less time than this jumps around too much to estimate from.
constexpr std::uint64_t kRateAfterMs = 500;

std::string Bar(int percent, int cells) {
  const int filled = percent * cells / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(cells - filled), '.');
  return "[" + bar + "] ";
}

// Both counts in the unit the total calls for, so that they read side by side.
std::string Bytes(std::uint64_t done, std::uint64_t total) {
  if (total < 1024) return StrFormat("%llu/%llu B", static_cast<unsigned long long>(done),
                                     static_cast<unsigned long long>(total));
  const double unit = total < 1024 * 1024 ? 1024.0 : 1024.0 * 1024.0;
  return StrFormat("%.1f/%.1f %s", static_cast<double>(done) / unit, static_cast<double>(total) / unit,
                   total < 1024 * 1024 ? "KiB" : "MiB");
}

std::string Rate(std::uint64_t bytesPerSecond) {
  if (bytesPerSecond < 1024) return StrFormat("%llu B/s", static_cast<unsigned long long>(bytesPerSecond));
  if (bytesPerSecond < 1024 * 1024) return StrFormat("%.1f KiB/s", static_cast<double>(bytesPerSecond) / 1024.0);
  return StrFormat("%.1f MiB/s", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
}

std::string Left(std::uint64_t seconds) {
  return StrFormat("%llu:%02llu left", static_cast<unsigned long long>(seconds / 60),
                   static_cast<unsigned long long>(seconds % 60));
}
}  // namespace

std::string FormatProgressLine(const ProgressView& view, std::size_t width) {
  const std::string head = StrFormat("%3d%% %s", view.percent, view.step.c_str());
  // The details from the one most worth keeping down to the first one given up.
  std::array<std::string, 3> details;
  std::size_t count = 0;
  if (view.hasBytes) {
    details[count++] = Bytes(view.done, view.total);
    if (view.bytesPerSecond != 0) {
      details[count++] = Rate(view.bytesPerSecond);
      if (view.done < view.total) details[count++] = Left(view.secondsLeft);
    }
  }
  const auto compose = [&](int cells, std::size_t kept) {
    std::string line = cells > 0 ? Bar(view.percent, cells) + head : head;
    for (std::size_t i = 0; i < kept; ++i) line += "  " + details[i];
    return line;
  };
  if (width == 0) return compose(kBarCells, count);
  const std::size_t limit = width - 1;
  for (std::size_t kept = count + 1; kept-- > 0;)
    for (const int cells : {kBarCells, 20, 10}) {
      std::string line = compose(cells, kept);
      if (line.size() <= limit) return line;
    }
  for (std::size_t kept = count + 1; kept-- > 0;) {
    std::string line = compose(0, kept);
    if (line.size() <= limit) return line;
  }
  return compose(0, 0).substr(0, limit);
}

CConsoleProgress::CConsoleProgress(std::FILE* out, bool enabled) : m_out(out), m_bEnabled(enabled && out) {}

CConsoleProgress::~CConsoleProgress() = default;

bool CConsoleProgress::StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void CConsoleProgress::OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t) {
  std::lock_guard<std::mutex> g(m_lock);
  bool changed = false;
  if (message == UM_PROGRESS) {
    const int percent = static_cast<int>(first > 100 ? 100 : first);
    changed = percent != m_iPercent;
    m_iPercent = percent;
  } else if (message == UM_STEP) {
    // A step of 0 only asks for a redraw.
    if (first != 0) {
      const std::string_view text = StatusText(static_cast<std::uint32_t>(first));
      m_uStep = static_cast<std::uint32_t>(first);
      if (!text.empty() && text != m_strStep) {
        m_strStep.assign(text);
        changed = true;
      }
    }
  } else {
    return;
  }
  m_bPosted = true;
  // Off a terminal no line is built at all; on one, a line that would look the same is not
  // drawn again (a piece loop posts the same percentage many times over).
  if (!m_bEnabled || (m_bShown && !changed)) return;
  Draw();
}

void CConsoleProgress::OnPhaseBytes(std::uint32_t step, std::uint64_t done, std::uint64_t total) {
  std::lock_guard<std::mutex> g(m_lock);
  const std::uint64_t now = Clock().NowMs();
  // A new phase, or the same one begun again (a retry): the rate starts over.
  if (step != m_uByteStep || total != m_total || done < m_done) {
    m_uByteStep = step;
    m_startDone = done;
    m_startMs = now;
  }
  m_done = done;
  m_total = total;
  m_nowMs = now;
  if (!m_bEnabled || !m_bPosted) return;
  if (m_bShown && done != total && now - m_drawnMs < kRedrawMs) return;
  Draw();
}

ProgressView CConsoleProgress::View() const {
  ProgressView v;
  v.percent = m_iPercent;
  v.step = m_strStep;
  // Byte counts belong to the step on show; a step without them shows none.
  v.hasBytes = m_total != 0 && m_uByteStep != 0 && m_uByteStep == m_uStep;
  if (!v.hasBytes) return v;
  v.done = m_done;
  v.total = m_total;
  const std::uint64_t elapsed = m_nowMs - m_startMs;
  if (elapsed >= kRateAfterMs && m_done > m_startDone) {
    v.bytesPerSecond = (m_done - m_startDone) * 1000 / elapsed;
    if (v.bytesPerSecond != 0) v.secondsLeft = (m_total - m_done + v.bytesPerSecond - 1) / v.bytesPerSecond;
  }
  return v;
}

std::size_t CConsoleProgress::Width() {
  if (m_width == 0 || TakeTerminalResized()) {
    winsize ws{};
    m_width = ::ioctl(::fileno(m_out), TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0 ? ws.ws_col : kDefaultWidth;
  }
  return m_width;
}

void CConsoleProgress::Draw() {
  // Erase to the end of the line so that a shorter line leaves no remains.
  std::fprintf(m_out, "\r%s\x1b[K", FormatProgressLine(View(), Width()).c_str());
  std::fflush(m_out);
  m_bShown = true;
  m_drawnMs = m_nowMs;
}

void CConsoleProgress::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bEnabled || !m_bShown) return;
  std::fputs("\r\x1b[K", m_out);
  std::fflush(m_out);
  m_bShown = false;
}

std::string CConsoleProgress::Line() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bPosted ? FormatProgressLine(View(), 0) : std::string();
}

ScopedProgressSink::ScopedProgressSink(CConsoleProgress& progress) : m_progress(progress) {
  SetPostSink(&m_progress);
  SetProgressListener(&m_progress);
}

ScopedProgressSink::~ScopedProgressSink() {
  SetProgressListener(nullptr);
  SetPostSink(nullptr);
  m_progress.Clear();
}

}  // namespace drover
