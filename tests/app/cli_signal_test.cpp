// Ctrl-C during a download, through the real program in real time: the simulated chip holds a
// flash write transfer until its time-out, the test sends SIGINT meanwhile, and the run must
// end at its next stop check with the image never tagged, "fail" recorded, and the device
// still writable by the next run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_bus.h"
#include "tests/app/cli_harness.h"

namespace drover {
namespace {

using namespace testing_support;

// The vendor request that carries SPI flash writes; data faults on it hit the write phase only.
constexpr std::uint8_t kSpiWriteRequest = 0x2F;

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
  return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

class SignalStop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    bus = sim::SimBus::Open(program.Scratch() + "/bus", true, &error);
    ASSERT_NE(bus, nullptr) << error;
    sim::DeviceOptions o;
    o.ic = "VQ7330";
    o.vid = 0x0B05;
    o.pid = 0x1996;
    o.image = oldImage;
    o.resetDelayMs = 200;  // real time runs here: a short time off the bus keeps the test quick
    ASSERT_GE(bus->AddDevice(o, &error), 0) << error;
    WriteAll(program.Scratch() + "/log.ini", "[Drover Config]\nLogType=1\n");
  }

  std::vector<std::string> Environment() const {
    return {"DROVER_SIM=" + program.Scratch() + "/bus", "DROVER_SIM_REALTIME=1",
            "DROVER_SETTINGS=" + program.Scratch() + "/log.ini"};
  }

  // True once the write phase has begun: the first write requests went through, so the first
  // bytes of the new image are in the flash, and every further one is held.
  bool HeldInsideWrite() {
    std::vector<std::uint8_t> head;
    const bool writing = bus->ReadMemory(0, sim::Memory::Flash, 0, 8, head) && head == Slice(newImage, 0, 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return writing;
  }

  ProgramCopy program;
  std::shared_ptr<sim::SimBus> bus;
  const std::vector<std::uint8_t> oldImage = Firmware("FFU_0B05_1996.rfw");
  const std::vector<std::uint8_t> newImage = Firmware("FFU_7330.rfw");
  const std::string imagePath = std::string(DROVER_FIRMWARE_DIR) + "/FFU_7330.rfw";
};

// One signal lets the run stop at its next check, record its failure and say what it left
// behind; a second one ends the process at once. Either way the image is never tagged over a
// partial write, and the next run writes the device.
TEST_F(SignalStop, SignalsInsideATransfer) {
  ASSERT_NE(Slice(oldImage, 0, 8), Slice(newImage, 0, 8));
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent in turn, a moment apart
    int exitCode;
    std::vector<std::string> errContains;
    bool recorded;  // the stopped run writes "fail" to Result.txt and its log line
  };
  const Case cases[] = {
      {"SIGINT: stops at the next check",
       {SIGINT},
       1,
       {"drover: SIGINT: stopping at the next check",
        "drover: the run was stopped by SIGINT during \"Download\": the memory is partly written and was never "
        "tagged; write protection is lifted; the chip stays in update mode"},
       true},
      {"a second SIGTERM: ends at once", {SIGTERM, SIGTERM}, 128 + SIGTERM,
       {"drover: second signal (SIGTERM): ending at once"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old code again, and a write that reaches its write phase and is held there: a few
    // write requests go through, then every further one is held for the full time-out.
    ASSERT_TRUE(bus->WriteMemory(0, sim::Memory::Flash, 0, oldImage));
    ASSERT_TRUE(bus->Unplug(0));
    ASSERT_TRUE(bus->Plug(0));
    sim::Faults faults;
    faults.timeout.push_back({sim::FaultTarget::Vendor, kSpiWriteRequest, 8, 0});
    ASSERT_TRUE(bus->SetFaults(0, faults));
    std::remove((program.Scratch() + "/burn_result.txt").c_str());

    const pid_t pid = StartProcess(program.Exe(), {"-f", "-write", imagePath}, Environment(), program.Scratch(),
                                   program.Scratch());
    ASSERT_GT(pid, 0);
    bool held = false;
    for (int i = 0; i < 300 && !held; ++i) held = HeldInsideWrite();
    ASSERT_TRUE(held) << "the write phase never began";
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_EQ(::kill(pid, c.signals[i]), 0);
    }
    const ProcessResult r = WaitProcess(pid, program.Scratch());

    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    for (const std::string& text : c.errContains) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    if (c.recorded) {
      EXPECT_NE(r.out.find("Write fw fail!\r\n"), std::string::npos) << r.out;
      const std::string result = program.Result();
      ASSERT_GE(result.size(), 4u);
      EXPECT_EQ(result.substr(result.size() - 4), "fail") << result;
      const std::string log = ReadAll(program.Scratch() + "/burn_result.txt");
      EXPECT_NE(log.find("Fail,"), std::string::npos) << log;
    }

    // No valid tag over the partial image, and the partial image is not the whole one.
    sim::DeviceInfo info;
    ASSERT_TRUE(bus->GetInfo(0, info));
    EXPECT_EQ(info.tag[0], 0xFF);
    EXPECT_EQ(info.tag[1], 0xFF);
    EXPECT_FALSE(info.runningCode);
    std::vector<std::uint8_t> flash;
    ASSERT_TRUE(bus->ReadMemory(0, sim::Memory::Flash, 0, 0x10000, flash));
    EXPECT_NE(Slice(flash, 0, 0xEFFE), Slice(newImage, 0, 0xEFFE));

    // The device is left in a state the next run writes.
    ASSERT_TRUE(bus->SetFaults(0, sim::Faults{}));
    const ProcessResult again = RunProcess(program.Exe(), {"-f", "-write", imagePath}, Environment(),
                                           program.Scratch(), program.Scratch());
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(program.Result().substr(program.Result().size() - 4), "pass");
    ASSERT_TRUE(bus->ReadMemory(0, sim::Memory::Flash, 0, 0x10000, flash));
    EXPECT_EQ(Slice(flash, 0, 0xEFFE), Slice(newImage, 0, 0xEFFE));
    ASSERT_TRUE(bus->GetInfo(0, info));
    EXPECT_EQ(info.tag[0], newImage[0xEFFE]);
    EXPECT_EQ(info.tag[1], newImage[0xEFFF]);
  }
}

}  // namespace
}  // namespace drover
