#pragma once
// The progress bar of command-line mode: drawn on standard error while a job runs, fed by the
// engine's UM_PROGRESS (percentage) and UM_STEP (step text) posts, and by the progress spans'
// byte counts (bytes done of the step's total, rate, time left). It is drawn only when
// standard error is a terminal, so that standard output and the result files stay exactly
// what scripts parse.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/progress.h"
#include "base/status.h"

namespace drover {

// What the line shows; the byte fields count only when hasBytes.
struct ProgressView {
  int percent = 0;
  std::string step;
  bool hasBytes = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytesPerSecond = 0;  // 0: not measured yet
  std::uint64_t secondsLeft = 0;     // meaningful only with a rate
};

// The line for a terminal of width columns (0: no limit). It stays below width: a character
// in the last column would make some terminals wrap, and the carriage return would then
// rewrite the wrong line. Details go first (time left, rate, bytes), then the bar shrinks.
std::string FormatProgressLine(const ProgressView& view, std::size_t width);

class CConsoleProgress final : public IPostSink, public IProgressListener {
 public:
  // out: where the bar goes; enabled: whether to draw at all (normally: out is a terminal).
  // An enabled bar follows the terminal's width (re-read after SIGWINCH).
  CConsoleProgress(std::FILE* out, bool enabled);
  ~CConsoleProgress() override;
  CConsoleProgress(const CConsoleProgress&) = delete;
  CConsoleProgress& operator=(const CConsoleProgress&) = delete;
  // Standard error, drawn only when it is a terminal.
  static bool StderrIsTerminal();

  void OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t second) override;
  // Byte counts of the running phase; times come from the program's clock.
  void OnPhaseBytes(std::uint32_t step, std::uint64_t done, std::uint64_t total) override;
  // Wipes the bar's line (before console text is written, and at the end of the job).
  void Clear();
  bool Enabled() const { return m_bEnabled; }
  // The line the bar shows (without the leading carriage return), without a width limit,
  // built on demand, also while nothing is drawn; empty before any post.
  std::string Line() const;

 private:
  ProgressView View() const;
  void Draw();
  std::size_t Width();

  std::FILE* m_out;
  const bool m_bEnabled;
  mutable std::mutex m_lock;
  int m_iPercent = 0;
  std::string m_strStep;
  std::uint32_t m_uStep = 0;
  bool m_bPosted = false;  // a progress or step post arrived
  bool m_bShown = false;   // the line stands on the terminal (not wiped since drawn)
  // Byte counts of the latest phase: its step, where its rate is measured from, and now.
  std::uint32_t m_uByteStep = 0;
  std::uint64_t m_done = 0, m_total = 0;
  std::uint64_t m_startDone = 0, m_startMs = 0, m_nowMs = 0;
  std::uint64_t m_drawnMs = 0;
  std::size_t m_width = 0;  // columns of the terminal; 0 until read
};

// Installs a progress sink and byte listener for the lifetime of the object (command-line
// jobs) and wipes the bar at the end.
class ScopedProgressSink {
 public:
  explicit ScopedProgressSink(CConsoleProgress& progress);
  ~ScopedProgressSink();
  ScopedProgressSink(const ScopedProgressSink&) = delete;
  ScopedProgressSink& operator=(const ScopedProgressSink&) = delete;

 private:
  CConsoleProgress& m_progress;
};

}  // namespace drover
