// The progress bar follows the engine's posts and never draws off a terminal.
#include "app/progress_bar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace drover
