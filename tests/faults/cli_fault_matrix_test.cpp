// The fault matrix through the command-line program in this process, on the simulated bus and
// the virtual clock: a clean run of each flow counts its transfers T and the transfer at which
// each step began, then one run per fault at transfer k (the device leaves after k; k alone
// stalls or times out; every transfer from k on stalls or times out; k stalls and the device
// then reports success), and the misbehaving devices (an erase that never completes, a cell
// that never programs, a status register busy for N reads, a block erase busy for N polls).
// After each run the device is power-cycled and checked, then the same command runs again
// without the fault in a new application object, which starts its transport afresh as a new
// process does (the same-process retry, the dialog's next Start, is the engine matrix's).
//
// Invariants: a pass leaves the memory, the dump or the running version of the clean run; a
// failure ends with an identifier the flow's steps give, never the allow-list's refusal; a
// chip that boots the new version holds the whole image; OTP tables stay consistent; a failed
// dump leaves no file; the run after the fault passes (an OTP part may instead report that it
// is full, with an identifier of the OTP tables and a line on standard error).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "base/operator_note.h"
#include "base/status.h"
#include "engine/update_rules.h"
#include "fault_matrix.h"
#include "otp/otp_layout.h"
#include "sim/sim_bus.h"
#include "tests/app/cli_harness.h"
#include "tests/support/cli_in_process.h"

namespace drover {
namespace {

using namespace testing_support;
using namespace faults;
using faults::StepRecorder;

enum class Action { Write, Verify, Erase, Dump };

// Failures any flow may end with before its own steps: no device, an open or mode switch that
// failed, a reset that lost the device.
const std::set<std::uint32_t> kOpenIds{kIdDetectFail, kIdResetFail};
// The flash update's steps (write protection, erase, blank check, write, read-back, compare,
// tag, restart and its cache-mode check).
const std::set<std::uint32_t> kFlashWriteIds{kIdDisableWpFail, kIdEraseFlashFail, kIdCheckEmptyFail, kIdUpdateFlashFail,
                                             kIdReadFlashFail, kIdCompareFail,    kIdWriteTagFail,   kIdEnableWpFail,
                                             kIdNotCacheMode};
const std::set<std::uint32_t> kEepromWriteIds{kIdDisableWpFail, kIdEnableWpFail,    kIdEraseEepromFail, kIdCheckEmptyFail,
                                              kIdUpdateEepromFail, kIdReadEepromFail, kIdCompareFail,    kIdWriteTagFail};
// The OTP block write and its tables, and the download around it.
const std::set<std::uint32_t> kOtpWriteIds{kIdWriteOtpFail,      kIdNotEnoughVdBlock, kIdCodeExceedMax, kIdOtpLocked,
                                           kIdErrorNumExceed,    kIdReduantFail,      kIdEccLowerThanErrors,
                                           kIdVdBlockNotFound,   kIdGetVdCodeFail,    kIdFailAddress,
                                           kIdWriteBlockFail,    kIdReadOtpFail,      kIdLastWriteAbnormal,
                                           kIdCompareFail,       kIdMallocFail};
// A verify reads the flash and compares; it stores 41709 for a difference.
const std::set<std::uint32_t> kVerifyIds{kIdReadFlashFail, kIdCompareFail};
const std::set<std::uint32_t> kEraseIds{kIdDisableWpFail, kIdEraseFlashFail, kIdEnableWpFail};
const std::set<std::uint32_t> kDumpIds{kIdReadFlashFail, kIdReadOtpFail, kIdOtpCodeNotExist, kIdMallocFail};
// "Not Enough VD Block", "Code Exceed Max Length!", "Not Find VDBlock!": an OTP part that is
// full for good, which no retry mends.
const std::set<std::uint32_t> kOtpFullIds{kIdNotEnoughVdBlock, kIdCodeExceedMax, kIdVdBlockNotFound};

std::set<std::uint32_t> Union(std::initializer_list<std::set<std::uint32_t>> sets) {
  std::set<std::uint32_t> all;
  for (const auto& s : sets) all.insert(s.begin(), s.end());
  return all;
}

struct FlowCase {
  const char* name;
  sim::DeviceOptions device;
  sim::Memory memory;
  Action action;
  Bytes file;            // the firmware file of -write and -verify
  bool mayPass = true;   // false: a verify of another file, which never passes
  Stride stride = {};
  std::vector<Kind> kinds = AllKinds();
  std::set<std::uint32_t> ids = {};  // failure identifiers of the flow's own steps
  std::optional<std::string> settings = {};
  // IC-type definitions put beside the program (with "Ini Type" 1 in the settings).
  std::vector<std::pair<std::string, std::string>> definitions = {};
  // Run after every power-on (strap registers a board sets).
  std::function<void(sim::SimBus&, int)> strap = {};
  // Commands run once before the clean run, whose result is the flow's starting memory.
  std::vector<std::vector<std::string>> before = {};
  bool misbehavingFlash = false;  // the flash faults of a misbehaving device apply
};

std::string BuiltInSettings() { return ReadAll(std::string(DROVER_SOURCE_DIR) + "/resources/settings.ini"); }

// The VQ7330 definition with chip code 30: the register-selected erase.
std::string ChipCode30Definition() {
  std::string text = ReadAll(std::string(DROVER_SOURCE_DIR) + "/resources/ic_types/VQ7330.INI");
  const std::size_t at = text.find("ChipInfo=21");
  if (at != std::string::npos) text.replace(at, 11, "ChipInfo=30");
  return text;
}

std::vector<FlowCase> Flows() {
  const Bytes fw = Firmware("FFU_7330.rfw");
  Bytes other = fw;
  other[0x2000] ^= 0x5A;  // a file that differs from the chip's image in one code byte
  Bytes fw30 = fw;
  fw30[0xF002] = static_cast<std::uint8_t>(30 << 3 | (fw30[0xF002] & 7));  // the block's chip code
  const sim::MemoryKind spi = sim::MemoryKind::Spi;
  const sim::MemoryKind otp = sim::MemoryKind::Otp;
  // A device that leaves or stops answering while its identity is read leaves no IC type to
  // check the image against: the write's chip check then refuses the file.
  const std::set<std::uint32_t> flashWrite = Union({kOpenIds, kFlashWriteIds, {kIdWrongFirmware}});
  const std::set<std::uint32_t> otpWrite = Union({kOpenIds, kOtpWriteIds, {kIdWrongFirmware}});
  // How densely each flow is cut. Flows of a couple of hundred transfers are cut at every k;
  // longer ones at every k up to `dense`, near every step's first transfer and at a spread
  // of points between. The EEPROM flows move 64 KiB in tens of thousands of small transfers
  // and a run costs a hundred times more: fewer points there. Flows that repeat another's
  // steps on other addresses take the three kinds that differ most.
  const Stride every{400, 0, 0};
  const Stride longFlow{40, 2, 30};
  const Stride eeprom{6, 1, 6};
  return {
      {"SPI on a blank chip", Device("VQ7330", spi), sim::Memory::Flash, Action::Write, fw, true, every, AllKinds(),
       flashWrite, {}, {}, {}, {}, true},
      {"SPI over running code", Device("VQ7330", spi, Firmware("FFU_0B05_1996.rfw")), sim::Memory::Flash, Action::Write,
       fw, true, every, AllKinds(), flashWrite, {}, {}, {}, {}, true},
      {"chip code 23 second bank", Device("VQ7322", spi), sim::Memory::Flash, Action::Write, Firmware("FFU_7322.rfw"), true,
       every, MainKinds(), flashWrite, {}, {}, {}, {}, true},
      {"chip code 26 bank above the image", Device("VQ7370", spi), sim::Memory::Flash, Action::Write,
       Firmware("FFU_7370.rfw"), true, every, MainKinds(), flashWrite, {}, {}, {}, {}, true},
      {"chip code 30 block erase at 0", Device("VQ7330", spi), sim::Memory::Flash, Action::Write, fw30, true, every,
       MainKinds(), flashWrite, BuiltInSettings() + "\r\nIni Type=1\r\n", {{"VQ7330.INI", ChipCode30Definition()}},
       [](sim::SimBus& bus, int n) { bus.WriteMemory(n, sim::Memory::Regs, kEraseSelectRegister, Bytes{0x80}); }, {},
       true},
      {"EEPROM16", Device("VQ7330", sim::MemoryKind::Eeprom16), sim::Memory::Eeprom, Action::Write, EepromImage(0x12), true,
       eeprom, MainKinds(), Union({kOpenIds, kEepromWriteIds, {kIdWrongFirmware}})},
      {"EEPROM8", Device("VQ7330", sim::MemoryKind::Eeprom8), sim::Memory::Eeprom, Action::Write, EepromImage(0x11), true,
       eeprom, MainKinds(), Union({kOpenIds, kEepromWriteIds, {kIdWrongFirmware}})},
      {"OTP on a blank part", Device("VQ7330", otp), sim::Memory::Otp, Action::Write, OtpImage(fw), true, longFlow,
       AllKinds(), otpWrite},
      {"OTP two-part download on a blank part", Device("VQ7330", otp), sim::Memory::Otp, Action::Write,
       TwoPartOtpImage(0x300, 1), true, longFlow, AllKinds(), otpWrite},
      {"OTP two-part download over old code", Device("VQ7330", otp), sim::Memory::Otp, Action::Write,
       TwoPartOtpImage(0x280, 2), true, longFlow, MainKinds(), otpWrite, {}, {}, {}, {{"-f", "-write", "{old}"}}},
      {"verify of another file", Device("VQ7330", spi, fw), sim::Memory::Flash, Action::Verify, other, false, longFlow,
       AllKinds(), Union({kOpenIds, kVerifyIds})},
      {"verify of the same file", Device("VQ7330", spi, fw), sim::Memory::Flash, Action::Verify, fw, true, longFlow,
       MainKinds(), Union({kOpenIds, kVerifyIds})},
      {"erase over running code", Device("VQ7330", spi, fw), sim::Memory::Flash, Action::Erase, {}, true, every,
       AllKinds(), Union({kOpenIds, kEraseIds}), {}, {}, {}, {}, true},
      {"SPI dump", Device("VQ7330", spi, fw), sim::Memory::Flash, Action::Dump, {}, true, longFlow, MainKinds(),
       Union({kOpenIds, kDumpIds})},
      {"OTP dump", Device("VQ7330", otp), sim::Memory::Otp, Action::Dump, {}, true, longFlow, MainKinds(),
       Union({kOpenIds, kDumpIds}), {}, {}, {}, {{"-f", "-write", "{old}"}}},
  };
}

// The OTP block table: entries in use follow one another from address 0 without overlap,
// inside the code area, with a flag the layout knows. Answers what is wrong (empty: nothing).
std::string OtpTableFault(const Bytes& otpMemory) {
  std::uint32_t end = 0;
  for (int i = 0; i < otp::kBlockEntries; ++i) {
    const auto* e = &otpMemory[otp::EntryAddress(i)];
    if (std::all_of(e, e + otp::kBlockEntrySize, [](std::uint8_t b) { return b == 0; })) continue;
    // An entry the redundancy retired whole: no block behind it.
    if (std::all_of(e, e + otp::kBlockEntrySize, [](std::uint8_t b) { return b == 0xFF; })) continue;
    const std::uint32_t start = (e[0] << 8) | e[1];
    const std::uint32_t length = (e[2] << 8) | e[3];
    if (e[4] != 0x55 && e[4] != 0xAA && e[4] != 0xFF) return "entry " + std::to_string(i) + " has flag " + std::to_string(e[4]);
    if (start != end) return "entry " + std::to_string(i) + " starts at " + std::to_string(start) + ", not " + std::to_string(end);
    end = start + length;
    if (end > otp::kCodeAreaEnd) return "entry " + std::to_string(i) + " ends beyond the code area";
  }
  return {};
}

class CliFaultMatrix : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_NE(cli.bus, nullptr);
    cli.captureStderr = true;
    SetOperatorNoteSink([this](std::string_view t) { notes.emplace_back(t); });
  }
  void TearDown() override { SetOperatorNoteSink(nullptr); }

  // Power off and on: the chip boots whatever its memory holds, the board straps its pins.
  void PowerCycle(int n) {
    ASSERT_TRUE(cli.bus->SetFaults(n, {}));
    cli.bus->Unplug(n);
    ASSERT_TRUE(cli.bus->Plug(n));
    if (flow.strap) flow.strap(*cli.bus, n);
  }
  Bytes Memory(int n) {
    Bytes m;
    EXPECT_TRUE(cli.bus->ReadMemory(n, flow.memory, 0, cli.bus->MemorySize(n, flow.memory), m));
    return m;
  }
  sim::DeviceInfo Info(int n) {
    sim::DeviceInfo i;
    EXPECT_TRUE(cli.bus->GetInfo(n, i));
    return i;
  }
  bool Passed() const {
    const std::size_t at = cli.out.find(" pass!");
    return at != std::string::npos;
  }
  int Run() {
    std::remove(dumpPath.c_str());
    return cli.Run(args, flow.settings);
  }

  InProcessCommandLine cli;
  FlowCase flow;
  std::vector<std::string> args;
  std::string dumpPath;
  std::vector<std::string> notes;
};

TEST_P(CliFaultMatrix, EveryFaultOfTheFlowEndsSafelyAndRecovers) {
  flow = Flows()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(flow.name);
  std::string error;
  const int dev = cli.bus->AddDevice(flow.device, &error);
  ASSERT_GE(dev, 0) << error;
  if (flow.strap) flow.strap(*cli.bus, dev);
  for (const auto& [name, text] : flow.definitions) WriteAll(cli.File(name), text);
  const std::string file = cli.File("image.rfw");
  dumpPath = cli.File("dump.bin");
  const bool otp = flow.memory == sim::Memory::Otp;

  // The starting memory: as the device came, or after the flow's preparation.
  if (!flow.before.empty()) {
    WriteAll(cli.File("old.rfw"), [&] {
      const Bytes old = otp ? TwoPartOtpImage(0x200, 9) : Firmware("FFU_0B05_1996.rfw");
      return std::string(old.begin(), old.end());
    }());
    for (std::vector<std::string> command : flow.before) {
      for (std::string& a : command)
        if (a == "{old}") a = cli.File("old.rfw");
      ASSERT_EQ(cli.Run(command, flow.settings), 0) << cli.out;
    }
    PowerCycle(dev);
  }
  switch (flow.action) {
    case Action::Write: args = {"-f", "-write", file}; break;
    case Action::Verify: args = {"-f", "-verify", file}; break;
    case Action::Erase: args = {"-f", "-erase"}; break;
    case Action::Dump: args = {"-f", otp ? "-dumpotp" : "-dumpspi", dumpPath}; break;
  }
  if (!flow.file.empty()) WriteAll(file, std::string(flow.file.begin(), flow.file.end()));
  const Bytes initial = Memory(dev);

  // The clean run: its transfer count, its step boundaries and the state every pass reaches.
  const std::uint64_t before = Info(dev).transfers;
  int cleanCode = -1;
  std::vector<std::uint32_t> boundaries;
  {
    StepRecorder steps(*cli.bus, dev, before);
    cleanCode = Run();
    boundaries = steps.steps;
  }
  const std::uint32_t total = static_cast<std::uint32_t>(Info(dev).transfers - before);
  ASSERT_EQ(Passed(), flow.mayPass) << cli.out;
  ASSERT_EQ(cleanCode == 0, flow.mayPass && (flow.action == Action::Write || flow.action == Action::Verify ||
                                             (flow.action == Action::Dump && !otp)))
      << cli.out;
  const std::string cleanDump = ReadAll(dumpPath);
  if (flow.action == Action::Dump) {
    ASSERT_FALSE(cleanDump.empty());
  }
  PowerCycle(dev);
  const Bytes clean = Memory(dev);
  const sim::DeviceInfo cleanInfo = Info(dev);
  if (flow.action == Action::Write && !otp) {
    ASSERT_TRUE(cleanInfo.runningCode);
    ASSERT_NE(clean, initial);
  }
  if (flow.action == Action::Erase) {
    ASSERT_TRUE(std::all_of(clean.begin(), clean.end(), [](std::uint8_t b) { return b == 0xFF; }));
  }

  const std::vector<std::uint32_t> ks = Points(total, boundaries, flow.stride);
  Tally tally;

  // One run on device n under the faults, its checks, and the run after them (on the main
  // device, which then holds what device n was left with).
  auto one = [&](int n, const sim::Faults& faults, bool mustFail) {
    const RunChecks checks(tally);
    ASSERT_TRUE(cli.bus->WriteMemory(n, flow.memory, 0, initial));
    PowerCycle(n);
    ASSERT_TRUE(cli.bus->SetFaults(n, faults));
    notes.clear();
    const int code = Run();
    const bool passed = Passed();
    ++tally.runs;
    PowerCycle(n);
    const Bytes after = Memory(n);
    const sim::DeviceInfo info = Info(n);
    if (passed) {
      ++tally.passed;
      EXPECT_TRUE(flow.mayPass) << "a verify of another file passed";
      EXPECT_FALSE(mustFail) << "passed on a device that cannot hold the image";
      if (!otp || flow.action == Action::Dump) {
        EXPECT_TRUE(after == clean) << "a pass left other contents";
      }
      if (flow.action == Action::Dump) {
        EXPECT_TRUE(ReadAll(dumpPath) == cleanDump) << "a dump that passed holds other bytes";
      }
      EXPECT_EQ(info.runningCode, cleanInfo.runningCode);
      EXPECT_EQ(info.versionText, cleanInfo.versionText);
    } else {
      ++tally.failed;
      ++tally.endings[cli.statusAtEnd];
      EXPECT_NE(code, 0);
      EXPECT_NE(cli.statusAtEnd, kIdVidPidMismatch) << cli.out;
      // The operator learns on standard error what failed, with its identifier.
      if (cli.statusAtEnd != 0) {
        EXPECT_NE(cli.err.find("(" + std::to_string(cli.statusAtEnd) + ")"), std::string::npos) << cli.err;
      }
      if (flow.mayPass) {
        EXPECT_EQ(flow.ids.count(cli.statusAtEnd), 1u) << "failed with " << cli.statusAtEnd << " \""
                                                       << StatusText(cli.statusAtEnd) << "\"\n"
                                                       << cli.out << "\n" << cli.err;
      }
      if (flow.action == Action::Dump) {
        EXPECT_FALSE(FileExists(dumpPath)) << "a failed dump left a file";
      }
      // A read or a verify changes nothing; an erase is whole or not done.
      if (flow.action == Action::Dump || flow.action == Action::Verify) {
        EXPECT_TRUE(after == initial);
      }
      if (flow.action == Action::Erase && info.runningCode) {
        EXPECT_TRUE(after == initial) << "the chip boots over a partly erased image";
      }
    }
    if (otp) {
      EXPECT_EQ(OtpTableFault(after), "");
    }
    // A flash write that failed before its tag step never leaves the new code to start.
    if (!otp && flow.action == Action::Write && !passed && FailedBeforeTheTag(cli.statusAtEnd)) {
      EXPECT_FALSE(info.runningCode && info.versionText == cleanInfo.versionText)
          << "the new code starts after a failure before its tag (" << cli.statusAtEnd << ")";
    }
    // The chip never boots code the flow changed unless it is the whole image of the file.
    if (!otp && flow.action == Action::Write && info.runningCode && after != initial) {
      EXPECT_TRUE(after == clean) << "the chip boots a half-written image; run ended " << code << " with "
                                  << cli.statusAtEnd << ", tag " << int(info.tag[0]) << " " << int(info.tag[1]) << "\n"
                                  << cli.out;
    }

    // A run that passed left the device as the clean run does: its retry would be a clean run.
    if (passed && (after == clean || otp) && n == dev) return;
    // The fault is gone, the device is back: the same command again, in a new application.
    if (n != dev) {
      ASSERT_TRUE(cli.bus->WriteMemory(dev, flow.memory, 0, after));
      cli.bus->Unplug(n);
      ASSERT_TRUE(cli.bus->Plug(dev));
      PowerCycle(dev);
    }
    const std::uint32_t firstStatus = cli.statusAtEnd;
    notes.clear();
    const int again = Run();
    if (Passed() == flow.mayPass) {
      tally.recovered += Passed() ? 1 : 0;
      EXPECT_EQ(again == 0, cleanCode == 0);
    } else if (otp && kOtpFullIds.count(cli.statusAtEnd) == 1) {
      // A part that is full for good says so on standard error.
      ++tally.reported;
      EXPECT_NE(cli.err.find("(" + std::to_string(cli.statusAtEnd) + ")"), std::string::npos)
          << "a full part is not explained on standard error: " << cli.err;
    } else {
      ADD_FAILURE() << "no recovery: the faulted run ended with " << firstStatus << ", the retry with "
                    << cli.statusAtEnd << "\n" << cli.out;
    }
    if (Passed() && !otp) {
      PowerCycle(dev);
      EXPECT_TRUE(Memory(dev) == clean);
    }
  };

  for (const Kind kind : flow.kinds) {
    for (const std::uint32_t k : ks) {
      SCOPED_TRACE(std::string("the device ") + KindName(kind) + " transfer " + std::to_string(k) + " of " +
                   std::to_string(total));
      one(dev, FaultAt(kind, k), false);
      if (HasFailure() && StopAtFirstViolation()) return;
    }
  }

  if (flow.misbehavingFlash) {
    // An erase that never completes: the flash stays busy and unchanged.
    sim::Faults never;
    never.eraseNeverCompletes = true;
    {
      SCOPED_TRACE("an erase that never completes");
      one(dev, never, true);
    }
    if (flow.action == Action::Write) {
      // A code byte whose cell never programs although every write is acknowledged (only the
      // read-back can tell). Where the flow put the code: the first code byte it wrote.
      const std::size_t stuck = FirstWrittenByte(clean, initial, 0x1000);
      ASSERT_LT(stuck, clean.size());
      sim::Faults worn;
      worn.flashStuck = {static_cast<std::uint32_t>(stuck)};
      SCOPED_TRACE("a flash cell that never programs");
      one(dev, worn, true);
    }
    // Devices that are slow rather than broken: the status register shows write-in-progress
    // for N reads after every program or erase (the host polls 20 times), and a block erase
    // answers "not done" for N polls (the host polls 20 times). Each is a device of its own.
    struct Slow {
      const char* what;
      std::uint32_t srBusyReads, eraseBusyPolls;
    };
    for (const Slow& s : {Slow{"status register busy for 5 reads", 5, 0}, Slow{"status register busy for 19 reads", 19, 0},
                          Slow{"status register busy for 20 reads", 20, 0}, Slow{"status register busy for 21 reads", 21, 0},
                          Slow{"status register busy for 200 reads", 200, 0},
                          Slow{"block erase busy for 19 polls", 1, 19}, Slow{"block erase busy for 20 polls", 1, 20},
                          Slow{"block erase busy for 21 polls", 1, 21}}) {
      SCOPED_TRACE(s.what);
      sim::DeviceOptions o = flow.device;
      o.srBusyReads = s.srBusyReads;
      o.eraseBusyPolls = s.eraseBusyPolls;
      const int slow = cli.bus->AddDevice(o, &error);
      ASSERT_GE(slow, 0) << error;
      cli.bus->Unplug(dev);
      one(slow, {}, false);  // leaves the slow device unplugged and the main one back
      if (HasFailure() && StopAtFirstViolation()) return;
    }
  }
  tally.Print(flow.name, total, ks.size());
}

INSTANTIATE_TEST_SUITE_P(Flows, CliFaultMatrix, ::testing::Range(0, static_cast<int>(Flows().size())),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return faults::TestName(Flows()[static_cast<std::size_t>(p.param)].name);
                         });

}  // namespace
}  // namespace drover
