// The real program as a production script runs it: argument cases, console texts, "Result.txt"
// and the exit code, against a simulated bus, each scenario in its own program directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/result_records.h"
#include "engine/chip_family.h"
#include "sim/sim_bus.h"
#include "tests/app/cli_harness.h"

namespace drover {
namespace {

using namespace testing_support;

// Marker for Step::result: when the result text equals it, Runs checks that no result file exists
// at all instead of matching its contents, as the version and help steps below require.
constexpr const char* kNoFile = "<no file>";

// One run of the program within a scenario: arguments expanded by Env::Expand, the expected exit
// code, and optional checks on the streams and the result file. Only the first four members have
// to be given in the table's braces; the rest default to empty, and an empty check is skipped.
struct Step {
  std::vector<std::string> args;
  int exitCode;
  std::optional<std::string> out;     // pattern for standard output; not checked when absent
  // Absent skips the check; otherwise the text is expanded and matched with MatchesPattern, so
  // "{*}" and placeholders such as "{prompt}" may appear.
  std::optional<std::string> result;  // pattern for "Result.txt", or kNoFile
  // Each entry is searched as a plain substring of standard error after expansion; "{*}" has no
  // wildcard meaning here.
  std::vector<std::string> errContains = {};  // patterns expanded, each must appear
  // Searched as a plain substring of standard output without expansion; empty means no check.
  std::string outContains = {};
  std::vector<std::string> env = {};  // further variables, expanded ("DROVER_SETTINGS={scratch}/s.ini")
  // Set by the step that moves the result file with DROVER_RESULT_DIR, so the check reads the file
  // where it went.
  std::string resultPath = {};        // where "Result.txt" is looked for, expanded; empty: the program's
};

// State of one scenario: a private program copy, the simulated bus opened by Runs, and the
// placeholder expansion that ties table texts to this copy's paths.
struct Env {
  // The ProgramCopy constructor creates the folder and copies the built binary before any step
  // runs.
  explicit Env(const std::string& folder) : program(folder) {}
  ProgramCopy program;
  std::shared_ptr<sim::SimBus> bus;
  std::string image = std::string(DROVER_FIRMWARE_DIR) + "/FFU_7330.rfw";
  // Names a file at the root of the private directory, which Runs also uses as the child's working
  // directory and as the place for stdout.txt and stderr.txt.
  std::string Scratch(const std::string& name) const { return program.Scratch() + "/" + name; }
  // text is taken by value, so the table's patterns stay unchanged. Example: "{scratch}/out.bin"
  // becomes the private directory followed by "/out.bin", and "{prompt}" becomes the program
  // folder followed by ">", the prompt the program prints last.
  std::string Expand(std::string text) const {
    const std::pair<std::string, std::string> keys[] = {
        {"{image}", image},
        {"{fw7322}", std::string(DROVER_FIRMWARE_DIR) + "/FFU_7322.rfw"},
        {"{scratch}", program.Scratch()},
        {"{prompt}", program.Dir() + ">"},
        {"{result}", program.ResultPath()}};
    // Each search restarts at the beginning of text, so every occurrence of a key is replaced
    // before the next key is handled.
    for (const auto& [key, value] : keys)
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
  }
  // Reads length bytes of device n's flash straight from the bus, without the program; a failed
  // read is recorded as a test failure and whatever the vector holds is returned.
  std::vector<std::uint8_t> Flash(int n, std::uint32_t offset, std::uint32_t length) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(bus->ReadMemory(n, sim::Memory::Flash, offset, length, out));
    return out;
  }
};

// A table row: devices are added to a fresh bus in order, so the first is index 0; before runs
// once, the steps run in order against the same bus and program copy, then after checks the memory
// they left.
struct Scenario {
  const char* name;
  std::vector<sim::DeviceOptions> devices;
  std::function<void(Env&)> before;
  std::vector<Step> steps;
  std::function<void(Env&)> after;
  std::string folder = "bin";  // where the program copy sits
};

// The identity 0x0B05/0x1996 passes the allow-list (the rows that change pid to 0x1234 fail it)
// and names the built-in image FFU_0B05_1996. An empty image is handed to the simulator as is;
// rows pass fw7330 to start with a written flash.
sim::DeviceOptions Vq7330(std::vector<std::uint8_t> image = {}) {
  sim::DeviceOptions o;
  o.ic = "VQ7330";
  o.vid = 0x0B05;
  o.pid = 0x1996;
  o.image = std::move(image);
  return o;
}

// The bytes go through a std::string of the same length, so zero bytes are kept.
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  WriteAll(path, std::string(bytes.begin(), bytes.end()));
}

// Copies [from, to); callers must keep both bounds within v.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
  return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

// The written flash holds the image, but for the tag, which the update sets on its own.
void ExpectFlashHolds(Env& env, const std::vector<std::uint8_t>& image) {
  // The slices below reach 0x10000; ASSERT returns from this function early when the image is
  // shorter.
  ASSERT_GE(image.size(), 0x10000u);
  const std::vector<std::uint8_t> flash = env.Flash(0, 0, 0x10000);
  // Only 0xEFFE and 0xEFFF lie between the two compared ranges: those are the two tag bytes the
  // update writes itself.
  EXPECT_TRUE(Slice(flash, 0, 0xEFFE) == Slice(image, 0, 0xEFFE));
  EXPECT_TRUE(Slice(flash, 0xF000, 0x10000) == Slice(image, 0xF000, 0x10000));
}

// An OTP image: the configuration block at its start with the OTP kind, then some code.
std::vector<std::uint8_t> OtpImage(const std::vector<std::uint8_t>& flashImage) {
  // Result layout: 0x10000 bytes of 0xFF; the flash image's configuration block (its bytes 0xF000
  // to 0x10000) moved to offset 0; the image's first 0x3000 bytes at 0x1000 to 0x4000; the rest
  // left 0xFF.
  std::vector<std::uint8_t> otp(0x10000, 0xFF);
  std::copy(flashImage.begin() + 0xF000, flashImage.begin() + 0x10000, otp.begin());
  std::copy(flashImage.begin(), flashImage.begin() + 0x3000, otp.begin() + 0x1000);
  // Overwrites the first byte of the configuration block with the kind the comment above calls
  // OTP.
  otp[0] = 0x60;
  return otp;
}

// The console copy keeps the report's own line breaks; "Result.txt" has CR LF throughout.
const std::string kOtpReport =
    "Begin to Check OTP Status!\r\nUsed OTP Space: 0.00 KB\nFree OTP Space: {*} KB\n"
    "Remaining Programmable Times: {*}.\r\n{prompt}";
// The console shows this text after a leading "\n"; Result.txt holds the same text followed by
// "pass".
const std::string kWritePass = "Begin to Write fw!\r\nWrite fw pass!\r\n{prompt}";
// "{*}" accepts any version text, as long as it stays on one line.
const std::string kVersion = "Begin to Get FW Ver!\r\nCurrent FW Version: {*}!\r\n{prompt}";

// A run whose named file cannot be loaded: the Part's texts, the note, and the reason line.
Step Unloadable(std::vector<std::string> args, std::string note) {
  // The console uses bare "\n" here, while Result.txt has CR LF; both the note and the fixed
  // reason prefix with code 41530 must appear on standard error.
  return {std::move(args), 1, "\nLoad File Data Fail!\nGet IC Info Fail\n{prompt}", "Load File Data Fail!\r\nfail",
          {std::move(note), "drover: Load File Data Fail! (41530): "}};
}

// fw7330 is captured by value in the hooks, so they hold their own copy after this function
// returns.
std::vector<Scenario> Scenarios() {
  const std::vector<std::uint8_t> fw7330 = Firmware("FFU_7330.rfw");
  return {
      {"write, verify and the version before and after",
       {Vq7330()},
       nullptr,
       {{{"-f", "-version"}, 0, "\n" + kVersion, kVersion + "fail"},
        {{"-f", "-write", "{image}"}, 0, "\n" + kWritePass, kWritePass + "pass"},
        {{"-f", "-verify", "{image}"}, 0, "\nBegin to Verify fw!\r\nVerify fw pass!\r\n{prompt}",
         "Begin to Verify fw!\r\nVerify fw pass!\r\n{prompt}pass"},
        {{"-f", "-version"}, 0, "\n" + kVersion, kVersion + "fail"}},
       [fw7330](Env& env) { ExpectFlashHolds(env, fw7330); }},
      {"a file name in the keyword place is written",
       {Vq7330()},
       nullptr,
       {{{"-f", "{image}"}, 0, "\n" + kWritePass, kWritePass + "pass"}},
       [fw7330](Env& env) { ExpectFlashHolds(env, fw7330); }},
      {"verify after a memory change fails",
       {Vq7330(fw7330)},
       [](Env& env) {
         // One byte inside the compared image range changes, so the verify that follows finds a
         // mismatch.
         const std::uint8_t poke[] = {0x5A};
         ASSERT_TRUE(env.bus->WriteMemory(0, sim::Memory::Flash, 0x2345, poke));
       },
       {{{"-f", "-verify", "{image}"}, 1, "\nBegin to Verify fw!\r\nVerify fw fail!\r\n{prompt}",
         "Begin to Verify fw!\r\nVerify fw fail!\r\n{prompt}fail"}},
       nullptr},
      {"erase leaves 0xFF and exits 1 on its uncleared success",
       {Vq7330(fw7330)},
       nullptr,
       {{{"-f", "-erase"}, 1, "\nBegin to Erase!\r\nErase pass!\r\n{prompt}", "Begin to Erase!\r\nErase pass!\r\n{prompt}pass"}},
       [](Env& env) {
         // 0x80000 bytes are checked, far past the 64 KiB image, so the erase must cover more than
         // the written block.
         const std::vector<std::uint8_t> flash = env.Flash(0, 0, 0x80000);
         EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
       }},
      {"dumpspi writes 0x10000 bytes into the named file",
       {Vq7330(fw7330)},
       nullptr,
       {{{"-f", "-dumpspi", "{scratch}/out.bin"}, 0, "\nBegin to Dump SPI!\r\nDump SPI pass!\r\n{prompt}",
         "Begin to Dump SPI!\r\nDump SPI pass!\r\n{prompt}pass"}},
       [](Env& env) {
         // The size check comes first, so std::equal reads no further than the dump holds; the
         // dump must match the flash byte for byte.
         const std::string dump = ReadAll(env.Scratch("out.bin"));
         ASSERT_EQ(dump.size(), 0x10000u);
         const std::vector<std::uint8_t> flash = env.Flash(0, 0, 0x10000);
         EXPECT_TRUE(std::equal(flash.begin(), flash.end(), dump.begin(),
                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
       }},
      {"a dump that cannot be saved fails and exits 1",
       {Vq7330(fw7330)},
       [](Env& env) { std::filesystem::create_directories(env.Scratch("taken")); },
       {{{"-f", "-dumpspi", "{scratch}/taken"}, 1, "\nBegin to Dump SPI!\r\nDump SPI fail!\r\n{prompt}",
         "Begin to Dump SPI!\r\nDump SPI fail!\r\n{prompt}fail"}},
       nullptr},
      {"no file named: the built-in image of the identity is written and named",
       {Vq7330(fw7330)},
       nullptr,
       {{{"-f", "-write"}, 0, "\n" + kWritePass, kWritePass + "pass",
         {"drover: no file named; writing the built-in image FFU_0B05_1996 (version " +
          BuiltInImageVersion(Firmware("FFU_0B05_1996.rfw")).text + ")\n"}}},
       [](Env& env) { ExpectFlashHolds(env, Firmware("FFU_0B05_1996.rfw")); }},
      {"a mistyped action or a named file that cannot be loaded writes nothing",
       {Vq7330(fw7330)},
       [](Env& env) {
         // A directory named like an image and an empty file, giving the "Is a directory" and
         // "empty file" load failures below.
         std::filesystem::create_directories(env.Scratch("folder.rfw"));
         WriteAll(env.Scratch("empty.rfw"), "");
       },
       {Unloadable({"-f", "-wrtie", "{image}"}, "drover: -wrtie is not an action (actions: -write,"),
        Unloadable({"-f", "-WRITE", "{image}"}, "drover: -WRITE is not an action (the actions are lower case: -write)"),
        Unloadable({"-f", "--write", "{image}"}, "drover: --write is not an action"),
        Unloadable({"-f", "-verfy", "{image}"}, "drover: -verfy is not an action"),
        Unloadable({"-f", "-dumpSPI", "{scratch}/out.bin"}, "drover: -dumpSPI is not an action (the actions are lower case: -dumpspi)"),
        Unloadable({"-f", "-h"}, "drover: -h is not an action"),
        Unloadable({"-f", "-write", "{scratch}/missing.rfw"}, "drover: {scratch}/missing.rfw: No such file or directory\n"),
        Unloadable({"-f", "-write", "{scratch}/folder.rfw"}, "drover: {scratch}/folder.rfw: Is a directory\n"),
        Unloadable({"-f", "-write", "{scratch}/empty.rfw"}, "drover: {scratch}/empty.rfw: empty file\n"),
        // The working directory is the scratch folder, which holds no image of that name.
        Unloadable({"-f", "FFU_7330.rfw"}, "drover: FFU_7330.rfw: No such file or directory\n"),
        Unloadable({"-f", "-verify", "{scratch}/missing.rfw"}, "drover: {scratch}/missing.rfw: No such file or directory\n")},
       [fw7330](Env& env) {
         // After all eleven refused runs the device is as it started: flash holds fw7330, the tag
         // bytes are those of the image, and the code is still running.
         ExpectFlashHolds(env, fw7330);
         sim::DeviceInfo info;
         ASSERT_TRUE(env.bus->GetInfo(0, info));
         EXPECT_EQ(info.tag[0], fw7330[0xEFFE]);
         EXPECT_EQ(info.tag[1], fw7330[0xEFFF]);
         EXPECT_TRUE(info.runningCode);  // never sent into update mode
       }},
      {"a file too short",
       {Vq7330()},
       [](Env& env) { WriteBytes(env.Scratch("short.rfw"), std::vector<std::uint8_t>(1000, 0x11)); },
       {{{"-f", "-write", "{scratch}/short.rfw"}, 1, "\nLoad File Data Fail!\nGet IC Info Fail\n{prompt}",
         "Load File Data Fail!\r\nfail"}},
       nullptr},
      {"no device",
       {},
       nullptr,
       {{{"-f", "-write", "{image}"}, 1, "\nCannot find Corvane USB Audio!\nGet IC Info Fail\n{prompt}",
         "Cannot find Corvane USB Audio!\r\nfail"}},
       nullptr},
      {"an identity outside the allow-list",
       {[] {
         // Only the product id differs from the allowed identity, so the allow-list check is what
         // fails.
         sim::DeviceOptions o = Vq7330();
         o.pid = 0x1234;
         return o;
       }()},
       nullptr,
       {{{"-f", "-version"}, 1, "\nCheck VID/PID Mismatch!\nGet IC Info Fail\n{prompt}", "Check VID/PID Mismatch!\r\nfail"}},
       nullptr},
      {"a chip no IC type knows, with the built-in image, fails",
       {[] {
         // Sets the chip identity bytes to 0x20 0x20, which the expected message says no IC-type
         // definition fits.
         sim::DeviceOptions o = Vq7330();
         o.chipIdSet = true;
         o.chipId = {0x20, 0x20};
         return o;
       }()},
       nullptr,
       {{{"-f", "-write"}, 1, "\nGet IC Info Fail\n{prompt}", "fail",
         {"drover: Firmware is not for the device! (41715): no IC-type definition fits the chip (identity bytes 0x20 0x20)"}}},
       nullptr},
      {"an MTP image has no device flow",
       {Vq7330()},
       [fw7330](Env& env) {
         // Changes the byte where the configuration block starts, at the same offset OtpImage
         // reads it from; the program refuses the result as memory type 4, and the flash must stay
         // blank.
         std::vector<std::uint8_t> mtp = fw7330;
         mtp[0xF000] = 0x40;
         WriteBytes(env.Scratch("mtp.rfw"), mtp);
       },
       {{{"-f", "-write", "{scratch}/mtp.rfw"}, 1, "\nGet IC Info Fail\n{prompt}", "fail",
         {"drover: Not Support! (41500): {scratch}/mtp.rfw is an image for memory type 4, which this program does not write\n"}}},
       [](Env& env) {
         const std::vector<std::uint8_t> flash = env.Flash(0, 0, 0x10000);
         EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
       }},
      {"an OTP image: write, dump (an uncleared success exits 1) and the space report",
       {[] {
         // OTP steps in order: a dump of the blank OTP fails with exit 1, the write passes with
         // exit 0, and the dump then passes but still exits 1.
         sim::DeviceOptions o = Vq7330();
         o.memory = sim::MemoryKind::Otp;
         return o;
       }()},
       [fw7330](Env& env) { WriteBytes(env.Scratch("otp.rfw"), OtpImage(fw7330)); },
       {{{"-f", "-dumpotp", "{scratch}/blank.bin"}, 1, "\nBegin to Dump OTP!\r\nDump OTP fail!\r\n{prompt}",
         "Begin to Dump OTP!\r\nDump OTP fail!\r\n{prompt}fail"},
        {{"-f", "-write", "{scratch}/otp.rfw"}, 0, "\n" + kWritePass, kWritePass + "pass"},
        {{"-f", "-dumpotp", "{scratch}/otp.bin"}, 1, "\nBegin to Dump OTP!\r\nDump OTP pass!\r\n{prompt}",
         "Begin to Dump OTP!\r\nDump OTP pass!\r\n{prompt}pass"}},
       [](Env& env) {
         // The read length comes from the dump file itself, so the compare covers exactly what the
         // program saved.
         const std::string dump = ReadAll(env.Scratch("otp.bin"));
         std::vector<std::uint8_t> otp;
         ASSERT_FALSE(dump.empty());
         ASSERT_TRUE(env.bus->ReadMemory(0, sim::Memory::Otp, 0, static_cast<std::uint32_t>(dump.size()), otp));
         EXPECT_TRUE(std::equal(otp.begin(), otp.end(), dump.begin(),
                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
       }},
      {"detect reports the OTP space the image would use",
       {[] {
         // The same OTP device: -detect only reports, so the used space is 0.00 KB and Result.txt
         // holds the report converted to CR LF followed by "pass".
         sim::DeviceOptions o = Vq7330();
         o.memory = sim::MemoryKind::Otp;
         return o;
       }()},
       [fw7330](Env& env) { WriteBytes(env.Scratch("otp.rfw"), OtpImage(fw7330)); },
       {{{"-f", "-detect", "{scratch}/otp.rfw"}, 0, "\n" + kOtpReport, ToCrLf(kOtpReport) + "pass"}},
       nullptr},
      {"detect on a chip without OTP fails without a text",
       {Vq7330()},
       nullptr,
       {{{"-f", "-detect", "{image}"}, 1, "\n{prompt}", "{prompt}fail"}},
       nullptr},
      {"without -f only fail is recorded",
       {Vq7330()},
       nullptr,
       {{{"-write", "x.rfw"}, 0, "", "fail", {"drover: no \"-f\" among the arguments: nothing was done"}}},
       nullptr},
      {"-f inside the program's path or a file name is no switch",
       {Vq7330()},
       [fw7330](Env& env) { WriteBytes(env.Scratch("fw-f.rfw"), fw7330); },
       {{{"-verify", "{image}"}, 0, "", "fail", {"no \"-f\" among the arguments"}},
        {{"-write", "{scratch}/fw-f.rfw"}, 0, "", "fail", {"no \"-f\" among the arguments"}},
        // Argument 1 is where the grammar puts the switch, in either case.
        {{"-F", "-write", "{scratch}/fw-f.rfw"}, 0, "\n" + kWritePass, kWritePass + "pass"}},
       nullptr,
       "line-fixture/bin"},
      {"a result file that cannot be created is named every run; DROVER_RESULT_DIR moves it",
       {Vq7330()},
       // A folder in the file's place: creating the file fails even for root.
       [](Env& env) { std::filesystem::create_directories(env.program.ResultPath()); },
       {{{"-f", "-version"}, 0, "\n" + kVersion, std::nullopt, {"drover: cannot create {result}: Is a directory;"}},
        {{"-write", "x.rfw"}, 0, "", std::nullopt, {"drover: cannot create {result}: Is a directory;"}},
        {{"-f", "-version"}, 0, "\n" + kVersion, kVersion + "fail", {}, "", {"DROVER_RESULT_DIR={scratch}"},
         "{scratch}/Result.txt"}},
       nullptr},
      {"DROVER_SETTINGS: keys it sets replace the built-in ones, the others stay",
       // The first device is not on the allow-list, which the built-in text switches on: with the
       // list off, the first device would be taken.
       {[] {
          // Device 0 is off the allow-list and device 1 is on it, so a write landing on device 1
          // shows that the built-in allow-list setting stayed in force.
          sim::DeviceOptions o = Vq7330();
          o.pid = 0x1234;
          return o;
        }(),
        Vq7330()},
       [](Env& env) {
         // log.ini uses CR LF; odd.ini uses bare LF and has an unknown key, which only warns;
         // none.ini has no [Drover Config] section, so its LogType counts for nothing.
         WriteAll(env.Scratch("log.ini"), "[Drover Config]\r\nLogType=1\r\n");
         WriteAll(env.Scratch("odd.ini"), "[Drover Config]\nLogType=1\nLogTipe=1\n");
         WriteAll(env.Scratch("none.ini"), "[Other]\nLogType=1\n");
       },
       {{{"-f", "-write", "{image}"}, 0, "\n" + kWritePass, kWritePass + "pass", {}, "", {"DROVER_SETTINGS={scratch}/log.ini"}},
        {{"-f", "-write", "{image}"}, 0, std::nullopt, kWritePass + "pass",
         {"drover: warning: {scratch}/odd.ini: unknown setting \"LogTipe\""}, "", {"DROVER_SETTINGS={scratch}/odd.ini"}},
        {{"-f", "-version"}, 0, "\n" + kVersion, kVersion + "fail",
         {"drover: warning: {scratch}/none.ini: no section [Drover Config]"}, "", {"DROVER_SETTINGS={scratch}/none.ini"}}},
       [](Env& env) {
         // Two records from the two files that set LogType; none from the file without the section.
         const std::string log = ReadAll(env.Scratch("burn_result.txt"));
         // The record has two header lines and one line per run, each ending in a line break: two
         // records plus the header give 4.
         EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
         EXPECT_NE(log.find("Pass,"), std::string::npos) << log;
         // Device 0 must never be written; device 1 holds the image below the tag bytes.
         std::vector<std::uint8_t> first;
         ASSERT_TRUE(env.bus->ReadMemory(0, sim::Memory::Flash, 0, 0x10000, first));
         EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0xFF; }));
         std::vector<std::uint8_t> second;
         ASSERT_TRUE(env.bus->ReadMemory(1, sim::Memory::Flash, 0, 0x10000, second));
         EXPECT_TRUE(Slice(second, 0, 0xEFFE) == Slice(Firmware("FFU_7330.rfw"), 0, 0xEFFE));
       }},
      {"an unreadable DROVER_SETTINGS stops the run before any device is touched",
       {Vq7330()},
       [](Env& env) { std::filesystem::create_directories(env.Scratch("dir.ini")); },
       {{{"-f", "-write", "{image}"}, 2, "", "fail",
         {"drover: DROVER_SETTINGS={scratch}/missing.ini: No such file or directory; nothing was done\n"}, "",
         {"DROVER_SETTINGS={scratch}/missing.ini"}},
        {{"-f", "-erase"}, 2, "", "fail", {"dir.ini: Is a directory"}, "", {"DROVER_SETTINGS={scratch}/dir.ini"}}},
       [](Env& env) {
         // Exit code 2 comes before any bus traffic, so device 0 shows zero transfers after both
         // steps.
         sim::DeviceInfo info;
         ASSERT_TRUE(env.bus->GetInfo(0, info));
         EXPECT_EQ(info.transfers, 0u);
       }},
      {"a reason on failure",
       {Vq7330()},
       [](Env& env) {
         // Full-length bytes with no image structure: the file passes the load size check and
         // fails the parse (41531). Example: i = 0x101 gives 0x707 + 1 = 0x708, stored as 0x08.
         std::vector<std::uint8_t> noise(0x10000);
         for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
         WriteBytes(env.Scratch("noise.rfw"), noise);
         // Three bytes, reported as shorter than any firmware image.
         WriteAll(env.Scratch("short.rfw"), "abc");
       },
       {{{"-f", "-write", "{fw7322}"}, 1, "\nBegin to Write fw!\r\nWrite fw fail!\r\n{prompt}", std::nullopt,
         {"drover: Firmware is not for the device! (41715): {fw7322} is for chip code 23; the device is a VQ7330 (chip code 21)\n"}},
        {{"-f", "-write", "{scratch}/noise.rfw"}, 1, std::nullopt, std::nullopt, {"drover: Parse FW File Fail! (41531): "}},
        {{"-f", "-write", "{scratch}/short.rfw"}, 1, std::nullopt, std::nullopt,
         {"drover: Load File Data Fail! (41530): {scratch}/short.rfw: 3 bytes, shorter than any firmware image"}}},
       nullptr},
      {"an unplug during the write names the step",
       {Vq7330()},
       [](Env& env) {
         // The device leaves the bus after transfer 60, and standard error must name the step it
         // was in.
         sim::Faults f;
         f.leaveAfter = 60;  // the simulated write of this image is in its download step then
         ASSERT_TRUE(env.bus->SetFaults(0, f));
       },
       {{{"-f", "-write", "{image}"}, 1, "\nBegin to Write fw!\r\nWrite fw fail!\r\n{prompt}", std::nullopt,
         {"drover: Update Flash Fail! (41706): the device left the bus during \"Download\"\n"}}},
       nullptr},
      {"the identity found is named when it is not on the allow-list",
       {[] {
         // The REV part of the identity is not checked, so the message is matched as two fragments
         // around it.
         sim::DeviceOptions o = Vq7330();
         o.pid = 0x1234;
         return o;
       }()},
       nullptr,
       {{{"-f", "-version"}, 1, std::nullopt, std::nullopt,
         {"drover: The Vid/Pid does not Match! (41714): the device found, VID_0B05&PID_1234&REV_",
          ", is not on the USB identity allow-list\n"}}},
       nullptr},
      {"version",
       {},
       nullptr,
       {{{"--version"}, 0, "drover {*}\n", kNoFile}, {{"-V"}, 0, "drover {*}\n", kNoFile}},
       nullptr},
      {"a wrong argument count does nothing",
       {Vq7330()},
       [](Env& env) { WriteAll(env.program.ResultPath(), "earlier"); },
       {{{"-f", "a.rfw", "-write", "-d", "1", "extra"}, 0, "", "earlier"}, {{"-f"}, 0, "", "earlier"}},
       nullptr},
      {"help",
       {},
       nullptr,
       {{{"-h"}, 0, std::nullopt, kNoFile, {}, "DROVER_SIM"}, {{"--help"}, 0, std::nullopt, kNoFile, {}, "Usage:"}},
       nullptr},
  };
}

// No fixture state of its own: each parameter is one Scenario row.
class CommandLineProgram : public ::testing::TestWithParam<Scenario> {};

// Each scenario gets a fresh bus and program copy, then every step runs the real binary as a child
// process and checks its exit code, streams and result file.
TEST_P(CommandLineProgram, Runs) {
  const Scenario& sc = GetParam();
  {
    // Env and the bus it holds go out of scope at the end of this block, after the after hook has
    // run.
    Env env(sc.folder);
    std::string error;
    // The bus sits in the scratch folder "bus"; children find it through DROVER_SIM below.
    env.bus = sim::SimBus::Open(env.Scratch("bus"), true, &error);
    ASSERT_NE(env.bus, nullptr) << error;
    // ASSERT ends the test at the first device the bus refuses, printing its error.
    for (const sim::DeviceOptions& d : sc.devices) ASSERT_GE(env.bus->AddDevice(d, &error), 0) << error;
    if (sc.before) sc.before(env);
    for (const Step& step : sc.steps) {
      std::vector<std::string> args;
      std::string joined;
      // The run gets expanded arguments, while joined keeps the table's text, so the trace shows
      // "{image}" rather than a long path.
      for (const std::string& a : step.args) {
        args.push_back(env.Expand(a));
        joined += " " + a;
      }
      SCOPED_TRACE("drover" + joined);
      // SpawnProgram removes every inherited DROVER_ variable, so only DROVER_SIM and the step's
      // own variables reach the child.
      std::vector<std::string> vars{"DROVER_SIM=" + env.Scratch("bus")};
      for (const std::string& v : step.env) vars.push_back(env.Expand(v));
      // The working directory and the stream folder are both the private root, so a relative name
      // such as "FFU_7330.rfw" resolves there and finds no image.
      const ProcessResult r = RunProcess(env.program.Exe(), args, vars, env.program.Scratch(), env.program.Scratch());
      // Both streams are printed when the exit code differs, to show why.
      EXPECT_EQ(r.exitCode, step.exitCode) << r.out << r.err;
      if (step.out) {
        EXPECT_TRUE(MatchesPattern(r.out, env.Expand(*step.out))) << "stdout: " << r.out;
      }
      // Without resultPath the result file is expected next to the program copy.
      const std::string resultPath = step.resultPath.empty() ? env.program.ResultPath() : env.Expand(step.resultPath);
      // std::nullopt skips the result check entirely; kNoFile requires the file to be absent; any
      // other text is a pattern for its contents.
      if (step.result && *step.result == kNoFile) {
        EXPECT_FALSE(std::filesystem::exists(resultPath));
      } else if (step.result) {
        const std::string result = ReadAll(resultPath);
        EXPECT_TRUE(MatchesPattern(result, env.Expand(*step.result))) << "Result.txt: " << result;
      }
      for (const std::string& part : step.errContains) {
        EXPECT_NE(r.err.find(env.Expand(part)), std::string::npos) << "stderr: " << r.err;
      }
      if (!step.outContains.empty()) {
        EXPECT_NE(r.out.find(step.outContains), std::string::npos) << r.out;
      }
    }
    // The after hook sees the bus as the last step left it.
    if (sc.after) sc.after(env);
  }
}

// gtest uses this to print a failing parameter as its scenario name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Every character that is not a letter or digit becomes '_', for example "no device" gives
// "no_device"; gtest needs such names, and distinct rows must map to distinct names.
std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// Scenarios() is evaluated once at registration; each row becomes Table/CommandLineProgram.Runs/
// followed by its name.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineProgram, ::testing::ValuesIn(Scenarios()), ScenarioName);

}  // namespace
}  // namespace drover
