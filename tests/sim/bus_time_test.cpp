// The bus time a simulated device charges per control transfer: kept in its record, set by
// drover-sim (a number or the speed's own figure) and spent on the clock of the process that
// sends the transfer.
#include <gtest/gtest.h>

#include "tests/sim/sim_fixture.h"

namespace drover::sim::testing {
namespace {

class BusTimeTest : public SimTest {};

TEST_F(BusTimeTest, EveryTransferCostsItsBusTime) {
  struct Case {
    const char* name;
    std::uint32_t busTimeUs;
    int transfers;
    std::uint64_t expectMs;
  };
  const Case cases[] = {
      {"none", 0, 10, 0},
      {"full speed, 1 ms each", 1000, 10, 10},
      {"high speed, 125 us each: whole milliseconds only", 125, 20, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceOptions o;
    o.busTimeUs = c.busTimeUs;
    const int n = Add(o);
    OpenDevice(n);
    DeviceOptions back;
    ASSERT_TRUE(m_bus->GetOptions(n, back));
    EXPECT_EQ(back.busTimeUs, c.busTimeUs) << "kept in the device's record";
    const std::uint64_t before = Clock().NowMs();
    for (int i = 0; i < c.transfers; ++i) Status();
    EXPECT_EQ(Clock().NowMs() - before, c.expectMs);
  }
}

TEST_F(BusTimeTest, TheToolSetsItByNumberOrBySpeed) {
  struct Case {
    std::vector<std::string> extra;
    std::uint32_t expect;
  };
  const Case cases[] = {{{"--bus-time", "250"}, 250},
                        {{"--bus-time", "auto"}, 125},
                        {{"--speed", "full", "--bus-time", "auto"}, 1000},
                        {{}, 0}};
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args{"drover-sim", "add", m_dir.Path() + "/bus", "--ic", "VQ7330"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string out, err;
    ASSERT_EQ(RunSimTool(args, out, err), 0) << err;
    DeviceOptions o;
    ASSERT_TRUE(m_bus->GetOptions(n++, o));
    EXPECT_EQ(o.busTimeUs, c.expect);
  }
}

}  // namespace
}  // namespace drover::sim::testing
