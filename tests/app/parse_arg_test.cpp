// The switches of command-line mode, the console copy and "Result.txt" of a run that never
// reaches a device.
#include "app/parse_arg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_util.h"
#include "base/status.h"
#include "base/trace.h"
#include "tests/support/temp_dir.h"

namespace drover {
namespace {

using testing_support::ReadAll;
using testing_support::TempDir;
using testing_support::WriteAll;

// Points the module directory at a fresh temp dir so Result.txt lands there, and collects the
// console copy in console; parse is built after ctx because it is declared after it.
class ParseArgTest : public ::testing::Test {
 protected:
  ParseArgTest() : ctx(AppSeams{}), parse(ctx) {
    SetModuleDirectoryOverride(dir.Path());
    parse.SetConsoleWriter([this](std::string_view t) { console += t; });
  }
  // Clears the override so later tests do not write into this test's directory.
  ~ParseArgTest() override { SetModuleDirectoryOverride(std::string()); }

  // Prepends argv[0], so {"-f"} is two arguments in all.
  int Parse(std::vector<std::string> args, const std::string& program = "/opt/drover/drover") {
    args.insert(args.begin(), program);
    return parse.Parse_Arg(args);
  }
  bool ResultFileExists() {
    std::string p = dir.File("Result.txt");
    return FileExists(p);
  }

  TempDir dir;
  AppContext ctx;
  CParseArg parse;
  std::string console;
};

// Each case uses a fresh CParseArg on the shared ctx. Two to six arguments in all are accepted;
// the third picks the action when it is an exact-case keyword and the file follows it, otherwise
// it is the file and the action is 'W', so "-f fw.rfw -verify" writes. "-d" or "-D" with a number
// sets the first device, 99999999999 clamps to INT32_MAX, and a missing or non-numeric value
// leaves 0. char(0xFF) marks no action.
TEST_F(ParseArgTest, ArgumentTable) {
  const struct {
    std::vector<std::string> args;
    int answer;
    char action;
    std::string file;
    int firstDevice;
  } cases[] = {
      {{"-f", "fw.rfw"}, 1, 'W', "fw.rfw", 0},
      {{"-f", "fw.rfw", "-write"}, 1, 'W', "fw.rfw", 0},  // the fourth argument is ignored
      {{"-f", "-verify", "fw.rfw"}, 1, 'V', "fw.rfw", 0},
      {{"-f", "fw.rfw", "-verify"}, 1, 'W', "fw.rfw", 0},
      {{"-F", "fw.rfw"}, 1, 'W', "fw.rfw", 0},
      {{"-f", "-WRITE", "fw.rfw"}, 1, 'W', "-WRITE", 0},  // keywords choose by exact case
      {{"-f", "-write", "a.bin"}, 1, 'W', "a.bin", 0},
      {{"-f", "-erase"}, 1, 'E', "", 0},
      {{"-f", "-version"}, 1, 'D', "", 0},
      {{"-f", "-detect", "fw.rfw"}, 1, 'C', "fw.rfw", 0},
      {{"-f", "-dumpotp"}, 1, 'Y', "", 0},
      {{"-f", "-dumpspi", "out.bin"}, 1, 'Z', "out.bin", 0},
      {{"-f", "nonsense"}, 1, 'W', "nonsense", 0},  // traced, then written as a file
      {{"-x", "fw.rfw", "-F"}, 1, 'W', "fw.rfw", 0},  // the switch out of its place: traced only
      {{"-f", "fw.rfw", "-write", "-d", "2"}, 1, 'W', "fw.rfw", 2},
      {{"-f", "fw.rfw", "-write", "-D", "-1"}, 1, 'W', "fw.rfw", -1},
      {{"-f", "fw.rfw", "-write", "-d"}, 1, 'W', "fw.rfw", 0},
      {{"-f", "fw.rfw", "-write", "-d", "x7"}, 1, 'W', "fw.rfw", 0},
      {{"-f", "fw.rfw", "-write", "-d", "99999999999"}, 1, 'W', "fw.rfw", INT32_MAX},
      {{"-f", "fw.rfw", "-write", "-e", "2"}, 1, 'W', "fw.rfw", 0},
      {{"-f"}, 0, char(0xFF), "", 0},                                     // too few
      {{"-f", "a", "b", "c", "d", "e"}, 0, char(0xFF), "", 0},             // seven arguments
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    CParseArg p(ctx);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "/opt/drover/drover");
    EXPECT_EQ(p.Parse_Arg(args), c.answer);
    EXPECT_EQ(p.Action(), c.action);
    // File and second argument are compared only when the parse was accepted.
    if (c.answer == 1) {
      EXPECT_EQ(p.FileArgument(), c.file);
      EXPECT_EQ(p.SecondArgument(), c.args[1]);
    }
    EXPECT_EQ(p.FirstDeviceIndex(), c.firstDevice);
    EXPECT_EQ(p.ProgramDirectory(), dir.Path());
    // No case here creates Result.txt, not even the rejected ones.
    EXPECT_FALSE(ResultFileExists());
  }
}

TEST_F(ParseArgTest, SmallSpiDumpSizeIsChosenByTheKeyword) {
  // Default dump size before parsing; the "-dumpspi" keyword lowers it to 0x10000.
  EXPECT_EQ(ctx.engine.dwDumpSize, 0x40000u);
  ASSERT_EQ(Parse({"-f", "-dumpspi", "out.bin"}), 1);
  EXPECT_EQ(ctx.engine.dwDumpSize, 0x10000u);
}

TEST_F(ParseArgTest, InvalidArgumentsAreTracedOnly) {
  // Keywords and the switch are checked ignoring case, the ".rfw" test is case-sensitive; a
  // failed check is one trace line and changes nothing else.
  const struct {
    std::vector<std::string> args;
    int answer;
    int traced;
  } cases[] = {
      {{"-f", "-Bogus", "x"}, 1, 1},
      {{"-f", "a", "b", "c", "d", "e"}, 0, 1},  // seven arguments
      {{"-f"}, 0, 1},                           // two arguments
      {{"-F", "fw.rfw"}, 1, 0},
      {{"-f", "-WRITE", "fw.rfw"}, 1, 0},
      {{"-f", "-DumpSpi", "out.bin"}, 1, 0},
      {{"-f", "my.rfw.bak"}, 1, 0},
      {{"-f", "FW.RFW"}, 1, 1},
      {{"-x", "fw.rfw", "-F"}, 1, 1},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    int invalid = 0;
    // The observer captures invalid by reference, so it is removed before invalid goes out of
    // scope; "FW.RFW" is traced yet still accepted, while "my.rfw.bak" is not traced.
    SetTraceObserver([&invalid](std::string_view l) {
      invalid += l.find("Fail --- Invalid parameter!") != std::string_view::npos;
    });
    EXPECT_EQ(Parse(c.args), c.answer);
    SetTraceObserver(nullptr);
    EXPECT_EQ(invalid, c.traced);
  }
}

TEST_F(ParseArgTest, WithoutTheSwitchOnlyFailIsRecorded) {
  // "-f" counts only as an argument of its own: not inside the program's path, not inside
  // another argument.
  const struct {
    std::vector<std::string> args;
    std::string program;
  } cases[] = {
      {{"-write", "fw.rfw"}, "/opt/drover/drover"},
      {{"fw.rfw", "-write"}, "/opt/line-fixture/drover"},
      {{"-write", "my-file.rfw"}, "/opt/drover/drover"},
      {{"-ff", "fw.rfw"}, "/opt/drover/drover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args[0] + " " + c.args[1]);
    // An earlier "pass" is replaced by exactly "fail", and nothing reaches the console.
    WriteAll(dir.File("Result.txt"), "earlier\r\npass");
    EXPECT_EQ(Parse(c.args, c.program), 0);
    EXPECT_EQ(ReadAll(dir.File("Result.txt")), "fail");
    EXPECT_EQ(parse.Action(), char(0xFF));
  }
  EXPECT_EQ(console, "");
}

TEST_F(ParseArgTest, WrongArgumentCountLeavesAnEarlierResultAlone) {
  WriteAll(dir.File("Result.txt"), "earlier\r\npass");
  // Seven arguments: rejected before Result.txt is opened, so the earlier content stays.
  EXPECT_EQ(Parse({"-f", "1", "2", "3", "4", "5"}), 0);
  EXPECT_EQ(ReadAll(dir.File("Result.txt")), "earlier\r\npass");
}

// A lone "-h" or "--help" prints usage naming every action keyword, "-d N", DROVER_SIM and
// Result.txt, and returns 0; with an extra argument nothing is printed and the missing switch
// writes "fail".
TEST_F(ParseArgTest, HelpAloneWritesNoResultFile) {
  for (const char* h : {"-h", "--help"}) {
    SCOPED_TRACE(h);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Parse({h}), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* word : {"-write", "-verify", "-erase", "-version", "-detect", "-dumpotp", "-dumpspi",
                             "-d N", "DROVER_SIM", "Result.txt"})
      EXPECT_NE(out.find(word), std::string::npos) << word;
    EXPECT_FALSE(ResultFileExists());
  }
  // Not alone: the usual rules.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Parse({"-h", "x"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ReadAll(dir.File("Result.txt")), "fail");
}

TEST_F(ParseArgTest, VersionAloneWritesNoResultFile) {
  for (const char* v : {"-V", "--version"}) {
    SCOPED_TRACE(v);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Parse({v}), 0);
    // The version alone prints "drover " and the version text, then a newline, to stdout.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "drover " + ProgramVersionText() + "\n");
    EXPECT_FALSE(ProgramVersionText().empty());
    EXPECT_FALSE(ResultFileExists());
  }
}

// The cause of a device that could not be opened tells the operator what to change.
TEST(FailureCause, OpenFailureNamesTheNodeAndTheFix) {
  // With the denied flag set the cause names the node with its id in brackets, the permission
  // error, the udev rules file, the reload command and the plugdev group; empty fields and false
  // give the plain fallback text.
  DeviceOpenFailure denied{"/dev/bus/usb/001/004", "VID_0B05&PID_1996", true};
  const std::string text = OpenFailureCause(denied);
  for (const char* part : {"/dev/bus/usb/001/004 (VID_0B05&PID_1996)", "permission denied", "70-drover.rules",
                           "udevadm control --reload", "plugdev"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  EXPECT_EQ(OpenFailureCause({"", "", false}), "a device could not be opened");
}

// Print reaches the console only after AttachParentConsole, and each console copy is cut to 259
// characters while the file gets all 300. Line ends go to the console as given, but a "\n" becomes
// "\r\n" in the file; PrintPrompt writes the program directory and ">". The second OpenResultFile
// empties the file, so it holds only the text after it.
TEST_F(ParseArgTest, PrintCutsTheConsoleCopyOnly) {
  ASSERT_EQ(Parse({"-f", "-erase"}), 1);
  parse.Print("before the console is on\n");
  EXPECT_EQ(console, "");
  parse.AttachParentConsole();
  parse.OpenResultFile();
  const std::string longText(300, 'x');
  parse.Print(longText);
  EXPECT_EQ(console, std::string(259, 'x'));
  console.clear();
  parse.Print("one\ntwo\r\nthree\r");
  parse.PrintPrompt();
  EXPECT_EQ(console, "one\ntwo\r\nthree\r" + dir.Path() + ">");
  parse.OpenResultFile();  // a second open truncates
  parse.Print("Load File Data Fail!\n");
  parse.Print(longText);
  parse.PrintPrompt();
  EXPECT_EQ(ReadAll(dir.File("Result.txt")), "Load File Data Fail!\r\n" + longText + dir.Path() + ">");
}

// The table has exactly seven rows; 'C' has only a pass text and 'D' only a start text, and an
// unknown code gives nullptr.
TEST_F(ParseArgTest, ActionTableTexts) {
  const struct {
    char code;
    const char* start;
    const char* pass;
    const char* fail;
  } rows[] = {
      {'W', "Begin to Write fw!\r\n", "Write fw pass!\r\n", "Write fw fail!\r\n"},
      {'V', "Begin to Verify fw!\r\n", "Verify fw pass!\r\n", "Verify fw fail!\r\n"},
      {'E', "Begin to Erase!\r\n", "Erase pass!\r\n", "Erase fail!\r\n"},
      {'Y', "Begin to Dump OTP!\r\n", "Dump OTP pass!\r\n", "Dump OTP fail!\r\n"},
      {'Z', "Begin to Dump SPI!\r\n", "Dump SPI pass!\r\n", "Dump SPI fail!\r\n"},
      {'C', "", "Begin to Check OTP Status!\r\n", ""},
      {'D', "Begin to Get FW Ver!\r\n", "", ""},
  };
  EXPECT_EQ(ActionTable().size(), std::size(rows));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    const ActionRow* row = FindAction(r.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->startText, r.start);
    EXPECT_EQ(row->passText, r.pass);
    EXPECT_EQ(row->failText, r.fail);
  }
  EXPECT_EQ(FindAction('Q'), nullptr);
}

}  // namespace
}  // namespace drover
