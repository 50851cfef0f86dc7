// Behaviour records of every command-line action, run in this process against a simulated
// bus on the virtual clock: per run the arguments, exit code, console text, "Result.txt",
// "burn_result.txt", files the run wrote, the posts, the bus traffic and the devices after.
// DROVER_UPDATE_GOLDEN=1 rewrites tests/golden/records/ instead of comparing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/drover_app.h"
#include "app/result_records.h"
#include "base/clock.h"
#include "base/status.h"
#include "base/trace.h"
#include "golden_record.h"
#include "sim/sim_bus.h"
#include "tests/app/cli_harness.h"
#include "tests/support/block_builder.h"
#include "tests/support/cli_images.h"
#include "tests/support/cli_in_process.h"
#include "transport/transport_service.h"

namespace drover {
namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

// One scenario's surroundings: the in-process program with its directory and bus, and the
// recorder its transport goes through.
class CliBench {
 public:
  // The recorder is built over cli.bus and installed as cli.backend before any run. Run clears it
  // and renders it, so each record holds only the bus traffic of its own run.
  CliBench() {
    recorder = std::make_shared<RecordingBackend>(cli.bus);
    cli.backend = recorder;
  }
  // Not copyable: bus is a reference bound to this object's cli.bus, so a copy would still point
  // at the original's bus.
  CliBench(const CliBench&) = delete;
  CliBench& operator=(const CliBench&) = delete;

  std::string File(const std::string& name) const { return cli.File(name); }
  // The bytes go through a std::string only because WriteAll takes one. Every byte, zero bytes
  // included, is written unchanged.
  void Write(const std::string& name, const Bytes& bytes) { WriteAll(File(name), std::string(bytes.begin(), bytes.end())); }
  // Read-modify-write of device n's faults: the current set is fetched, changed by the callback
  // and stored back. A change such as clearing stall therefore keeps leaveAfter and the other
  // rules already set. An ASSERT failure here returns only from this function, which is why the
  // test checks HasFatalFailure after each hook.
  void Faults(int n, const std::function<void(sim::Faults&)>& change) {
    sim::Faults f;
    ASSERT_TRUE(bus->GetFaults(n, f));
    change(f);
    ASSERT_TRUE(bus->SetFaults(n, f));
  }

  // One run of the program; answers its record.
  std::string Run(const std::vector<std::string>& tail, const std::optional<std::string>& settings,
                  const std::vector<std::string>& outputs) {
    // Each argument is expanded before the program sees it. shown keeps the unexpanded text, so
    // the record's header line stays the same on any machine. For example, "{fw}/FFU_7330.rfw" is
    // passed as DROVER_FIRMWARE_DIR + "/FFU_7330.rfw" but recorded as typed.
    std::vector<std::string> args;
    std::string shown = "drover";
    for (const std::string& a : tail) {
      args.push_back(Expand(a));
      shown += " " + a;
    }
    // Cleared before the run, so the bus section of the record covers this run alone and not
    // earlier runs of the scenario.
    recorder->Clear();
    int code = -1;
    std::vector<golden::PostLog::Entry> posts;
    {
      golden::ScopedPostLog postLog;
      code = cli.Run(args, settings);
      posts = postLog.log.Take();
    }
    std::string r = "== " + shown + "\n";
    r += "exit: " + std::to_string(code) + "\n";
    // A missing virtual clock is recorded as 0 ms rather than failing the run.
    r += "virtual ms slept: " + std::to_string(cli.clock ? cli.clock->SleptMs() : 0) + "\n";
    // Console text has the program directory replaced by "<dir>" and the firmware directory by
    // "<fw>", so the record does not depend on where the test runs.
    r += golden::Quote("console", Normalise(cli.out));
    // Both result files always appear in the record, as their text or as "none". A run that starts
    // or stops creating one therefore changes the record.
    for (const char* name : {"Result.txt", "burn_result.txt"}) {
      std::string path = File(name);
      r += FileExists(path) ? golden::Quote(name, Normalise(ReadAll(path))) : std::string(name) + ": none\n";
    }
    // Listed outputs are recorded by size and digest, not content. Each is removed once recorded,
    // so a later run of the scenario that writes the same name records only what it wrote itself.
    for (const std::string& name : outputs) {
      std::string path = File(name);
      if (!FileExists(path)) {
        r += name + ": none\n";
        continue;
      }
      const std::string data = ReadAll(path);
      r += name + ": " + std::to_string(data.size()) + " bytes, " +
           golden::Digest(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())) + "\n";
      std::remove(path.c_str());
    }
    r += golden::RenderPosts(posts);
    r += "last status after the run: " + std::to_string(GetLastStatus()) + "\n";
    r += golden::RenderBus(*recorder);
    // Every device on the bus is rendered after each run, including devices the run did not
    // address.
    for (int n = 0; n < bus->DeviceCount(); ++n) r += golden::RenderDevice(*bus, n);
    return r;
  }

  InProcessCommandLine cli;
  // An alias of cli.bus. Devices added and faults set through bench.bus act on the bus the
  // in-process program uses.
  std::shared_ptr<sim::SimBus>& bus = cli.bus;
  std::shared_ptr<RecordingBackend> recorder;

 private:
  // Turns the placeholders "{fw}" and "{dir}" into the real firmware and program directories.
  std::string Expand(std::string text) const {
    return golden::Normalise(text, {{"{fw}", DROVER_FIRMWARE_DIR}, {"{dir}", cli.dir.Path()}});
  }
  // The reverse of Expand for output text: real paths back to "<dir>" and "<fw>".
  std::string Normalise(const std::string& text) const {
    return golden::Normalise(text, {{cli.dir.Path(), "<dir>"}, {DROVER_FIRMWARE_DIR, "<fw>"}});
  }
};

// The repository's settings.ini text. Scenarios append lines to it to change one setting, as
// logType does with LogType=1.
std::string BuiltInSettings() { return ReadAll(std::string(DROVER_SOURCE_DIR) + "/resources/settings.ini"); }

// One invocation within a scenario. All runs of a scenario share one bench, so devices, faults and
// files carry over from one run to the next.
struct CliRun {
  std::vector<std::string> args;                 // {fw}: the firmware directory, {dir}: the program directory
  std::optional<std::string> settings = {};      // absent: the built-in settings text
  std::vector<std::string> outputs = {};         // files in the program directory the run writes
  std::function<void(CliBench&)> before = {};    // faults or files set up just before the run
};

// prepare runs once, after the devices are added and before the first run's hook; null skips it.
// name is both the test name and the golden record's name.
struct Scenario {
  const char* name;
  std::vector<sim::DeviceOptions> devices;
  std::function<void(CliBench&)> prepare;
  std::vector<CliRun> runs;
};

// A VQ7330 behind SPI flash with an empty image by default.
sim::DeviceOptions Vq7330(Bytes image = {}, sim::MemoryKind memory = sim::MemoryKind::Spi) {
  sim::DeviceOptions o;
  o.ic = "VQ7330";
  o.memory = memory;
  o.image = std::move(image);
  return o;
}

// changed differs from fw7330 in exactly one byte, at 0x2000, so the verify-mismatch scenario
// compares against a nearly identical file. Where a run sets a fault, the next run's hook undoes
// it (clearing stall, or plugging the device back) so the version query after it sees a working
// device.
std::vector<Scenario> Scenarios() {
  const Bytes fw7330 = Firmware("FFU_7330.rfw");
  const Bytes fw1996 = Firmware("FFU_0B05_1996.rfw");
  const std::string logType = BuiltInSettings() + "\r\nLogType=1\r\n";
  const std::string byIndex = "[Drover Config]\r\nCheckVIDPID_INI=0\r\n";
  Bytes changed = fw7330;
  changed[0x2000] ^= 0x5A;
  return {
      {"cli rom chip version write verify version",
       {Vq7330()},
       nullptr,
       {{{"-f", "-version"}},
        {{"-f", "-write", "{fw}/FFU_7330.rfw"}},
        {{"-f", "-verify", "{fw}/FFU_7330.rfw"}},
        {{"-f", "-version"}}}},
      {"cli running chip write and version",
       {Vq7330(fw1996)},
       nullptr,
       {{{"-f", "-version"}}, {{"-f", "-write", "{fw}/FFU_7330.rfw"}}, {{"-f", "-version"}}}},
      {"cli write with the built in image", {Vq7330()}, nullptr, {{{"-f", "-write"}}}},
      {"cli bare file argument", {Vq7330()}, nullptr, {{{"-f", "{fw}/FFU_7330.rfw"}}}},
      {"cli verify mismatch",
       {Vq7330(fw7330)},
       [changed](CliBench& b) { b.Write("changed.rfw", changed); },
       {{{"-f", "-verify", "{dir}/changed.rfw"}}}},
      {"cli erase and dump", {Vq7330(fw7330)}, nullptr,
       {{{"-f", "-dumpspi", "{dir}/before.bin"}, {}, {"before.bin"}},
        {{"-f", "-erase"}},
        {{"-f", "-dumpspi", "{dir}/after.bin"}, {}, {"after.bin"}}}},
      {"cli burn record",
       {Vq7330()},
       nullptr,
       {{{"-f", "-write", "{fw}/FFU_7330.rfw"}, logType},
        {{"-f", "-erase"}, logType},
        {{"-f", "-version"}, logType}}},
      {"cli eeprom16 write and version",
       {Vq7330({}, sim::MemoryKind::Eeprom16)},
       [](CliBench& b) { b.Write("ee16.rfw", EepromImage(0x12)); },
       {{{"-f", "-write", "{dir}/ee16.rfw"}}, {{"-f", "-version"}}}},
      {"cli eeprom8 write and version",
       {Vq7330({}, sim::MemoryKind::Eeprom8)},
       [](CliBench& b) { b.Write("ee8.rfw", EepromImage(0x11)); },
       {{{"-f", "-write", "{dir}/ee8.rfw"}}, {{"-f", "-version"}}}},
      {"cli otp dump write dump detect",
       {Vq7330({}, sim::MemoryKind::Otp)},
       [fw7330](CliBench& b) { b.Write("otp.rfw", OtpImage(fw7330)); },
       {{{"-f", "-dumpotp", "{dir}/blank.bin"}, {}, {"blank.bin"}},
        {{"-f", "-write", "{dir}/otp.rfw"}},
        {{"-f", "-dumpotp", "{dir}/otp.bin"}, {}, {"otp.bin"}},
        {{"-f", "-detect", "{dir}/otp.rfw"}}}},
      {"cli detect on a chip without otp", {Vq7330()}, nullptr, {{{"-f", "-detect", "{fw}/FFU_7330.rfw"}}}},
      {"cli write stalled",
       {Vq7330()},
       nullptr,
       {{{"-f", "-write", "{fw}/FFU_7330.rfw"},
         {},
         {},
         [](CliBench& b) { b.Faults(0, [](sim::Faults& f) { f.stall.push_back({sim::FaultTarget::Any, 0, 60, 0}); }); }},
        {{"-f", "-version"}, {}, {}, [](CliBench& b) { b.Faults(0, [](sim::Faults& f) { f.stall.clear(); }); }}}},
      {"cli write device leaves",
       {Vq7330(fw1996)},
       nullptr,
       {{{"-f", "-write", "{fw}/FFU_7330.rfw"}, {}, {}, [](CliBench& b) { b.Faults(0, [](sim::Faults& f) { f.leaveAfter = 110; }); }},
        {{"-f", "-version"}, {}, {}, [](CliBench& b) { ASSERT_TRUE(b.bus->Plug(0)); }}}},
      {"cli no device", {}, nullptr, {{{"-f", "-write", "{fw}/FFU_7330.rfw"}}, {{"-f", "-version"}}}},
      {"cli device index",
       {Vq7330(), Vq7330()},
       nullptr,
       {{{"-f", "{fw}/FFU_7330.rfw", "-write", "-d", "1"}, byIndex}, {{"-f", "-write", "{fw}/FFU_7330.rfw", "-d", "5"}, byIndex}}},
      {"cli argument errors",
       {Vq7330()},
       [](CliBench& b) { WriteAll(b.File("short.rfw"), std::string(1000, 'x')); },
       {{{"-write", "x.rfw"}},
        {{"-f", "a.rfw", "-write", "-d", "1", "extra"}},
        {{"-f", "-write", "{dir}/short.rfw"}},
        {{"-f", "-bogus"}}}},
  };
}

class CliGolden : public ::testing::TestWithParam<Scenario> {};

// The bench lives in its own block, so it is destroyed before the record is compared.
TEST_P(CliGolden, RecordIsUnchanged) {
  const Scenario& sc = GetParam();
  SCOPED_TRACE(sc.name);
  std::string record = std::string("# ") + sc.name + "\n";
  {
    CliBench bench;
    ASSERT_NE(bench.bus, nullptr);
    std::string error;
    // A negative device number means AddDevice failed; its error text is attached to the failure.
    for (const sim::DeviceOptions& d : sc.devices) ASSERT_GE(bench.bus->AddDevice(d, &error), 0) << error;
    if (sc.prepare) sc.prepare(bench);
    for (const CliRun& run : sc.runs) {
      if (run.before) run.before(bench);
      // An ASSERT inside a hook only returns from the lambda. Stopping here keeps a run on a
      // wrongly set bus out of the record.
      if (HasFatalFailure()) return;
      record += bench.Run(run.args, run.settings, run.outputs);
    }
  }
  golden::ExpectMatchesGolden(sc.name, record);
}

// Lets gtest print a scenario by its name instead of its raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Test names come from the scenario names through golden::FileNameOf, the same function that names
// the record files, so two scenarios must not share a name.
INSTANTIATE_TEST_SUITE_P(Scenarios, CliGolden, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return golden::FileNameOf(info.param.name); });

}  // namespace
}  // namespace drover
