// The window among other runs on the same bus: it holds a device's port only while a job of
// its own works on the device, leaves alone a device another job holds, and lists only the
// port DROVER_PORT pins.
#include <unistd.h>

#include "dialog_fixture.h"

namespace drover {
namespace {

using namespace dialog_test;

// What another process finds on a port: whether a station's worker (a job) or "drover list"
// (a survey) could take it at this moment, and whom a refused job is told holds it.
struct Foreign {
  bool jobMay = false;
  bool surveyMay = false;
  long holder = 0;
};
Foreign TryPort(const std::string& port) {
  Foreign f;
  PortLockState state;
  {
    CPortLock job;
    f.jobMay = job.Acquire(port, true, 0, &state);
    f.holder = state.holderPid;
  }
  CPortLock survey;
  f.surveyMay = survey.Acquire(port, false, 0);
  return f;
}

void ExpectFree(const std::string& port) {
  SCOPED_TRACE(port);
  const Foreign f = TryPort(port);
  EXPECT_TRUE(f.jobMay);
  EXPECT_TRUE(f.surveyMay);
}

// The port is the window's while its download runs, whatever the outcome, and free again
// once the job and the refresh after it are over; the other device's port is never taken
// for longer than its read-out.
TEST_F(DialogTest, PortIsHeldOnlyWhileAJobRuns) {
  struct Case {
    const char* name;
    bool oldCodeRunning;      // the device runs code older than the built-in image
    sim::Faults faults;
    std::uint32_t outcome;    // the engine's post that ends the download
    const char* verdict;
  };
  sim::Faults writeStalls;
  writeStalls.stall.push_back({sim::FaultTarget::Any, 0, 40, 0});  // every transfer after the 40th stalls
  sim::Faults resetStalls;
  resetStalls.stall.push_back({sim::FaultTarget::Vendor, 0x20, 0, 0});
  const Case cases[] = {
      {"pass", false, {}, UM_RESULT, "PASS"},
      {"the writes stall", false, writeStalls, UM_ERROR, "FAIL"},
      {"the reset into update mode fails", true, resetStalls, UM_ERROR, "FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const int n = c.oldCodeRunning ? Add(Running(WithVersion(BuiltInImage(), {0, 0, 0, 0, 0, 0, 0, 0}))) : Add();
    const int other = Add(OtherModel());
    Open();
    ASSERT_EQ(view.last.deviceRows.size(), 2u);
    // Idle after the survey that opened both devices: nothing held, nothing busy.
    EXPECT_EQ(JobPort(), "");
    ExpectFree(Port(n));
    ExpectFree(Port(other));

    bus->SetFaults(n, c.faults);
    HoldingSink& sink = HoldAt(c.outcome, HoldingSink::kAnyFirst);
    dlg->OnStart();
    ASSERT_TRUE(sink.reached.WaitReal(30000));
    const Foreign during = TryPort(Port(n));
    EXPECT_FALSE(during.jobMay);
    EXPECT_FALSE(during.surveyMay);  // "drover list" shows it busy
    EXPECT_EQ(during.holder, static_cast<long>(::getpid()));
    ExpectFree(Port(other));
    sink.release.Set();
    ASSERT_TRUE(dlg->PumpUntil([this] { return !dlg->Running(); }));
    Settle();
    EXPECT_EQ(view.last.verdictText, c.verdict);
    EXPECT_EQ(CurrentDeviceInstance(), 0u);
    EXPECT_EQ(JobPort(), "");
    ExpectFree(Port(n));
    ExpectFree(Port(other));
  }
}

// A Start while another job (a station's worker) holds the device's port writes nothing and
// names the holder; once the port is free and the device reported again, Start passes.
TEST_F(DialogTest, StartLeavesADeviceAnotherJobHoldsAlone) {
  const int n = Add();
  Open();
  ASSERT_TRUE(view.last.startEnabled);
  {
    CPortLock station;
    ASSERT_TRUE(station.Acquire(Port(n), true, 0));
    const std::uint64_t transfers = Info(n).transfers;
    testing::internal::CaptureStderr();
    StartAndSettle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("port " + Port(n) + ": process " + std::to_string(::getpid()) + " holds its lock"),
              std::string::npos)
        << err;
    EXPECT_EQ(view.last.statusText, "No USB Audio");
    EXPECT_FALSE(view.last.startEnabled);
    EXPECT_EQ(Info(n).transfers, transfers);  // not even opened
    EXPECT_EQ(Restarts(n), 0u);
    EXPECT_EQ(Flash(n, 0, 0x10000), Bytes(0x10000, 0xFF));
  }
  events->Fire(Info(n).deviceInstance, true);  // the station's last reset brings it back
  Settle();
  ASSERT_TRUE(view.last.startEnabled);
  StartAndSettle();
  EXPECT_EQ(view.last.verdictText, "PASS");
  EXPECT_EQ(Flash(n, 0, 0x10000), BuiltInImage());
  EXPECT_EQ(JobPort(), "");
}

// DROVER_PORT: the window lists only the device on that port, through hot-plug and the
// refresh after a pass, and Start writes that device alone.
TEST_F(DialogTest, PinnedPortLimitsTheDeviceList) {
  struct Case {
    const char* pin;
    std::vector<std::string> rows;
    int written;  // the device Start writes; -1: Start stays off
  };
  const Case cases[] = {
      {"", {"VID_0B05&PID_1996&REV_0100", "VID_0B05&PID_1996&REV_0102", "VID_0B05&PID_1996&REV_0103"}, 0},
      {"1-2", {"VID_0B05&PID_1996&REV_0102"}, 1},
      {"1-7", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    Fresh();
    for (std::uint16_t rev : {0x0100, 0x0102, 0x0103}) {
      sim::DeviceOptions o;
      o.rev = rev;
      Add(o);
    }
    ASSERT_EQ(Port(1), "1-2");
    UsePortEnvironment(c.pin);
    testing::internal::CaptureStderr();
    Open();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(view.last.deviceRows, c.rows);
    EXPECT_EQ(err.find("no device at that port") != std::string::npos, c.written < 0) << err;
    if (c.written < 0) {
      EXPECT_EQ(view.last.statusText, "No USB Audio");
      EXPECT_FALSE(view.last.startEnabled);
      continue;
    }
    ASSERT_TRUE(view.last.startEnabled);
    StartAndSettle();
    EXPECT_EQ(view.last.verdictText, "PASS");
    for (int d = 0; d < 3; ++d) {
      SCOPED_TRACE(d);
      EXPECT_EQ(Restarts(d), d == c.written ? 1u : 0u);
      EXPECT_EQ(Flash(d, 0, 0x10000) == BuiltInImage(), d == c.written);
    }
    EXPECT_EQ(view.last.deviceRows, c.rows);  // the refresh after the pass

    // The written device leaves and comes back.
    ASSERT_TRUE(bus->Unplug(c.written));
    events->Fire(Info(c.written).deviceInstance, false);
    Settle();
    EXPECT_EQ(view.last.deviceRows.size(), c.rows.size() - 1);
    ASSERT_TRUE(bus->Plug(c.written));
    events->Fire(Info(c.written).deviceInstance, true);
    Settle();
    EXPECT_EQ(view.last.deviceRows, c.rows);
  }
}

}  // namespace
}  // namespace drover
