// The progress bar follows the engine's posts and never draws off a terminal.
#include "app/progress_bar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <string>

#include "app/signal_stop.h"
#include "base/clock.h"
#include "base/progress.h"
#include "base/status.h"

namespace drover {
namespace {

std::string Drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  return out;
}

TEST(ProgressBar, FollowsProgressAndStepPosts) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  CConsoleProgress bar(f, true);
  {
    ScopedProgressSink sink(bar);
    PostToDialog(UM_STEP, kIdStepErasing, 0);  // "Erasing"
    EXPECT_EQ(bar.Line(), "[" + std::string(30, '.') + "]   0% Erasing");
    PostToDialog(UM_PROGRESS, 50, 0);
    EXPECT_EQ(bar.Line(), "[" + std::string(15, '#') + std::string(15, '.') + "]  50% Erasing");
    PostToDialog(UM_STEP, 0, 0);  // a redraw only
    PostToDialog(UM_PROGRESS, 250, 0);
    EXPECT_EQ(bar.Line(), "[" + std::string(30, '#') + "] 100% Erasing");
    PostToDialog(UM_STATUS, kIdDeviceInfoOk, 0);  // other posts are not the bar's
    EXPECT_EQ(bar.Line(), "[" + std::string(30, '#') + "] 100% Erasing");
  }
  const std::string out = Drain(f);
  EXPECT_NE(out.find("\r[###"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), "\r\x1b[K");  // wiped at the end of the job
  PostToDialog(UM_PROGRESS, 10, 0);  // the sink is gone
  EXPECT_EQ(bar.Line(), "[" + std::string(30, '#') + "] 100% Erasing");
  std::fclose(f);
  SetLastStatus(0);
}

TEST(ProgressBar, DisabledBarWritesNothing) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  CConsoleProgress bar(f, false);
  {
    ScopedProgressSink sink(bar);
    PostToDialog(UM_STEP, kIdStepDownload, 0);
    PostToDialog(UM_PROGRESS, 40, 0);
  }
  EXPECT_EQ(Drain(f), "");
  EXPECT_FALSE(bar.Enabled());
  // The line is still what a terminal would show.
  EXPECT_EQ(bar.Line(), "[" + std::string(12, '#') + std::string(18, '.') + "]  40% Download");
  std::fclose(f);
  SetLastStatus(0);
}

// A piece loop posts the same percentage over and over: the terminal gets a line only when
// what it shows changes, and again after the line was wiped.
TEST(ProgressBar, RedrawsOnlyWhatChanged) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  CConsoleProgress bar(f, true);
  const auto draws = [&] {
    const std::string out = Drain(f);
    std::size_t n = 0;
    for (std::size_t at = out.find("\r["); at != std::string::npos; at = out.find("\r[", at + 1)) ++n;
    return n;
  };
  {
    ScopedProgressSink sink(bar);
    PostToDialog(UM_STEP, kIdStepDownload, 0);     // drawn: first line
    PostToDialog(UM_PROGRESS, 50, 0);    // drawn
    PostToDialog(UM_PROGRESS, 50, 0);    // same
    PostToDialog(UM_STEP, kIdStepDownload, 0);     // same step
    PostToDialog(UM_STEP, 0, 0);         // nothing changed
    PostToDialog(UM_PROGRESS, 150, 0);   // drawn: 100
    PostToDialog(UM_PROGRESS, 100, 0);   // same as the clamped 150
    EXPECT_EQ(draws(), 3u);
    bar.Clear();
    PostToDialog(UM_PROGRESS, 100, 0);   // wiped: drawn again
    EXPECT_EQ(draws(), 4u);
    EXPECT_EQ(bar.Line(), "[" + std::string(30, '#') + "] 100% Download");
  }
  std::fclose(f);
  SetLastStatus(0);
}

// The line gives up details from the least needed (time left) to the most (bytes), then bar
// cells, then cuts the text; it never reaches the last column, where a terminal would wrap.
TEST(ProgressBar, LineFitsEveryWidth) {
  ProgressView view;
  view.percent = 42;
  view.step = "Download";
  view.hasBytes = true;
  view.done = 40000;
  view.total = 61440;
  view.bytesPerSecond = 12400;
  view.secondsLeft = 2;
  const std::string full =
      "[############..................]  42% Download  39.1/60.0 KiB  12.1 KiB/s  0:02 left";
  struct Case {
    std::size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {0, full},
      {200, full},
      {static_cast<std::size_t>(full.size() + 1), full},
      {full.size(), "[########............]  42% Download  39.1/60.0 KiB  12.1 KiB/s  0:02 left"},
      {80, "[########............]  42% Download  39.1/60.0 KiB  12.1 KiB/s  0:02 left"},
      {70, "[####......]  42% Download  39.1/60.0 KiB  12.1 KiB/s  0:02 left"},
      {57, "[####......]  42% Download  39.1/60.0 KiB  12.1 KiB/s"},
      {50, "[####......]  42% Download  39.1/60.0 KiB"},
      {40, "[########............]  42% Download"},
      {30, "[####......]  42% Download"},
      {20, " 42% Download"},
      {10, " 42% Down"},
      {2, " "},
      {1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string line = FormatProgressLine(view, c.width);
    EXPECT_EQ(line, c.expected);
    if (c.width != 0) {
      EXPECT_LT(line.size(), c.width);
    }
  }
  // Without bytes or before a rate is measured the details are simply absent.
  ProgressView plain = view;
  plain.hasBytes = false;
  EXPECT_EQ(FormatProgressLine(plain, 0), "[############..................]  42% Download");
  plain.hasBytes = true;
  plain.bytesPerSecond = 0;
  EXPECT_EQ(FormatProgressLine(plain, 0), "[############..................]  42% Download  39.1/60.0 KiB");
}

// Bytes, rate and time left come from the phases' byte counts timed on the program's clock,
// show only for the step on show, and start over with a new phase; the posts stay as they were.
TEST(ProgressBar, ByteCountsGiveRateAndTimeLeft) {
  auto clock = std::make_shared<VirtualClock>();
  ScopedClock scopedClock(clock);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  CConsoleProgress bar(f, true);
  {
    ScopedProgressSink sink(bar);
    const ProgressSpan download(kIdStepDownload, 10, 80);
    download.Begin();
    download.Advance(1024, 65536);
    EXPECT_EQ(bar.Line(), "[###...........................]  11% Download  1.0/64.0 KiB");
    clock->Advance(400);  // too short a time to tell a rate from
    download.Advance(8192, 65536);
    EXPECT_EQ(bar.Line(), "[######........................]  20% Download  8.0/64.0 KiB");
    clock->Advance(600);  // 15 KiB in one second
    download.Advance(16384, 65536);
    EXPECT_EQ(bar.Line(), "[#########.....................]  30% Download  16.0/64.0 KiB  15.0 KiB/s  0:04 left");
    download.Advance(65536, 65536);
    EXPECT_EQ(bar.Line(), "[###########################...]  90% Download  64.0/64.0 KiB  63.0 KiB/s");
    // Bytes of a phase whose step is not on show are not shown under it.
    PostToDialog(UM_STEP, kIdStepErasing, 0);
    EXPECT_EQ(bar.Line(), "[###########################...]  90% Erasing");
    const ProgressSpan erase(kIdStepErasing, 90, 10);
    erase.Advance(512, 4096);  // a new phase: its rate starts over
    EXPECT_EQ(bar.Line(), "[###########################...]  91% Erasing  0.5/4.0 KiB");
  }
  const std::string out = Drain(f);
  EXPECT_EQ(out.substr(out.size() - 4), "\r\x1b[K");
  // Off a terminal (a tmpfile) the width falls back to 80 columns.
  std::size_t drawn = 0;
  for (std::size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
    const std::size_t end = out.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(end - at - 1, 80u);
    ++drawn;
  }
  EXPECT_GE(drawn, 5u);
  std::fclose(f);
  SetLastStatus(0);
}

// A terminal made narrower while the line stands: the signal thread notes SIGWINCH and the next
// draw keeps within the new width.
TEST(ProgressBar, FollowsATerminalMadeNarrower) {
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 24;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  std::FILE* f = ::fdopen(slave, "w");
  ASSERT_NE(f, nullptr);
  const auto lastLine = [&] {
    std::string all;
    char buffer[1024];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = all.rfind("\x1b[K");
    const std::size_t start = end == std::string::npos ? end : all.rfind('\r', end);
    return start == std::string::npos ? std::string() : all.substr(start + 1, end - start - 1);
  };
  {
    CSignalStop signals;
    ASSERT_TRUE(signals.Active());
    CConsoleProgress bar(f, true);
    ScopedProgressSink sink(bar);
    PostToDialog(UM_STEP, kIdStepDownload, 0);
    PostToDialog(UM_PROGRESS, 1, 0);
    EXPECT_EQ(lastLine(), "[..............................]   1% Download");
    ws.ws_col = 30;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
    // The signal thread takes the signal in its own time; each draw looks for the note.
    std::string line;
    for (int percent = 2; percent < 100; ++percent) {
      PostToDialog(UM_PROGRESS, static_cast<std::uintptr_t>(percent), 0);
      line = lastLine();
      if (line.size() < 30) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(line.size(), 30u) << line;
    EXPECT_NE(line.find("Download"), std::string::npos) << line;
  }
  std::fclose(f);
  ::close(master);
  SetLastStatus(0);
}

}  // namespace
}  // namespace drover
