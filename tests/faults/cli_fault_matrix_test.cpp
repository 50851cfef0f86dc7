// The fault matrix through the command-line program in this process, on the simulated bus and
// the virtual clock: a clean run of each flow counts its transfers T, then one run per fault
// at transfer k (the device leaves after k; k alone stalls or times out; every transfer from k
// on stalls or times out; k stalls and the device then reports success). After each run the
// device is power-cycled and checked, then the same command runs again without faults.
//
// Invariants: a pass leaves the memory and the running version of the clean run; a failure ends
// with an identifier of the status table, never the allow-list's refusal; a chip that boots the
// new version holds the whole image; the run after the fault passes (an OTP part may instead
// report that it is full, with an identifier of the OTP tables).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/drover_app.h"
#include "base/clock.h"
#include "base/operator_note.h"
#include "base/status.h"
#include "base/trace.h"
#include "sim/sim_bus.h"
#include "tests/app/cli_harness.h"
#include "tests/support/block_builder.h"
#include "transport/kes_device.h"
#include "transport/transport_service.h"

namespace drover {
namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

// A 64 KiB EEPROM image of chip code 21 with its block (of the given kind) at 0.
Bytes EepromImage(std::uint8_t kind) {
  Bytes image(0x10000, 0xFF);
  for (std::size_t i = 0x100; i < 0x4000; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const Bytes block = Block(kind, 21, {{6, 47, 0x30, 0x73, 0x60, 0x10}, {3, 8, 0x01}, {8, 4, 0x05, 0x0B, 0x96, 0x19, 0x00, 0x01}});
  std::copy(block.begin(), block.end(), image.begin());
  const std::uint8_t version[8] = {0x12, 0x41, 0x24, 0x05, 0x01, 0x09, 0x00, kind};
  std::copy(std::begin(version), std::end(version), image.begin() + 0x11B);
  return image;
}

// An OTP image: the configuration block of a flash image at its start with the OTP kind, then
// some of its code.
Bytes OtpImage(const Bytes& flashImage) {
  Bytes otp(0x10000, 0xFF);
  std::copy(flashImage.begin() + 0xF000, flashImage.begin() + 0x10000, otp.begin());
  std::copy(flashImage.begin(), flashImage.begin() + 0x3000, otp.begin() + 0x1000);
  otp[0] = 0x60;
  return otp;
}

enum class Kind { Leave, StallOnce, TimeoutOnce, StallFrom, TimeoutFrom, StallReportedOk };
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Leave: return "leaves after";
    case Kind::StallOnce: return "stalls once at";
    case Kind::TimeoutOnce: return "times out once at";
    case Kind::StallFrom: return "stalls from";
    case Kind::TimeoutFrom: return "times out from";
    case Kind::StallReportedOk: return "stalls, status 0, at";
  }
  return "";
}

sim::Faults FaultAt(Kind kind, std::uint32_t k) {
  sim::Faults f;
  const sim::FaultRule once{sim::FaultTarget::Any, 0, k - 1, 1};
  const sim::FaultRule from{sim::FaultTarget::Any, 0, k - 1, 0};
  switch (kind) {
    case Kind::Leave: f.leaveAfter = k; break;
    case Kind::StallOnce: f.stall.push_back(once); break;
    case Kind::TimeoutOnce: f.timeout.push_back(once); break;
    case Kind::StallFrom: f.stall.push_back(from); break;
    case Kind::TimeoutFrom: f.timeout.push_back(from); break;
    case Kind::StallReportedOk:
      f.stall.push_back(once);
      f.statusAfterFailure = 0;
      break;
  }
  return f;
}

struct FlowCase {
  const char* name;
  sim::DeviceOptions device;
  sim::Memory memory;
  Bytes file;
  const char* action;  // "-write" or "-verify"
  bool mayPass;        // false: a verify of another file, which never passes
  // Points per kind (see Points). The EEPROM flows move 64 KiB in tens of thousands of small
  // transfers, so they take fewer points and the three kinds that differ most.
  std::uint32_t dense = 60, near = 40, spread = 40;
  bool allKinds = true;
};

// The points k of a flow of T transfers: every k up to `dense`, every k within `near` of the
// end (the tag, the read-back and the reset), and `spread` more spaced evenly between.
std::vector<std::uint32_t> Points(std::uint32_t total, std::uint32_t dense, std::uint32_t near, std::uint32_t spread) {
  std::set<std::uint32_t> ks;
  for (std::uint32_t k = 1; k <= std::min(total, dense); ++k) ks.insert(k);
  for (std::uint32_t k = total > near ? total - near : 1; k <= total; ++k) ks.insert(k);
  for (std::uint32_t i = 1; i <= spread && total > dense; ++i) ks.insert(dense + (total - dense) * i / (spread + 1));
  return {ks.begin(), ks.end()};
}

std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

class CliFaultMatrix : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    std::string error;
    bus = sim::SimBus::Open(dir.File("bus"), true, &error);
    ASSERT_NE(bus, nullptr) << error;
    ASSERT_TRUE(::getcwd(oldCwd, sizeof oldCwd) != nullptr);
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    SetOperatorNoteSink([this](std::string_view t) { notes.emplace_back(t); });
  }
  void TearDown() override {
    SetOperatorNoteSink(nullptr);
    EXPECT_EQ(::chdir(oldCwd), 0);
    SetLastStatus(0);
  }

  int Run(const std::vector<std::string>& tail) {
    AppSeams seams = DefaultAppSeams();
    seams.chooseClock = [](bool) { return std::make_shared<VirtualClock>(); };
    std::shared_ptr<usb::IUsbBackend> backend = bus;
    seams.startTransport = [backend](std::uint32_t lib) { StartTransport(lib, backend); };
    const auto close = seams.closeDevice;
    seams.closeDevice = [this, close](AppContext& ctx) {
      statusAtEnd = GetLastStatus();
      close(ctx);
    };
    AppOptions options;
    options.programDirectory = dir.Path();
    CDroverApp app(seams, options);
    std::vector<std::string> args = tail;
    args.insert(args.begin(), dir.File("drover"));
    testing::internal::CaptureStdout();
    const int code = app.Run(args);
    out = testing::internal::GetCapturedStdout();
    return code;
  }

  // Power off and on: the chip boots whatever its memory holds.
  void PowerCycle() {
    ASSERT_TRUE(bus->SetFaults(dev, {}));
    bus->Unplug(dev);
    ASSERT_TRUE(bus->Plug(dev));
  }
  Bytes Memory(sim::Memory which) {
    Bytes m;
    EXPECT_TRUE(bus->ReadMemory(dev, which, 0, bus->MemorySize(dev, which), m));
    return m;
  }
  sim::DeviceInfo Info() {
    sim::DeviceInfo i;
    EXPECT_TRUE(bus->GetInfo(dev, i));
    return i;
  }

  TempDir dir;
  std::shared_ptr<sim::SimBus> bus;
  char oldCwd[4096] = {};
  std::string out;
  std::uint32_t statusAtEnd = 0;
  std::vector<std::string> notes;
  int dev = -1;
};

std::vector<FlowCase> Flows() {
  const Bytes fw = Firmware("FFU_7330.rfw");
  Bytes other = fw;
  other[0x2000] ^= 0x5A;  // a file that differs from the chip's image in one code byte
  auto device = [](sim::MemoryKind memory, Bytes image) {
    sim::DeviceOptions o;
    o.ic = "VQ7330";
    o.memory = memory;
    o.image = std::move(image);
    return o;
  };
  return {
      {"SPI on a blank chip", device(sim::MemoryKind::Spi, {}), sim::Memory::Flash, fw, "-write", true},
      {"SPI over running code", device(sim::MemoryKind::Spi, fw), sim::Memory::Flash, fw, "-write", true},
      {"EEPROM16", device(sim::MemoryKind::Eeprom16, {}), sim::Memory::Eeprom, EepromImage(0x12), "-write", true, 8, 8, 4, false},
      {"EEPROM8", device(sim::MemoryKind::Eeprom8, {}), sim::Memory::Eeprom, EepromImage(0x11), "-write", true, 8, 8, 4, false},
      {"OTP on a blank part", device(sim::MemoryKind::Otp, {}), sim::Memory::Otp, OtpImage(fw), "-write", true},
      {"verify of another file", device(sim::MemoryKind::Spi, fw), sim::Memory::Flash, other, "-verify", false},
  };
}

TEST_P(CliFaultMatrix, EveryFaultOfTheFlowEndsSafelyAndRecovers) {
  const FlowCase flow = Flows()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(flow.name);
  std::string error;
  dev = bus->AddDevice(flow.device, &error);
  ASSERT_GE(dev, 0) << error;
  const std::string file = dir.File("image.rfw");
  WriteAll(file, std::string(flow.file.begin(), flow.file.end()));
  const std::vector<std::string> args{"-f", flow.action, file};
  const bool otp = flow.memory == sim::Memory::Otp;
  const Bytes initial = Memory(flow.memory);

  // The clean run: its transfer count and the state every pass must reach.
  const std::uint64_t before = Info().transfers;
  const int cleanCode = Run(args);
  const std::uint32_t total = static_cast<std::uint32_t>(Info().transfers - before);
  PowerCycle();
  const Bytes clean = Memory(flow.memory);
  const sim::DeviceInfo cleanInfo = Info();
  ASSERT_EQ(cleanCode, flow.mayPass ? 0 : 1) << out;
  if (flow.mayPass && !otp) {
    ASSERT_TRUE(cleanInfo.runningCode);
  }

  const std::vector<std::uint32_t> ks = Points(total, EnvNumber("DROVER_FAULTS_DENSE", flow.dense),
                                               EnvNumber("DROVER_FAULTS_NEAR", flow.near), EnvNumber("DROVER_FAULTS_SPREAD", flow.spread));
  std::vector<Kind> kinds{Kind::Leave, Kind::StallOnce, Kind::TimeoutFrom};
  if (flow.allKinds) kinds = {Kind::Leave, Kind::StallOnce, Kind::TimeoutOnce, Kind::StallFrom, Kind::TimeoutFrom, Kind::StallReportedOk};
  // "Not Enough VD Block", "Code Exceed Max Length!", "Not Find VDBlock!"
  const std::set<std::uint32_t> otpFull{41916, 41917, 41924};
  std::uint32_t runs = 0, passes = 0, recovered = 0;
  // One run under the faults, its checks, and the run after them.
  auto one = [&](const sim::Faults& faults, bool mustFail) {
    ASSERT_TRUE(bus->WriteMemory(dev, flow.memory, 0, initial));
    PowerCycle();
    ASSERT_TRUE(bus->SetFaults(dev, faults));
    notes.clear();
    const int code = Run(args);
    ++runs;
    PowerCycle();
    const Bytes after = Memory(flow.memory);
    const sim::DeviceInfo info = Info();
    if (code == 0) {
      ++passes;
      EXPECT_TRUE(flow.mayPass) << "a verify of another file passed";
      EXPECT_FALSE(mustFail) << "passed on a device that cannot hold the image";
      if (!otp) {
        EXPECT_TRUE(after == clean) << "a pass left another image";
      }
      EXPECT_EQ(info.runningCode, cleanInfo.runningCode);
      EXPECT_EQ(info.versionText, cleanInfo.versionText);
    } else {
      EXPECT_NE(statusAtEnd, 41714u) << out;  // "The Vid/Pid does not Match!"
      if (statusAtEnd != 0) {
        EXPECT_FALSE(StatusText(statusAtEnd).empty()) << statusAtEnd;
      }
    }
    // The chip never boots the new version over an image that differs from the file.
    if (!otp && flow.mayPass && info.runningCode && info.versionText == cleanInfo.versionText && after != initial) {
      EXPECT_TRUE(after == clean) << "the chip boots a half-written image; run ended " << code << " with "
                                  << statusAtEnd << ", tag " << int(info.tag[0]) << " " << int(info.tag[1]) << "\n"
                                  << out;
    }

    // The fault is gone and the device back: the same command again.
    const int again = Run(args);
    if (again == 0 || !flow.mayPass) {
      recovered += again == 0 ? 1 : 0;
      EXPECT_EQ(again, flow.mayPass ? 0 : 1);
    } else {
      EXPECT_TRUE(otp && otpFull.count(statusAtEnd) == 1) << "no recovery: status " << statusAtEnd << "\n" << out;
    }
    if (again == 0 && !otp) {
      PowerCycle();
      EXPECT_TRUE(Memory(flow.memory) == clean);
    }
  };

  for (const Kind kind : kinds) {
    for (const std::uint32_t k : ks) {
      SCOPED_TRACE(std::string("the device ") + KindName(kind) + " transfer " + std::to_string(k) + " of " +
                   std::to_string(total));
      one(FaultAt(kind, k), false);
      if (HasFailure()) return;
    }
  }

  // Misbehaving flash: an erase that never completes; a code byte whose cell never programs
  // although every write is acknowledged (only the read-back can tell).
  if (flow.memory == sim::Memory::Flash && flow.mayPass) {
    sim::Faults never;
    never.eraseNeverCompletes = true;
    {
      SCOPED_TRACE("an erase that never completes");
      one(never, true);
    }
    const auto stuck = std::find_if(flow.file.begin() + 0x1000, flow.file.end(), [](std::uint8_t b) { return b != 0xFF; });
    ASSERT_NE(stuck, flow.file.end());
    sim::Faults worn;
    worn.flashStuck = {static_cast<std::uint32_t>(stuck - flow.file.begin())};
    {
      SCOPED_TRACE("a flash cell that never programs");
      one(worn, true);
    }
  }
  std::printf("[ faults ] %s: T = %u, %zu points, %u runs, %u passed under the fault, %u recovered by the next run\n",
              flow.name, total, ks.size(), runs, passes, recovered);
}

INSTANTIATE_TEST_SUITE_P(Flows, CliFaultMatrix, ::testing::Range(0, static_cast<int>(Flows().size())),
                         [](const ::testing::TestParamInfo<int>& p) {
                           std::string n = Flows()[static_cast<std::size_t>(p.param)].name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace drover
