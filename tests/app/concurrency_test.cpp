// Several real drover processes on one simulated bus at the same time: two runs on two devices
// never disturb each other, and a run killed while it holds the system-wide vendor-command
// lock costs the next run one command (the abandoned lock answers 1 once), never its write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_bus.h"
#include "tests/app/cli_harness.h"
#include "transport/named_lock.h"
#include "transport/port_lock.h"

namespace drover {
namespace {

using namespace testing_support;

// Polls cond every few milliseconds until it holds or a generous deadline (never a speed
// check) has passed.
bool PollUntil(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True once the child has ended (it is not reaped: WaitProcess still collects it).
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The vendor-command lock of the processes working on the bus in busDir (they keep it there),
// mapped in this process for a look at its state.
std::unique_ptr<CNamedMutex> BusVendorLock(const std::string& busDir) {
  SetNamedLockDirectory(busDir);
  auto lock = std::make_unique<CNamedMutex>(kVendorCmdLockName);
  SetNamedLockDirectory("");
  return lock;
}

// True while another process owns the lock. Only ever asked while the owner is alive: asked
// after the owner died it would take the abandoned lock over itself.
bool HeldElsewhere(CNamedMutex& lock) {
  const LockWait w = lock.Wait(0);
  if (w == LockWait::Acquired || w == LockWait::Abandoned) lock.Release();
  return w == LockWait::TimedOut;
}

// A VQ7330 with the image as running code (a write starts with a reset into update mode), or
// blank in its ROM when the image is empty.
sim::DeviceOptions Chip(std::uint16_t pid, std::vector<std::uint8_t> image) {
  sim::DeviceOptions o;
  o.ic = "VQ7330";
  o.vid = 0x0B05;
  o.pid = pid;
  o.image = std::move(image);
  return o;
}

// One run of the program: its own program directory (Result.txt) and output files.
struct Child {
  ProgramCopy program;
  pid_t pid = -1;
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    pid = StartProcess(program.Exe(), args, env, program.Scratch(), program.Scratch());
  }
  ProcessResult Wait() { return WaitProcess(pid, program.Scratch()); }
};

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = sim::SimBus::Open(busDir.Path(), true);
    ASSERT_TRUE(bus);
    // Index-based opens (-d) need the allow-list check off.
    WriteAll(busDir.File("settings.ini"), "[Drover Config]\r\nCheckVIDPID_INI=0\r\n");
  }
  void TearDown() override { SetPortLockDirectory(""); }
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("DROVER_SIM=" + busDir.Path());
    more.push_back("DROVER_SETTINGS=" + busDir.File("settings.ini"));
    return more;
  }
  std::vector<std::uint8_t> Flash(int n) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(bus->ReadMemory(n, sim::Memory::Flash, 0, 0x10000, out));
    return out;
  }

  TempDir busDir;
  std::shared_ptr<sim::SimBus> bus;
};

TEST_F(Concurrency, TwoRunsOnTwoDevicesOfOneBusBothPass) {
  const std::string images[2] = {std::string(DROVER_FIRMWARE_DIR) + "/FFU_7330.rfw",
                                 std::string(DROVER_FIRMWARE_DIR) + "/FFU_0B05_1998.rfw"};
  const std::vector<std::uint8_t> expected[2] = {Firmware("FFU_7330.rfw"), Firmware("FFU_0B05_1998.rfw")};
  ASSERT_FALSE(HoldsImage(expected[0], expected[1])) << "two different images";
  for (std::uint16_t pid : {0x1996, 0x1998}) {
    // Blank chips in their ROM: no reset before the write, so neither leaves the bus until
    // its run ends. Real time runs here, and every transfer costs 2 ms of it: a run stays in
    // its job for a second or more, long past the other's start.
    sim::DeviceOptions o = Chip(pid, {});
    o.resetDelayMs = 200;
    o.busTimeUs = 2000;
    ASSERT_GE(bus->AddDevice(o), 0);
  }
  SetPortLockDirectory(busDir.Path());
  struct Pin {
    const char* name;
    std::function<std::vector<std::string>(int)> args;
    std::function<std::vector<std::string>(int)> env;
    // The second run starts once the first holds its device: a run that picks its device by
    // number must count the held device all the same ("-d 1" is the second device even
    // while the first is busy).
    bool staggered;
  };
  const Pin pins[] = {
      {"DROVER_PORT", [&](int n) { return std::vector<std::string>{"-f", "-write", images[n]}; },
       [&](int n) { return Env({"DROVER_SIM_REALTIME=1", "DROVER_PORT=1-" + std::to_string(n + 1)}); }, false},
      {"-d", [&](int n) { return std::vector<std::string>{"-f", "-write", images[n], "-d", std::to_string(n)}; },
       [&](int) { return Env({"DROVER_SIM_REALTIME=1"}); }, true},
  };
  const std::vector<std::uint8_t> blank(0x10000, 0xFF);
  for (const Pin& pin : pins) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(pin.name) + " round " + std::to_string(round));
      for (int n = 0; n < 2; ++n) {
        ASSERT_TRUE(bus->WriteMemory(n, sim::Memory::Flash, 0, blank));
        ASSERT_TRUE(bus->Unplug(n));
        ASSERT_TRUE(bus->Plug(n));
      }
      Child runs[2];
      runs[0].Start(pin.args(0), pin.env(0));
      if (pin.staggered) {
        ASSERT_TRUE(PollUntil([&] { return InspectPortLock("1-1").held || Ended(runs[0].pid); }));
      }
      runs[1].Start(pin.args(1), pin.env(1));
      // Both jobs hold their ports at one moment: the runs really overlap.
      bool overlapped = false;
      PollUntil([&] {
        overlapped = InspectPortLock("1-1").held && InspectPortLock("1-2").held;
        return overlapped || Ended(runs[0].pid) || Ended(runs[1].pid);
      });
      ProcessResult results[2] = {runs[0].Wait(), runs[1].Wait()};
      EXPECT_TRUE(overlapped);
      for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(results[n].exitCode, 0) << results[n].out << results[n].err;
        EXPECT_NE(results[n].out.find("Write fw pass!"), std::string::npos) << results[n].out;
        EXPECT_EQ(runs[n].program.Result().substr(runs[n].program.Result().size() - 4), "pass");
        EXPECT_TRUE(HoldsImage(Flash(n), expected[n])) << "device " << n << " holds its own image";
        sim::DeviceInfo info;
        ASSERT_TRUE(bus->GetInfo(n, info));
        EXPECT_TRUE(info.runningCode);
      }
    }
  }
}

// What numbers cannot do: a device another run holds while it is off the bus (in that run's
// reset, or unplugged) is not there to be counted. The run by number finds nothing, touches
// no other device, and says why. The test plays the other run: it holds port 1-1 itself.
TEST_F(Concurrency, RunByNumberWhileAHeldDeviceIsAwayIsToldWhy) {
  ASSERT_EQ(bus->AddDevice(Chip(0x1996, {})), 0);
  ASSERT_EQ(bus->AddDevice(Chip(0x1998, {})), 1);
  SetPortLockDirectory(busDir.Path());
  CPortLock held;
  ASSERT_TRUE(held.Acquire("1-1", true, 0));
  ASSERT_TRUE(bus->Unplug(0));

  Child run;
  run.Start({"-f", "-write", std::string(DROVER_FIRMWARE_DIR) + "/FFU_0B05_1998.rfw", "-d", "1"}, Env());
  const ProcessResult r = run.Wait();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("drover: the device at port 1-1 is off the bus while process " + std::to_string(::getpid()) +
                       " holds it (a reset, or unplugged); device numbers (-d) count only the devices on the bus "
                       "and are shifted until it is back: pin each run with DROVER_PORT=PATH\n"),
            std::string::npos)
      << r.err;
  sim::DeviceInfo info;
  ASSERT_TRUE(bus->GetInfo(1, info));
  EXPECT_EQ(info.transfers, 0u) << "the second device is not the second number while the first is away";

  // Back on the bus, the first device counts again and "-d 1" is the second device.
  ASSERT_TRUE(bus->Plug(0));
  Child again;
  again.Start({"-f", "-write", std::string(DROVER_FIRMWARE_DIR) + "/FFU_0B05_1998.rfw", "-d", "1"}, Env());
  const ProcessResult r2 = again.Wait();
  EXPECT_EQ(r2.exitCode, 0) << r2.out << r2.err;
  EXPECT_EQ(r2.err.find("is off the bus"), std::string::npos) << r2.err;
  EXPECT_TRUE(HoldsImage(Flash(1), Firmware("FFU_0B05_1998.rfw")));
}

// Every extension-unit command block is held for the transfer's full time-out (5 s of real
// time), so a run is inside its first such command, owning the lock, for that long.
sim::Faults EveryCommandBlockHeld() {
  sim::Faults f;
  for (int code = 0; code < 256; ++code)
    f.timeout.push_back({sim::FaultTarget::Command, static_cast<std::uint8_t>(code), 0, 0});
  return f;
}

TEST_F(Concurrency, RunKilledHoldingTheVendorLockCostsTheNextRunOneCommand) {
  const std::vector<std::uint8_t> oldImage = Firmware("FFU_0B05_1996.rfw");
  const std::vector<std::uint8_t> newImage = Firmware("FFU_7330.rfw");
  const std::string newPath = std::string(DROVER_FIRMWARE_DIR) + "/FFU_7330.rfw";
  const std::string abandoned =
      "drover: debug: Lock ICOperateSync_2014_3_28 was abandoned by a process that ended holding it: taken over; "
      "this command answers 1, the next one proceeds\n";
  struct Case {
    const char* name;
    std::vector<std::string> nextArgs;
    // What the next run must have done besides passing.
    std::function<void(const std::string& scratch, std::uint64_t transfers)> check;
  };
  const Case cases[] = {
      // A write over running code: its one extension-unit command (the chip identity read)
      // answers 1; the write goes on and passes.
      {"write", {"-f", "-write", newPath},
       [&](const std::string&, std::uint64_t) {
         EXPECT_TRUE(HoldsImage(Flash(0), newImage));
         sim::DeviceInfo info;
         ASSERT_TRUE(bus->GetInfo(0, info));
         EXPECT_TRUE(info.runningCode);
       }},
      // A dump goes all the way through the extension unit. Its first command, the widening
      // to 64-byte chunks, answers 1 without reaching the chip (the dump then reads in 8-byte
      // chunks: at least 8192 transfers, where a clean dump takes about 1100); every read
      // after it proceeds, so the file holds the flash.
      {"dump", {"-f", "-dumpspi", "dump.bin"},
       [&](const std::string& scratch, std::uint64_t transfers) {
         std::vector<std::uint8_t> dump;
         ASSERT_TRUE(LoadFile(scratch + "/dump.bin", dump));
         EXPECT_TRUE(dump == Flash(0)) << "the dump holds the first 64 KiB of flash";
         EXPECT_GE(transfers, 0x10000u / 8) << "the widening was sent although the lock was abandoned";
       }},
  };
  ASSERT_GE(bus->AddDevice(Chip(0x1996, oldImage)), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bus->WriteMemory(0, sim::Memory::Flash, 0, oldImage));
    ASSERT_TRUE(bus->Unplug(0));
    ASSERT_TRUE(bus->Plug(0));
    ASSERT_TRUE(bus->SetFaults(0, EveryCommandBlockHeld()));
    Child killed;
    killed.Start({"-f", "-write", newPath, "-d", "0"}, Env({"DROVER_SIM_REALTIME=1"}));
    ASSERT_GT(killed.pid, 0);
    {
      std::unique_ptr<CNamedMutex> lock = BusVendorLock(busDir.Path());
      ASSERT_TRUE(lock->IsOpen());
      ASSERT_TRUE(PollUntil([&] { return HeldElsewhere(*lock); })) << "the run never took the vendor lock";
    }
    ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(killed.pid, &status, 0), killed.pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed inside the held command";
    ASSERT_TRUE(bus->SetFaults(0, sim::Faults{}));

    sim::DeviceInfo before;
    ASSERT_TRUE(bus->GetInfo(0, before));
    Child next;
    next.Start(c.nextArgs, Env({"DROVER_DEBUG=1"}));
    const ProcessResult r = next.Wait();
    sim::DeviceInfo after;
    ASSERT_TRUE(bus->GetInfo(0, after));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Occurrences(r.err, abandoned), 1u) << r.err;
    EXPECT_EQ(Occurrences(r.err, "Lock "), 1u) << "no other command met the lock: " << r.err;
    EXPECT_EQ(next.program.Result().substr(next.program.Result().size() - 4), "pass");
    c.check(next.program.Scratch(), after.transfers - before.transfers);
    // The lock was made whole again and released: the run after takes it cleanly.
    std::unique_ptr<CNamedMutex> lock = BusVendorLock(busDir.Path());
    EXPECT_EQ(lock->Wait(0), LockWait::Acquired);
    lock->Release();
  }
}

}  // namespace
}  // namespace drover
