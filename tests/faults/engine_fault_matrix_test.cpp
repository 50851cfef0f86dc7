// The fault matrix through the dialog's download operation, DEV_Download, for the flows the
// command line does not take (NOR flash, the simulated-OTP path of a boot-status chip) and the
// SPI update over running code, in this process on the virtual clock. Per fault at transfer k
// the download runs once; the device is power-cycled and checked; then it is retried twice
// from what the fault left: in the same process (the dialog's next Start: a new device-flow
// object on the transport as it was, the device closed and opened again) and after the
// transport's state is dropped (stopped and started again, as a new process starts).
//
// Invariants: a pass leaves the memory and running version of the clean run; a failure ends
// with an identifier the flow's steps give; the chip never starts code the download changed
// unless it is the whole image; both retries pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/devflow_factory.h"
#include "fault_matrix.h"
#include "tests/engine/download_fixture.h"
#include "transport/transport_service.h"

namespace drover {
namespace {

using namespace engine_test;
using faults::AllKinds;
using faults::Device;
using faults::FirstWrittenByte;
using faults::FailedBeforeTheTag;
using faults::FaultAt;
using faults::Kind;
using faults::KindName;
using faults::Points;
using faults::Stride;
using faults::StopAtFirstViolation;
using faults::Tally;

struct EngineFlow {
  const char* name;
  sim::DeviceOptions device;
  std::uint32_t memoryType;
  Bytes image;
  std::set<std::uint32_t> ids;  // failure identifiers of the flow's steps
};

// Opening, update mode and the restart: a device gone or silent; the flash update's steps.
const std::set<std::uint32_t> kFlashIds{kIdDetectFail,     kIdResetFail,     kIdDisableWpFail, kIdEraseFlashFail,
                                        kIdCheckEmptyFail, kIdUpdateFlashFail, kIdReadFlashFail, kIdCompareFail,
                                        kIdWriteTagFail,   kIdEnableWpFail,  kIdNotCacheMode};

std::vector<EngineFlow> EngineFlows() {
  Bytes running = BuiltInImage(kImage4C15);
  running.resize(0x10000);
  return {
      {"NOR", Device("VQ7310", sim::MemoryKind::Nor), kMemoryNorFlash,
       FlashImage(0xAE00, Block(0x55, 17, {VidPidItem(0x0BDA, 0x7310)}), {0x55, 0xAA}, 14), kFlashIds},
      {"NOR over old code",
       Device("VQ7310", sim::MemoryKind::Nor, FlashImage(0xAE00, Block(0x55, 17, {VidPidItem(0x0BDA, 0x7310)}), {0x55, 0xAA}, 3)),
       kMemoryNorFlash, FlashImage(0xAE00, Block(0x55, 17, {VidPidItem(0x0BDA, 0x7310)}), {0x55, 0xAA}, 14), kFlashIds},
      {"simulated OTP path", Device("VQ7330", sim::MemoryKind::Spi), kMemorySpiFlash, SimulatedOtpImage(), kFlashIds},
      {"SPI over running code", Device("VQ7330", sim::MemoryKind::Spi, running), kMemorySpiFlash,
       BuiltInImage(kImage7330), kFlashIds},
  };
}

class EngineFaultMatrix : public DownloadTest, public ::testing::WithParamInterface<int> {
 protected:
  // The device back from a power cycle, its memory as given.
  void Restore(int n, sim::Memory memory, const Bytes& contents) {
    ASSERT_TRUE(bus->SetFaults(n, {}));
    ASSERT_TRUE(bus->WriteMemory(n, memory, 0, contents));
    PowerCycle(n);
  }
  void PowerCycle(int n) {
    ASSERT_TRUE(bus->SetFaults(n, {}));
    bus->Unplug(n);
    ASSERT_TRUE(bus->Plug(n));
  }
  // What the dialog does on Start: a new device-flow object, the device opened and read, the
  // image loaded and parsed, the download. Answers -1 when the device could not be opened.
  int Download(int n, const EngineFlow& f) {
    if (flow) flow->DEV_CloseDevice();
    flow = CreateDevFlow(ctx, f.memoryType, kBusUsb);
    ctx.uMemoryType = f.memoryType;
    if (flow->MP_OpenDevice(n) != 1) return -1;
    std::uint8_t b0 = 0, b1 = 0;
    if (!flow->MP_ReadChipId(b0, b1, 0)) return -1;
    if (!SearchIcTypeByRegisters(ctx.pIcType, 0, b0 & 0xF0, b1 & 0xF0)) return -1;
    flow->MP_GetDeviceInfo();
    posts.posts.clear();
    SetLastStatus(0);
    flow->m_pFileData = f.image;
    if (flow->DEV_ParseImage(flow->m_pFileData) != 1) return -1;
    flow->m_dwCmdFlags = 0x40;
    return flow->DEV_Download();
  }
  Bytes Memory(int n) { return Flash(n, 0, bus->MemorySize(n, sim::Memory::Flash)); }
};

TEST_P(EngineFaultMatrix, EveryFaultEndsSafelyAndBothRetriesPass) {
  const EngineFlow f = EngineFlows()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(f.name);
  const int n = Add(f.device);
  const Bytes initial = Memory(n);

  // The clean run.
  const std::uint64_t before = Info(n).transfers;
  ASSERT_EQ(Download(n, f), 1) << ::testing::PrintToString(Errors());
  const std::uint32_t total = static_cast<std::uint32_t>(Info(n).transfers - before);
  std::vector<std::uint32_t> boundaries;
  {
    // The steps' places, from a second clean run.
    Restore(n, sim::Memory::Flash, initial);
    faults::StepRecorder steps(*bus, n, Info(n).transfers);
    ASSERT_EQ(Download(n, f), 1);
    boundaries = steps.steps;
  }
  PowerCycle(n);
  const Bytes clean = Memory(n);
  const sim::DeviceInfo cleanInfo = Info(n);
  ASSERT_TRUE(cleanInfo.runningCode);
  ASSERT_NE(clean, initial);

  const std::vector<std::uint32_t> ks = Points(total, boundaries, Stride{40, 2, 30});
  Tally tally;
  // One download under the faults, its checks and the two retries from what it left.
  auto one = [&](const sim::Faults& faults, bool mustFail) {
    const faults::RunChecks checks(tally);
    Restore(n, sim::Memory::Flash, initial);
    ASSERT_TRUE(bus->SetFaults(n, faults));
    const int result = Download(n, f);
    // An open that failed (-1) is what the dialog shows as "Detect Device Fail!".
    const std::uint32_t status = result == -1 ? kIdDetectFail : GetLastStatus();
    ++tally.runs;
    PowerCycle(n);
    const Bytes after = Memory(n);
    const sim::DeviceInfo info = Info(n);
    if (result == 1) {
      ++tally.passed;
      EXPECT_FALSE(mustFail) << "passed on a device that cannot hold the image";
      EXPECT_TRUE(after == clean) << "a pass left another image";
      EXPECT_EQ(info.versionText, cleanInfo.versionText);
      return;
    }
    ++tally.failed;
    ++tally.endings[status];
    EXPECT_EQ(f.ids.count(status), 1u) << "failed with " << status << " \"" << StatusText(status) << "\"";
    if (info.runningCode && after != initial) {
      EXPECT_TRUE(after == clean) << "the chip starts code the download left half-written; it ended with " << status;
    }
    if (FailedBeforeTheTag(status)) {
      EXPECT_FALSE(info.runningCode && info.versionText == cleanInfo.versionText)
          << "the new code starts after a failure before its tag (" << status << ")";
    }

    // The same process: the dialog's next Start on the transport as the fault left it.
    Restore(n, sim::Memory::Flash, after);
    const int same = Download(n, f);
    EXPECT_EQ(same, 1) << "the next Start in the same process failed with " << GetLastStatus();
    PowerCycle(n);
    EXPECT_TRUE(Memory(n) == clean);
    // A new process: the transport's state dropped and started again.
    Restore(n, sim::Memory::Flash, after);
    flow->DEV_CloseDevice();
    StopTransport();
    ASSERT_TRUE(StartTransport(0, bus->Backend()));
    const int fresh = Download(n, f);
    EXPECT_EQ(fresh, 1) << "a new process failed with " << GetLastStatus();
    PowerCycle(n);
    EXPECT_TRUE(Memory(n) == clean);
    tally.recovered += (same == 1 ? 1 : 0) + (fresh == 1 ? 1 : 0);
  };

  for (const Kind kind : AllKinds()) {
    for (const std::uint32_t k : ks) {
      SCOPED_TRACE(std::string("the device ") + KindName(kind) + " transfer " + std::to_string(k) + " of " +
                   std::to_string(total));
      one(FaultAt(kind, k), false);
      if (HasFailure() && StopAtFirstViolation()) return;
    }
  }
  // Misbehaving flash: an erase that never completes; a code byte whose cell never programs
  // although every write is acknowledged (only the read-back can tell).
  // An SPI flash stays busy for good; a NOR flash reports the erase done and keeps its bytes,
  // which only a NOR flash that held something can show.
  sim::Faults never;
  never.eraseNeverCompletes = true;
  {
    SCOPED_TRACE("an erase that never completes");
    const bool blank = std::all_of(initial.begin(), initial.end(), [](std::uint8_t b) { return b == 0xFF; });
    one(never, f.memoryType != kMemoryNorFlash || !blank);
  }
  const std::size_t stuck = FirstWrittenByte(clean, initial, 0x10);
  ASSERT_LT(stuck, clean.size());
  sim::Faults worn;
  worn.flashStuck = {static_cast<std::uint32_t>(stuck)};
  {
    SCOPED_TRACE("a flash cell that never programs");
    one(worn, true);
  }
  tally.Print(std::string(f.name) + " through DEV_Download", total, ks.size());
}

INSTANTIATE_TEST_SUITE_P(Flows, EngineFaultMatrix, ::testing::Range(0, static_cast<int>(EngineFlows().size())),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return faults::TestName(EngineFlows()[static_cast<std::size_t>(p.param)].name);
                         });

}  // namespace
}  // namespace drover
