// The phases of a sequence: their share of the bar, the posts they make and the byte counts
// they hand the listener beside the posts.
#include "base/progress.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "base/status.h"
#include "base/status_ids.h"

namespace drover {
namespace {

using Post = std::tuple<std::uint32_t, std::uintptr_t>;
using Bytes = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>;

// One object acts as both the post sink and the listener, so both streams are recorded in call
// order; the second post argument is dropped because these tests never compare it.
class Recorder final : public IPostSink, public IProgressListener {
 public:
  void OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t) override {
    posts.emplace_back(message, first);
  }
  void OnPhaseBytes(std::uint32_t step, std::uint64_t done, std::uint64_t total) override {
    bytes.emplace_back(step, done, total);
  }
  std::vector<Post> posts;
  std::vector<Bytes> bytes;
};

// The sink, listener and last status are process-wide, so teardown resets all three to keep one
// test's state out of the next.
class ProgressSpanTest : public ::testing::Test {
 protected:
  ProgressSpanTest() { SetPostSink(&rec); }
  ~ProgressSpanTest() override {
    SetProgressListener(nullptr);
    SetPostSink(nullptr);
    SetLastStatus(0);
  }
  Recorder rec;
};

TEST_F(ProgressSpanTest, AdvancePostsTheShareAndRecordsItAsTheLastStatus) {
  struct Case {
    const char* name;
    ProgressSpan span;
    std::uint64_t done, total;
    std::uintptr_t percent;
  };
  // The share is start plus width times done over total, rounded down. For 35 and 30 at 0x1000 of
  // 0x10000, that is 35 + 1.875, giving 36. For 10 and 80 at 3e9 of 6e9, 80 × 3e9 does not fit in
  // 32 bits, so the arithmetic must be 64-bit to yield 50.
  const Case cases[] = {
      {"first flash piece of 64 KiB", {kIdStepDownload, 35, 30}, 0x1000, 0x10000, 36},
      {"last flash piece", {kIdStepDownload, 35, 30}, 0x10000, 0x10000, 65},
      {"first EEPROM piece rounds down to the start", {kIdStepDownload, 50, 20}, 8, 0x10000, 50},
      {"a third of a dump", {kIdStepRead, 10, 80}, 1, 3, 36},
      {"a range beyond 32 bits does not wrap", {kIdStepRead, 10, 80}, 3'000'000'000ULL, 6'000'000'000ULL, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.posts.clear();
    EXPECT_EQ(c.span.PercentAt(c.done, c.total), c.percent);
    // Advance makes exactly one UM_PROGRESS post carrying the same value PercentAt returns, and
    // that post also becomes the last status.
    c.span.Advance(c.done, c.total);
    EXPECT_EQ(rec.posts, (std::vector<Post>{{UM_PROGRESS, c.percent}}));
    EXPECT_EQ(GetLastStatus(), c.percent);
  }
}

TEST_F(ProgressSpanTest, BeginEndAndJobDonePostTheirStepsAndPercentages) {
  const ProgressSpan erase{kIdStepErasing, 0, 5};
  const ProgressSpan eepromErase{0, 0, 30};  // no step of its own
  erase.Begin();
  erase.End();
  eepromErase.Begin();
  eepromErase.End();
  erase.Quiet().Begin();
  erase.Quiet().End();
  PostJobDone(kIdFirmwareUpdateOk);
  // Begin posts only the step, and End posts start plus width (0 + 5 = 5). A span with step 0
  // posts nothing on Begin. Quiet keeps the step post but drops End's progress. PostJobDone posts
  // 100 and then the result.
  EXPECT_EQ(rec.posts, (std::vector<Post>{{UM_STEP, kIdStepErasing},
                                          {UM_PROGRESS, 5},
                                          {UM_PROGRESS, 30},
                                          {UM_STEP, kIdStepErasing},
                                          {UM_PROGRESS, 100},
                                          {UM_RESULT, kIdFirmwareUpdateOk}}));
}

// The listener gets every piece's byte counts, also of a quiet phase, and the posts stay
// exactly those made without a listener.
TEST_F(ProgressSpanTest, ListenerGetsByteCountsBesideThePosts) {
  const ProgressSpan write{kIdStepDownload, 35, 30};
  const auto run = [&] {
    write.Begin();
    write.Advance(4096, 8192);
    write.Quiet().Advance(6000, 8192);
    write.Advance(8192, 8192);
  };
  run();
  // The posts from a run with no listener are saved, so the second run can show that attaching a
  // listener leaves the posts unchanged.
  const std::vector<Post> without = rec.posts;
  EXPECT_TRUE(rec.bytes.empty());

  rec.posts.clear();
  SetProgressListener(&rec);
  run();
  EXPECT_EQ(rec.posts, without);
  EXPECT_EQ(rec.bytes, (std::vector<Bytes>{{kIdStepDownload, 4096, 8192}, {kIdStepDownload, 6000, 8192}, {kIdStepDownload, 8192, 8192}}));

  // Once the listener is removed, the same run produces no byte reports, so the posts and byte
  // counts are separate channels.
  SetProgressListener(nullptr);
  rec.bytes.clear();
  run();
  EXPECT_TRUE(rec.bytes.empty());
}

}  // namespace
}  // namespace drover
