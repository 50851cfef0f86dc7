// An OTP block write whose device leaves the bus after any one of its transfers, followed by
// a second write once the device is back: the second write passes and the tables describe
// the OTP truthfully (no live block over bytes that differ from it, no two entries sharing
// bytes, one live code block).
#include <algorithm>
#include <cstdio>
#include <set>

#include "base/operator_note.h"
#include "fault_matrix.h"
#include "tests/otp/otp_fixture.h"

namespace drover::otp::testing {
namespace {

using OtpCutOff = OtpTest;

// Every non-blank, non-retired-as-a-whole entry covers its own bytes: the ranges follow one
// another without overlap. Answers the index of the one live entry of the kind (-1: none, -2:
// more than one).
int CheckTables(const std::vector<std::uint8_t>& table, std::uint8_t liveFlag) {
  std::uint32_t end = 0;
  int live = -1;
  for (int i = 0; i < kBlockEntries; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const auto* e = &table[static_cast<std::size_t>(i) * kBlockEntrySize];
    if (std::all_of(e, e + kBlockEntrySize, [](std::uint8_t b) { return b == 0; })) continue;
    // An entry the redundancy retired whole: no block behind it.
    if (std::all_of(e, e + kBlockEntrySize, [](std::uint8_t b) { return b == 0xFF; })) continue;
    const std::uint32_t start = (e[0] << 8) | e[1];
    const std::uint32_t length = (e[2] << 8) | e[3];
    EXPECT_TRUE(e[4] == 0x55 || e[4] == 0xAA || e[4] == 0xFF) << int(e[4]);
    EXPECT_EQ(start, end);
    EXPECT_LE(start + length, kCodeAreaEnd);
    end = start + length;
    if (e[4] == liveFlag) live = live == -1 ? i : -2;
  }
  return live;
}

TEST_F(OtpCutOff, ACutAfterAnyTransferOfAWriteLeavesTheOtpWritable) {
  AddOtpDevice();
  std::vector<std::string> notes;
  SetOperatorNoteSink([&notes](std::string_view t) { notes.emplace_back(t); });
  const auto first = Pattern(0x300, 1);
  const auto second = Pattern(0x1100, 2);  // two chunks
  const auto third = Pattern(0x200, 3);

  auto fresh = [&] {
    Poke(0, std::vector<std::uint8_t>(kOtpSize, 0));
    ASSERT_TRUE(Update(kKindCode, first));
  };
  fresh();
  sim::DeviceInfo info;
  ASSERT_TRUE(bus->GetInfo(dev, info));
  const std::uint64_t before = info.transfers;
  ASSERT_TRUE(Update(kKindCode, second));
  ASSERT_TRUE(bus->GetInfo(dev, info));
  const std::uint64_t clean = info.transfers - before;
  ASSERT_GT(clean, 10u);

  int recorded = 0;
  // Every transfer of the first table reads and of the whole end (reduction, read-back, entry,
  // retirement), and points spread over the chunk writes between.
  std::set<std::uint64_t> ks;
  for (std::uint64_t k = 1; k <= clean; ++k)
    if (k <= 60 || k + 160 > clean || k % 16 == 0) ks.insert(k);
  for (const std::uint64_t k : ks) {
    SCOPED_TRACE("device left after transfer " + std::to_string(k) + " of " + std::to_string(clean));
    fresh();
    if (HasFatalFailure()) return;
    sim::Faults f;
    f.leaveAfter = static_cast<std::int64_t>(k);
    ASSERT_TRUE(bus->SetFaults(dev, f));
    Update(kKindCode, second);
    // Back on the bus, opened anew.
    ASSERT_TRUE(bus->SetFaults(dev, {}));
    ASSERT_TRUE(bus->Plug(dev));
    flow->DEV_CloseDevice();
    ASSERT_EQ(flow->MP_OpenDevice(0), 1);
    posts.posts.clear();
    notes.clear();

    ASSERT_TRUE(Update(kKindCode, third)) << ::testing::PrintToString(posts.Errors());
    const int live = CheckTables(Otp(kBlockTableAddress, kBlockTableSize), 0x55);
    ASSERT_GE(live, 0);
    const auto entry = Entry(live);
    const std::uint32_t start = (entry[0] << 8) | entry[1];
    EXPECT_EQ(Otp(start, static_cast<std::uint32_t>(third.size())), third);
    recorded += notes.empty() ? 0 : 1;
  }
  std::printf("[ faults ] OTP write cut off: T = %llu, %zu cut points, %d cut-off writes recorded as failed blocks\n",
              static_cast<unsigned long long>(clean), ks.size(), recorded);
  drover::faults::Total().runs += ks.size();
  ++drover::faults::Total().flows;
  EXPECT_GT(recorded, 0);
  SetOperatorNoteSink(nullptr);
}

}  // namespace
}  // namespace drover::otp::testing
