// Production-line use of the real program on a simulated bus: "drover list", runs pinned by
// DROVER_PORT, the per-port job lock, and "drover station" with its JSON Lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/drover_app.h"
#include "app/station_json.h"
#include "app/station_sha256.h"
#include "sim/sim_bus.h"
#include "tests/app/cli_harness.h"
#include "transport/port_lock.h"

namespace drover {
namespace {

using namespace testing_support;

sim::DeviceOptions Device(std::vector<std::uint8_t> image = {}, std::uint16_t pid = 0x1996) {
  sim::DeviceOptions o;
  o.ic = "VQ7330";
  o.vid = 0x0B05;
  o.pid = pid;
  o.image = std::move(image);
  return o;
}

// A program copy and a simulated bus with the given devices on ports 1-1, 1-2, ...
class StationTest : public ::testing::Test {
 protected:
  void Make(const std::vector<sim::DeviceOptions>& devices) {
    bus = sim::SimBus::Open(m_busDir.Path(), true);
    ASSERT_TRUE(bus);
    for (const sim::DeviceOptions& d : devices) ASSERT_GE(bus->AddDevice(d), 0);
    // The test itself plays "another job" on the bus's locks.
    SetPortLockDirectory(m_busDir.Path());
  }
  void TearDown() override { SetPortLockDirectory(""); }

  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("DROVER_SIM=" + m_busDir.Path());
    return more;
  }
  ProcessResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    return RunProcess(program.Exe(), args, Env(std::move(env)), program.Scratch(), program.Scratch());
  }
  sim::DeviceInfo Info(int n) {
    sim::DeviceInfo info;
    EXPECT_TRUE(bus->GetInfo(n, info));
    return info;
  }
  std::vector<std::uint8_t> Flash(int n, std::uint32_t length = 0x10000) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(bus->ReadMemory(n, sim::Memory::Flash, 0, length, out));
    return out;
  }
  std::vector<std::uint8_t> Regs(int n) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(bus->ReadMemory(n, sim::Memory::Regs, 0, bus->MemorySize(n, sim::Memory::Regs), out));
    return out;
  }

  ProgramCopy program;
  TempDir m_busDir;
  std::shared_ptr<sim::SimBus> bus;
  const std::string image = std::string(DROVER_FIRMWARE_DIR) + "/FFU_7330.rfw";
  const std::vector<std::uint8_t> fw = Firmware("FFU_7330.rfw");
};

std::vector<JsonValue> JsonLines(const std::string& text) {
  std::vector<JsonValue> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    std::optional<JsonValue> v = ParseJson(line);
    EXPECT_TRUE(v && v->kind == JsonValue::Kind::Object) << "not a JSON object: " << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<JsonValue> Records(const std::vector<JsonValue>& lines, const std::string& event) {
  std::vector<JsonValue> out;
  for (const JsonValue& v : lines)
    if (v.Str("event") == event) out.push_back(v);
  return out;
}

TEST_F(StationTest, ListShowsEveryDeviceAndChangesNothing) {
  sim::DeviceOptions other = Device({}, 0x1234);  // not on the allow-list
  Make({Device(fw), Device(), other});
  // 1-2 is held by a job: the survey must not open it.
  CPortLock held;
  ASSERT_TRUE(held.Acquire("1-2", true, 0));
  std::vector<std::vector<std::uint8_t>> flashBefore, regsBefore;
  std::vector<std::uint64_t> transfersBefore;
  for (int n = 0; n < 3; ++n) {
    flashBefore.push_back(Flash(n, 0x80000));
    regsBefore.push_back(Regs(n));
    transfersBefore.push_back(Info(n).transfers);
  }

  const ProcessResult json = Run({"list", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::optional<JsonValue> doc = ParseJson(json.out);
  ASSERT_TRUE(doc && doc->kind == JsonValue::Kind::Array) << json.out;
  ASSERT_EQ(doc->items.size(), 3u);
  struct Expect {
    const char* port;
    const char* pid;
    bool allowed;
    bool busy;
    bool read;
  };
  const Expect expect[] = {{"1-1", "0x1996", true, false, true},
                           {"1-2", "0x1996", true, true, false},
                           {"1-3", "0x1234", false, false, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    const JsonValue& d = doc->items[i];
    SCOPED_TRACE(expect[i].port);
    for (const char* field : {"port", "vid", "pid", "rev", "identity", "serial", "manufacturer", "allowed", "busy",
                              "holder_pid", "read", "chip_id", "ic_type", "boot_mode", "running_code",
                              "firmware_version", "memory_type"})
      EXPECT_TRUE(d.Has(field)) << field;
    EXPECT_EQ(d.Str("port"), expect[i].port);
    EXPECT_EQ(d.Str("vid"), "0x0B05");
    EXPECT_EQ(d.Str("pid"), expect[i].pid);
    EXPECT_EQ(d.Str("rev"), "0x0100");
    EXPECT_EQ(d.Flag("allowed"), expect[i].allowed);
    EXPECT_EQ(d.Flag("busy"), expect[i].busy);
    EXPECT_EQ(d.Flag("read"), expect[i].read);
    if (expect[i].busy) { EXPECT_EQ(d.Num("holder_pid"), static_cast<double>(::getpid())); }
    if (!expect[i].read) continue;
    const sim::DeviceInfo info = Info(static_cast<int>(i));
    EXPECT_EQ(d.Str("serial"), "000000000001");
    EXPECT_EQ(d.Str("ic_type"), "VQ7330");
    EXPECT_EQ(d.Str("chip_id"), "0xB010");
    EXPECT_EQ(d.Str("memory_type"), "FLASH");
    EXPECT_EQ(d.Str("firmware_version"), info.versionText);
    EXPECT_EQ(d.Flag("running_code"), info.runningCode);
  }
  const ProcessResult table = Run({"list"});
  ASSERT_EQ(table.exitCode, 0);
  EXPECT_NE(table.out.find("PORT"), std::string::npos);
  EXPECT_NE(table.out.find("busy (process " + std::to_string(::getpid()) + ")"), std::string::npos) << table.out;

  // Nothing changed: memories, registers, no resets; the held device saw no transfer at all.
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(Flash(n, 0x80000) == flashBefore[static_cast<std::size_t>(n)]);
    EXPECT_TRUE(Regs(n) == regsBefore[static_cast<std::size_t>(n)]);
    const sim::DeviceInfo info = Info(n);
    EXPECT_EQ(info.resets, (std::array<std::uint32_t, 4>{}));
  }
  EXPECT_EQ(Info(1).transfers, transfersBefore[1]);
  EXPECT_FALSE(program.HasResult()) << "a survey writes no Result.txt";
}

// Runs that change a device: the pin, the locks of other jobs, and the Part's choice.
TEST_F(StationTest, PinnedAndLockedRunsReachOnlyTheirDevice) {
  struct Case {
    const char* name;
    std::string pin;
    const char* heldByTest;    // port the test holds as another job ("" none)
    int resetFailsOn;          // device whose reset never returns (-1 none)
    int exitCode;
    int written;               // device that ends with the image (-1 none)
    std::vector<std::string> errContains;
  };
  const Case cases[] = {
      {"pinned to the second device", "1-2", "", -1, 0, 1, {}},
      {"pinned, and its reset fails", "1-2", "", 1, 1, -1, {}},
      {"unpinned: the Part's choice and a note", "", "", -1, 0, 0,
       {"took the one at port 1-1 (VID_0B05&PID_1996&REV_0100) and left 1-2 (VID_0B05&PID_1996&REV_0100) alone"}},
      {"pinned to a held port", "1-1", "1-1", -1, 1, -1,
       {"port 1-1 is busy: process " + std::to_string(::getpid())}},
      {"unpinned: a held port is skipped", "", "1-1", -1, 0, 1, {"skipping the device at port 1-1"}},
      {"pinned to an empty port", "1-7", "", -1, 1, -1, {"DROVER_PORT=1-7: no device at that port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    bus = sim::SimBus::Open(dir.Path(), true);
    ASSERT_TRUE(bus);
    for (int n = 0; n < 2; ++n) {
      sim::DeviceOptions o = Device();
      if (n == c.resetFailsOn) {
        // Running code, so the write starts with a reset into update mode; the chip stays off
        // the bus far beyond the reset's 15 s limit, and the run falls back to a new open.
        o.image = Firmware("FFU_0B05_1996.rfw");
        o.resetDelayMs = 60000;
      }
      ASSERT_EQ(bus->AddDevice(o), n);
    }
    SetPortLockDirectory(dir.Path());
    CPortLock held;
    if (*c.heldByTest) { ASSERT_TRUE(held.Acquire(c.heldByTest, true, 0)); }
    std::vector<std::string> env{"DROVER_SIM=" + dir.Path()};
    if (!c.pin.empty()) env.push_back("DROVER_PORT=" + c.pin);
    const ProcessResult r = RunProcess(program.Exe(), {"-f", "-write", image}, env, program.Scratch(), program.Scratch());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& text : c.errContains) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    if (std::string(c.heldByTest) == "1-1" && !c.pin.empty()) {
      EXPECT_NE(r.out.find("Cannot find Corvane USB Audio!"), std::string::npos) << "the Part's no-candidate text";
    }
    for (int n = 0; n < 2; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(HoldsImage(Flash(n), fw), n == c.written);
      // A device that is neither pinned nor chosen is never sent a single transfer.
      const bool reachable = c.pin.empty() ? (std::string(c.heldByTest) != "1-1" || n == 1)
                                           : c.pin == (n == 0 ? "1-1" : "1-2") && !*c.heldByTest;
      if (!reachable) { EXPECT_EQ(Info(n).transfers, 0u); }
      if (n == c.resetFailsOn) { EXPECT_EQ(Info(n).resets[0], 1u) << "the reset into update mode was sent"; }
    }
    if (c.pin.empty() && !*c.heldByTest) {
      EXPECT_EQ(Info(1).transfers, 0u);
    }
  }
}

// A job running in real time holds the device; a second run started meanwhile fails at once.
TEST_F(StationTest, TwoRunsOnOneDeviceNeverBothPass) {
  Make({Device()});
  const std::string firstOut = program.Scratch() + "/first";
  std::filesystem::create_directories(firstOut);
  const pid_t first = ::fork();
  if (first == 0) {
    const ProcessResult r = RunProcess(program.Exe(), {"-f", "-write", image},
                                       Env({"DROVER_SIM_REALTIME=1"}), program.Scratch(), firstOut);
    ::_exit(r.exitCode == 0 ? 0 : 1);
  }
  // Wait until the first run holds the device (it stays in its job for seconds in real time).
  bool holding = false;
  for (int i = 0; i < 1000 && !holding; ++i) {
    holding = InspectPortLock("1-1").held;
    if (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(holding);
  const ProcessResult second = Run({"-f", "-write", image});
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run passes";
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.out.find("Cannot find Corvane USB Audio!"), std::string::npos) << second.out;
  EXPECT_TRUE(HoldsImage(Flash(0), fw));
}

TEST_F(StationTest, FourDevicesOneLeavesMidWrite) {
  Make({Device(), Device(), Device(), Device()});
  // Device 2 leaves the bus in the middle of writing the image: after 60 of the about 135
  // transfers a write takes, about half the pieces are written.
  sim::Faults f;
  f.leaveAfter = 60;
  ASSERT_TRUE(bus->SetFaults(2, f));
  const std::string out = program.Scratch() + "/line";
  const ProcessResult r = Run({"station", image, "--json", "--dir", out});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::vector<JsonValue> lines = JsonLines(r.out);
  const std::vector<JsonValue> results = Records(lines, "result");
  ASSERT_EQ(results.size(), 4u) << r.out;
  const std::string sha = Sha256Hex(fw);
  for (const JsonValue& res : results) {
    const std::string port = res.Str("port");
    SCOPED_TRACE(port);
    for (const char* field : {"port", "identity", "pass", "status_id", "status_text", "version_before",
                              "version_after", "serial", "image", "image_sha256", "duration_s", "exit_code",
                              "directory", "t"})
      EXPECT_TRUE(res.Has(field)) << field;
    EXPECT_EQ(res.Str("image"), "FFU_7330.rfw");
    EXPECT_EQ(res.Str("image_sha256"), sha);
    EXPECT_EQ(res.Str("serial"), "000000000001");
    const bool faulted = port == "1-3";
    EXPECT_EQ(res.Flag("pass"), !faulted);
    const std::string result = ReadAll(out + "/port-" + port + "/Result.txt");
    EXPECT_EQ(result.substr(result.size() >= 4 ? result.size() - 4 : 0), faulted ? "fail" : "pass");
    if (faulted) {
      EXPECT_NE(res.Num("status_id"), 0);
      EXPECT_FALSE(res.Str("status_text").empty());
    } else {
      EXPECT_EQ(res.Str("version_after"), Info(port == "1-1" ? 0 : port == "1-2" ? 1 : 3).versionText);
      EXPECT_NE(res.Str("version_after"), res.Str("version_before"));
    }
  }
  EXPECT_EQ(Records(lines, "device").size(), 4u);
  EXPECT_FALSE(Records(lines, "progress").empty());
  EXPECT_FALSE(Records(lines, "step").empty());
  const std::vector<JsonValue> summary = Records(lines, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].Num("devices"), 4);
  EXPECT_EQ(summary[0].Num("passed"), 3);
  EXPECT_EQ(summary[0].Num("failed"), 1);
  for (int n : {0, 1, 3}) EXPECT_TRUE(HoldsImage(Flash(n), fw)) << n;
  // The faulted device: never a valid mark over a partial image. On this chip the mark is the
  // configuration block's signature byte, written last; powered up again it stays in its ROM.
  const std::vector<std::uint8_t> partial = Flash(2);
  EXPECT_FALSE(HoldsImage(partial, fw));
  EXPECT_NE(partial[0xF001], 0xA5);
  EXPECT_EQ(Flash(0)[0xF001], 0xA5);
  ASSERT_TRUE(bus->Plug(2));
  EXPECT_FALSE(Info(2).runningCode);
}

// "list" and "station" take the settings as the command line does: the built-in text, then
// the file DROVER_SETTINGS names. Switching the allow-list check off admits a device the list
// does not name, to the survey, to the station and to its workers alike; a file that cannot
// be read ends both before any device is touched, with the command line's exit code.
TEST_F(StationTest, SubcommandsReadTheRunTimeSettingsAsTheCommandLineDoes) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: DROVER_SETTINGS unset; "": names a missing file
    int exitCode;
    bool otherAllowed;  // the device outside the allow-list
  };
  const Case cases[] = {
      {"built-in settings", nullptr, 0, false},
      {"the allow-list check off", "[Drover Config]\r\nCheckVIDPID_INI=0\r\n", 0, true},
      {"a file that cannot be read", "", kExitSettingsUnreadable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir busDir;
    bus = sim::SimBus::Open(busDir.Path(), true);
    ASSERT_TRUE(bus);
    ASSERT_GE(bus->AddDevice(Device()), 0);
    ASSERT_GE(bus->AddDevice(Device({}, 0x1234)), 0);
    SetPortLockDirectory(busDir.Path());
    std::vector<std::string> env = {"DROVER_SIM=" + busDir.Path()};
    const std::string file = busDir.File(c.settings && *c.settings ? "line.ini" : "missing.ini");
    if (c.settings && *c.settings) {
      std::ofstream(file) << c.settings;
    }
    if (c.settings) env.push_back("DROVER_SETTINGS=" + file);
    const auto run = [&](const std::vector<std::string>& args) {
      return RunProcess(program.Exe(), args, env, program.Scratch(), program.Scratch());
    };

    const ProcessResult list = run({"list", "--json"});
    EXPECT_EQ(list.exitCode, c.exitCode) << list.err;
    if (c.exitCode == 0) {
      const std::optional<JsonValue> doc = ParseJson(list.out);
      ASSERT_TRUE(doc && doc->kind == JsonValue::Kind::Array && doc->items.size() == 2u) << list.out;
      EXPECT_TRUE(doc->items[0].Flag("allowed"));
      EXPECT_EQ(doc->items[1].Flag("allowed"), c.otherAllowed);
    } else {
      EXPECT_NE(list.err.find("DROVER_SETTINGS=" + file), std::string::npos) << list.err;
    }

    const std::string out = busDir.File("line");
    const ProcessResult station = run({"station", image, "--json", "--dir", out});
    EXPECT_EQ(station.exitCode, c.exitCode) << station.err;
    const std::size_t flashed = Records(JsonLines(station.out), "result").size();
    EXPECT_EQ(flashed, c.exitCode != 0 ? 0u : c.otherAllowed ? 2u : 1u) << station.out;
    for (int n = 0; n < 2; ++n) {
      SCOPED_TRACE(n);
      const bool written = c.exitCode == 0 && (n == 0 || c.otherAllowed);
      EXPECT_EQ(HoldsImage(Flash(n), fw), written);
    }
    bus.reset();
    SetPortLockDirectory("");
  }
}

TEST_F(StationTest, NoDeviceAndBadArguments) {
  Make({});
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* errContains;
  };
  const Case cases[] = {
      {{"station", image}, 1, "no device to flash was found"},
      {{"station"}, 2, "no firmware file named"},
      {{"station", image, "--ports", "1-x"}, 2, "not a port path"},
      {{"station", "/nonexistent.rfw"}, 2, "cannot read the firmware file"},
      {{"list", "--bogus"}, 2, "unknown argument --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
  }
  const ProcessResult empty = Run({"list", "--json"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "[]\n");
}

// A station process running in the background, its standard output in a file.
class Background {
 public:
  // Standard output goes to outDir/station.out: a directory of the caller's own per station,
  // so that no output of an earlier one is read for this one's.
  Background(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& scratch, const std::string& outDir)
      : m_out(outDir + "/station.out") {
    ChildStreams io;
    io.out = m_out;
    io.err = m_out + ".err";
    m_pid = SpawnProgram(exe, args, env, scratch, io);
  }
  ~Background() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  std::string Out() const { return ReadAll(m_out); }
  std::string Err() const { return ReadAll(m_out + ".err"); }
  // Waits (up to a minute, never as a speed check) until pred holds for the output.
  bool WaitFor(const std::function<bool(const std::vector<JsonValue>&)>& pred) const {
    for (int i = 0; i < 600; ++i) {
      if (pred(JsonLines(Out()))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Signal(int sig) const { ::kill(m_pid, sig); }
  pid_t Pid() const { return m_pid; }
  // A Ctrl-C; answers the exit code (-1 when it did not exit normally).
  int Interrupt() {
    ::kill(m_pid, SIGINT);
    return Wait();
  }
  int Wait() {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    if (r > 0 && WIFSIGNALED(status)) return 1000 + WTERMSIG(status);  // ended by this signal
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string m_out;
  pid_t m_pid = -1;
};

std::size_t Count(const std::vector<JsonValue>& lines, const std::string& event, const std::string& port) {
  std::size_t n = 0;
  for (const JsonValue& v : lines)
    if (v.Str("event") == event && v.Str("port") == port) ++n;
  return n;
}

TEST_F(StationTest, ContinuousFlashesEachArrivalOnceUntilUnplugged) {
  Make({Device()});
  const std::string out = program.Scratch() + "/line";
  Background station(program.Exe(), {"station", image, "--continuous", "--json", "--dir", out}, Env(),
                     program.Scratch(), program.Scratch());
  auto results = [](const std::string& port, std::size_t n) {
    return [port, n](const std::vector<JsonValue>& l) { return Count(l, "result", port) >= n; };
  };
  ASSERT_TRUE(station.WaitFor(results("1-1", 1))) << station.Out();
  // A device plugged in later is flashed too.
  ASSERT_EQ(bus->AddDevice(Device()), 1);
  ASSERT_TRUE(station.WaitFor(results("1-2", 1))) << station.Out();
  // Left alone, neither is flashed again (several enumeration periods pass).
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(Count(JsonLines(station.Out()), "start", "1-1"), 1u);
  EXPECT_EQ(Count(JsonLines(station.Out()), "start", "1-2"), 1u);
  // Unplugged and plugged in again: a new device on the port, flashed once more.
  ASSERT_TRUE(bus->Unplug(0));
  ASSERT_TRUE(station.WaitFor([](const std::vector<JsonValue>& l) { return Count(l, "departed", "1-1") >= 1; }))
      << station.Out();
  ASSERT_TRUE(bus->Plug(0));
  ASSERT_TRUE(station.WaitFor(results("1-1", 2))) << station.Out();
  const std::vector<JsonValue> lines = JsonLines(station.Out());
  EXPECT_EQ(Count(lines, "start", "1-2"), 1u);
  for (const JsonValue& r : Records(lines, "result")) EXPECT_TRUE(r.Flag("pass")) << r.Str("port");
  // A Ctrl-C with nothing running ends the station; every device passed.
  EXPECT_EQ(station.Interrupt(), 0);
  EXPECT_EQ(Records(JsonLines(station.Out()), "summary").size(), 1u);
}

}  // namespace
}  // namespace drover

namespace drover {
namespace {

TEST_F(StationTest, ListedPortsOnlyAndAMissingOne) {
  Make({Device(), Device()});
  const ProcessResult r = Run({"station", image, "--ports", "1-2,1-5", "--json", "--dir", program.Scratch() + "/line"});
  EXPECT_EQ(r.exitCode, 1) << "a listed port without a device fails the run";
  EXPECT_NE(r.err.find("no device on port 1-5"), std::string::npos) << r.err;
  const std::vector<JsonValue> lines = JsonLines(r.out);
  const std::vector<JsonValue> results = Records(lines, "result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Str("port"), "1-2");
  EXPECT_TRUE(results[0].Flag("pass"));
  ASSERT_EQ(Records(lines, "missing").size(), 1u);
  EXPECT_EQ(Records(lines, "summary")[0].Num("missing"), 1);
  EXPECT_EQ(Info(0).transfers, 0u) << "the unlisted device is never touched";
  EXPECT_TRUE(HoldsImage(Flash(1), fw));
}

// Ctrl-C during a download, in real time: the first lets it finish, the second stops it.
TEST_F(StationTest, FirstCtrlCLetsTheRunningFinishTheSecondStopsThem) {
  struct Case {
    const char* name;
    int signals;
    int exitCode;
    bool pass;
  };
  for (const Case& c : {Case{"one Ctrl-C", 1, 0, true}, Case{"two", 2, 1, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    bus = sim::SimBus::Open(dir.Path(), true);
    ASSERT_TRUE(bus);
    ASSERT_EQ(bus->AddDevice(Device()), 0);
    Background station(program.Exe(), {"station", image, "--json", "--dir", dir.Path() + "/line"},
                       {"DROVER_SIM=" + dir.Path(), "DROVER_SIM_REALTIME=1"}, program.Scratch(), dir.Path());
    ASSERT_TRUE(station.WaitFor([](const std::vector<JsonValue>& l) { return !Records(l, "device").empty(); }))
        << station.Out();
    for (int i = 0; i < c.signals; ++i) {
      station.Signal(SIGINT);
      ASSERT_TRUE(station.WaitFor([i](const std::vector<JsonValue>& l) {
        return i > 0 || !Records(l, "stopping").empty();
      }));
    }
    EXPECT_EQ(station.Wait(), c.exitCode) << station.Out() << station.Err();
    const std::vector<JsonValue> results = Records(JsonLines(station.Out()), "result");
    ASSERT_EQ(results.size(), 1u) << station.Out();
    EXPECT_EQ(results[0].Flag("pass"), c.pass);
    if (!c.pass) { EXPECT_NE(results[0].Str("note").find("signal"), std::string::npos); }
    const std::vector<std::uint8_t> flash = Flash(0);
    EXPECT_TRUE(HoldsImage(flash, fw) || flash[0xF001] != 0xA5) << "never a valid mark over a partial image";
  }
}

}  // namespace
}  // namespace drover
