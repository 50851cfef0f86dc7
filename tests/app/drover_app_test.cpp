/*
 * Tests CDroverApp's start-up and tear-down by giving it AppSeams whose lambdas each append a name
 * to a shared Journal, so a test can compare the order of seam calls with an expected list.
 * FakeExecutor stands in for the command-line executor: it answers Parse_Arg and PrepareDevice
 * from Journal fields and posts a chosen identifier when executing. DroverAppTest::Run builds a
 * fresh app for each call, so every tear-down seam has run by the time it returns. Further cases
 * cover mode choice, the exit code, empty seams, settings and the debug log; tests that change the
 * global last status set it back to 0.
 */
#include "app/drover_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/debug_channel.h"
#include "base/file_util.h"
#include "base/settings.h"
#include "base/status.h"
#include "tests/support/temp_dir.h"

namespace drover {
namespace {

using testing_support::ReadAll;
using testing_support::TempDir;
using testing_support::WriteAll;

// Records every call start-up and tear-down make into the seams, in order.
struct Journal {
  // One entry per seam call, in call order; tests compare the list whole or scan it for particular
  // entries.
  std::vector<std::string> events;
  // Returned by Parse_Arg; with 0 the run stops before PrepareDevice and never closes the device.
  int parseAnswer = 1;
  // Returned by PrepareDevice; with 0 the run stops before Excute_Arg, although the device is
  // still closed.
  int prepareAnswer = 1;
  // Identifier posted on execute: kIdFirmwareUpdateOk gives exit code 0, while kIdEraseFlashOk and
  // kIdEraseFlashFail give 1.
  std::uint32_t postOnExecute = kIdFirmwareUpdateOk;
};

class FakeExecutor final : public ICommandLineExecutor {
 public:
  explicit FakeExecutor(Journal& j) : m_j(j) {}
  // Logging the destructor shows when the app drops the executor: after "release ic types" and
  // before the transport stops.
  ~FakeExecutor() override { m_j.events.push_back("~executor"); }
  // Each argument is prefixed with "|", so {exe, "-f", "-write", "a.rfw"} is logged as
  // "parse|exe|-f|-write|a.rfw".
  int Parse_Arg(const std::vector<std::string>& commandLine) override {
    std::string joined;
    for (const std::string& a : commandLine) joined += "|" + a;
    m_j.events.push_back("parse" + joined);
    return m_j.parseAnswer;
  }
  void AttachParentConsole() override { m_j.events.push_back("console"); }
  void Print(const std::string& text) override { m_j.events.push_back("print:" + text); }
  int PrepareDevice() override {
    m_j.events.push_back("prepare");
    return m_j.prepareAnswer;
  }
  int Excute_Arg() override {
    m_j.events.push_back("execute");
    // The posted identifier is what ExitCodeFollowsTheLastStatus varies to move the exit code.
    PostToDialog(UM_RESULT, m_j.postOnExecute, 0);
    return 1;
  }

 private:
  Journal& m_j;
};

// Every lambda holds the journal by reference, so the Journal must outlive the app built from
// these seams.
AppSeams FakeSeams(Journal& j) {
  AppSeams s;
  s.createIcTypes = [&j](AppContext&) { j.events.push_back("ic types"); };
  s.releaseIcTypes = [&j](AppContext&) { j.events.push_back("release ic types"); };
  s.createExecutor = [&j](AppContext&) {
    j.events.push_back("executor");
    return std::make_unique<FakeExecutor>(j);
  };
  s.createDeviceFlow = [&j](AppContext&) { j.events.push_back("device flow"); };
  s.closeDevice = [&j](AppContext&) { j.events.push_back("close device"); };
  s.startTransport = [&j](std::uint32_t lib) { j.events.push_back("start transport " + std::to_string(lib)); };
  s.stopTransport = [&j](std::uint32_t lib) { j.events.push_back("stop transport " + std::to_string(lib)); };
  // ModeChoice looks for exactly "dialog exists", so dialog mode needs the main dialog to exist
  // during runDialog with command-line mode off.
  s.runDialog = [&j](AppContext& ctx) {
    j.events.push_back(std::string("dialog") + (MainDialogExists() ? " exists" : "") +
                       (ctx.bCommandLineMode ? " command-line" : ""));
  };
  return s;
}

class DroverAppTest : public ::testing::Test {
 protected:
  // Prepends a program path inside the temp dir as argv[0] and defaults the program directory to
  // that dir; the version is read before the app is destroyed at return.
  int Run(std::vector<std::string> args, AppOptions options = {}) {
    if (options.programDirectory.empty()) options.programDirectory = dir.Path();
    args.insert(args.begin(), dir.File("drover"));
    CDroverApp app(FakeSeams(journal), options);
    const int code = app.Run(args);
    version = app.Context().strVersion;
    return code;
  }
  TempDir dir;
  Journal journal;
  std::string version;
};

// Set-up runs before parsing, the console is attached and a newline printed before prepare, and
// tear-down ends with the executor destroyed and the transport stopped.
TEST_F(DroverAppTest, CommandLineModeRunsInTheStatedOrder) {
  EXPECT_EQ(Run({"-f", "-write", "a.rfw"}), 0);
  const std::string exe = dir.File("drover");
  const std::vector<std::string> expected = {
      "ic types", "executor", "device flow", "start transport 0",
      "parse|" + exe + "|-f|-write|a.rfw", "console", "print:\n", "prepare", "execute", "close device",
      "release ic types", "~executor", "stop transport 0"};
  EXPECT_EQ(journal.events, expected);
  EXPECT_EQ(version, ReduceVersionText(DROVER_VERSION_TEXT));
}

// Only an empty tail or a lone "/forcerestart" in any letter case picks dialog mode; without the
// slash, or with a second argument, the tail is parsed as a command line.
TEST_F(DroverAppTest, ModeChoice) {
  const struct {
    std::vector<std::string> tail;
    bool dialog;
  } cases[] = {
      {{}, true},
      {{"/forcerestart"}, true},
      {{"/ForceRestart"}, true},
      {{"/FORCERESTART"}, true},
      {{"-f", "x.rfw"}, false},
      {{"nonsense"}, false},
      {{"/forcerestart", "-f"}, false},
      {{"forcerestart"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail.empty() ? "<empty>" : c.tail[0]);
    journal.events.clear();
    EXPECT_EQ(IsDialogModeTail(c.tail), c.dialog);
    Run(c.tail);
    bool ranDialog = false, parsed = false;
    for (const std::string& e : journal.events) {
      if (e == "dialog exists") ranDialog = true;
      if (e.rfind("parse", 0) == 0) parsed = true;
    }
    EXPECT_EQ(ranDialog, c.dialog);
    EXPECT_EQ(parsed, !c.dialog);
    // Each run removes the main dialog again, so the next case starts without one.
    EXPECT_FALSE(MainDialogExists());
  }
}

TEST_F(DroverAppTest, ExitCodeFollowsTheLastStatus) {
  const struct {
    const char* name;
    int parse;
    int prepare;
    std::uint32_t posted;
    int code;
    bool executed;
  } cases[] = {
      {"clearing identifier", 1, 1, kIdFirmwareUpdateOk, 0, true},
      {"erase passed: not a clearing identifier", 1, 1, kIdEraseFlashOk, 1, true},
      {"failure identifier", 1, 1, kIdEraseFlashFail, 1, true},
      {"command line that does not parse", 0, 1, kIdEraseFlashFail, 0, false},
      {"preparation fails without posting", 1, 0, kIdEraseFlashFail, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Journal gives each case empty events before its answers are set.
    journal = Journal{};
    journal.parseAnswer = c.parse;
    journal.prepareAnswer = c.prepare;
    journal.postOnExecute = c.posted;
    EXPECT_EQ(Run({"-f", "-erase"}), c.code);
    // Run's exit code is the global last status left by the run.
    EXPECT_EQ(GetLastStatus(), static_cast<std::uint32_t>(c.code));
    bool executed = false, closed = false;
    for (const std::string& e : journal.events) {
      executed |= e == "execute";
      closed |= e == "close device";
    }
    EXPECT_EQ(executed, c.executed);
    EXPECT_EQ(closed, c.parse == 1);  // the device is closed whenever an action was parsed
  }
  // Clears the global last status so later tests do not start with this test's value.
  SetLastStatus(0);
}

TEST_F(DroverAppTest, PartsNotBuiltSaySoAndFail) {
  for (const std::vector<std::string>& tail : {std::vector<std::string>{}, std::vector<std::string>{"-f", "x.rfw"}}) {
    SCOPED_TRACE(tail.size());
    AppOptions options;
    options.programDirectory = dir.Path();
    // Empty seams: in both modes Run returns 1 and stderr names each part that is not built.
    CDroverApp app(AppSeams{}, options);
    std::vector<std::string> args = tail;
    args.insert(args.begin(), "drover");
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.Run(args), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(tail.empty() ? "dialog mode is not built yet" : "command-line mode is not built yet"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("the transport is not built yet"), std::string::npos);
  }
  SetLastStatus(0);
}

TEST_F(DroverAppTest, SettingsComeFromTheBuiltInTextOnly) {
  // A read-only "config.ini" beside the program is made writable; its content is not read.
  const std::string config = dir.File("config.ini");
  WriteAll(config, "[Drover Config]\r\nAutoRun=1\r\nWait Time=7\r\n");
  ::chmod(config.c_str(), 0444);
  std::vector<std::string> seen;
  AppSeams seams = FakeSeams(journal);
  // Read while the app runs: AutoRun stays 0 and Wait Time 5000 although the file says 1 and 7,
  // CheckVIDPID_INI reads 1 and iIniType is 0.
  seams.createIcTypes = [&seen](AppContext& ctx) {
    seen.push_back(std::to_string(ConfigInt("CheckVIDPID_INI", 0)) + " " + std::to_string(ConfigInt("AutoRun", 0)) +
                   " " + std::to_string(ConfigInt("Wait Time", 5000)) + " " + std::to_string(ctx.iIniType));
  };
  AppOptions options;
  options.programDirectory = dir.Path();
  CDroverApp app(seams, options);
  EXPECT_EQ(app.Run({"drover", "-f", "-version"}), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"1 0 5000 0"});
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The owner's write bit is set after the run, while the file's bytes are left as written.
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(ReadAll(config), "[Drover Config]\r\nAutoRun=1\r\nWait Time=7\r\n");
  // After the exit the store is gone: every key reads its default again.
  EXPECT_EQ(ConfigInt("CheckVIDPID_INI", 0), 0u);
}

TEST_F(DroverAppTest, DebugLogSettingCapturesTheRun) {
  AppSeams seams = FakeSeams(journal);
  seams.startTransport = [](std::uint32_t lib) { OutputDebugString("transport " + std::to_string(lib) + ";"); };
  seams.stopTransport = [](std::uint32_t) { OutputDebugString("stopped;"); };
  AppOptions options;
  options.programDirectory = dir.Path();
  // Debug Log=1 sends OutputDebugString text to DebugLog.txt in the program directory; Lib Type=2
  // reaches the transport seams as 2 and Ini Type=1 reaches ctx.iIniType.
  options.settingsText = "[Drover Config]\r\nDebug Log=1\r\nLib Type=2\r\nIni Type=1\r\n";
  int iniType = -1;
  seams.createDeviceFlow = [&iniType](AppContext& ctx) { iniType = static_cast<int>(ctx.iIniType); };
  CDroverApp app(seams, options);
  testing::internal::CaptureStdout();
  EXPECT_EQ(app.Run({"drover", "-f", "-version"}), 0);
  // Captured only to keep the run's output out of the test log; its content is not checked.
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(DebugCaptureRunning());
  // The file holds exactly the two transport strings in order, so the capture covers start and
  // stop of the transport and nothing else was logged.
  EXPECT_EQ(ReadAll(dir.File("DebugLog.txt")), "transport 2;stopped;");
  EXPECT_EQ(iniType, 1);
}

}  // namespace
}  // namespace drover
