// The engine's piece loop: the pieces it hands out, the progress after each, and where it
// gives up.
#include "engine/pieces.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/status.h"
#include "base/status_ids.h"
#include "base/thread_flag.h"
#include "tests/support/test_doubles.h"

namespace drover {
namespace {

using Pieces = std::vector<std::pair<std::size_t, std::size_t>>;

// Routes posts into rec. The destructor restores the global sink, the dialog thread flag, the
// dialog flag and the last status, so later tests start from defaults.
class PiecesTest : public ::testing::Test {
 protected:
  PiecesTest() { SetPostSink(&rec); }
  ~PiecesTest() override {
    SetPostSink(nullptr);
    SetMainDialogThreadFlag(nullptr);
    SetMainDialogExists(false);
    SetLastStatus(0);
  }
  // Collects the first parameter of each UM_PROGRESS post, in the order posted.
  std::vector<std::uintptr_t> Progress() const {
    std::vector<std::uintptr_t> out;
    for (const testing_support::Post& p : rec.posts)
      if (p.message == UM_PROGRESS) out.push_back(p.first);
    return out;
  }
  testing_support::PostRecorder rec;
  // Progress after a piece ending at byte e of a total t is 10 + 80·e/t. For t = 20 and pieces of
  // 8, that gives 42, 74 and then 90 at the short last piece.
  const ProgressSpan phase{kIdStepRead, 10, 80};
};

TEST_F(PiecesTest, WalksTheRangeAndPostsAfterEveryPiece) {
  struct Case {
    const char* name;
    std::size_t total, piece;
    std::size_t failAt;  // index of the piece that fails; past the end: none
    bool result;
    Pieces pieces;
    std::vector<std::uintptr_t> progress;
  };
  const Case cases[] = {
      {"empty range", 0, 8, 99, true, {}, {}},
      {"one whole piece", 8, 8, 99, true, {{0, 8}}, {90}},
      {"last piece shorter", 20, 8, 99, true, {{0, 8}, {8, 8}, {16, 4}}, {42, 74, 90}},
      {"range shorter than a piece", 5, 4096, 99, true, {{0, 5}}, {90}},
      {"a failed piece ends it without its progress", 20, 8, 1, false, {{0, 8}, {8, 8}}, {42}},
      {"the first piece fails", 20, 8, 0, false, {{0, 8}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.posts.clear();
    Pieces seen;
    // The callback fails the piece at index failAt. The loop then stops at once and posts no
    // progress for that piece.
    const bool ok = ForEachPiece(c.total, c.piece, phase, StopCheck::kNone, [&](std::size_t o, std::size_t n) {
      seen.emplace_back(o, n);
      return seen.size() - 1 != c.failAt;
    });
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(seen, c.pieces);
    EXPECT_EQ(Progress(), c.progress);
    EXPECT_EQ(rec.Count(UM_STEP), 0);  // the step is the caller's to post
  }
}

// The stop flag is set while the second piece runs. kBeforePiece checks it before each piece, so
// the third never starts, yet both finished pieces post progress (30, 50). With kNone the
// still-set flag is ignored and all four pieces run.
TEST_F(PiecesTest, StopRequestEndsOnlyALoopThatAsks) {
  CThreadFlag stop;
  SetMainDialogExists(true);
  SetMainDialogThreadFlag(&stop);
  int calls = 0;
  const auto each = [&](std::size_t, std::size_t n) {
    ++calls;
    if (calls == 2) stop.SetStopFlag(1);  // asked for while the second piece moves
    return n > 0;
  };
  EXPECT_FALSE(ForEachPiece(32, 8, phase, StopCheck::kBeforePiece, each));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Progress(), (std::vector<std::uintptr_t>{30, 50}));

  rec.posts.clear();
  calls = 0;
  EXPECT_TRUE(ForEachPiece(32, 8, phase, StopCheck::kNone, each));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(Progress(), (std::vector<std::uintptr_t>{30, 50, 70, 90}));
}

}  // namespace
}  // namespace drover
