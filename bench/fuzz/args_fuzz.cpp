// libFuzzer target of the command-line argument parser (CParseArg::Parse_Arg) and the mode
// choice of the application (IsDialogModeTail). The input is split into arguments at NUL and
// line-feed bytes; the program name goes first. Whatever the arguments, the parser must keep
// its grammar: it accepts only with "-f" among them and 2 to 5 arguments after the program;
// an accepted run has an action of the table, a keyword action takes its file from the
// third argument (none without it), anything else in the keyword position is the file of a
// write, and "-d" as the fourth argument is the only way to another first device.
//
// "Result.txt" of a refused run goes into a directory made once for the whole run, under
// $TMPDIR when it is set: every refused input rewrites that file, so a directory in memory
// (TMPDIR=/dev/shm) keeps the run from waiting on the disk.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/drover_app.h"
#include "app/parse_arg.h"
#include "base/file_util.h"
#include "base/strfmt.h"

namespace {

using namespace drover;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Made once; removed when the fuzzer ends normally. A plain buffer, so that it outlives every
// other static object the exit handler might run after.
char g_scratch[4096];

void MakeScratchDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/drover-args-fuzz-XXXXXX";
  // A setup failure is not a finding: say what is wrong and stop without an artifact.
  const auto refuse = [&path] {
    std::fprintf(stderr, "args_fuzz: cannot make a scratch directory %s (set TMPDIR to a writable directory)\n",
                 path.c_str());
    std::_Exit(2);
  };
  if (path.size() >= sizeof g_scratch) refuse();
  path.copy(g_scratch, path.size());
  g_scratch[path.size()] = '\0';
  if (!::mkdtemp(g_scratch)) refuse();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    MakeScratchDirectory();
    SetModuleDirectoryOverride(g_scratch);
    return true;
  }();
  (void)ready;

  std::vector<std::string> args{"/opt/drover/drover"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\0' || c == '\n') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (size > 0) args.push_back(current);
  if (args.size() > 8) return 0;  // nothing new lies beyond the arguments the grammar counts

  const std::vector<std::string> tail(args.begin() + 1, args.end());
  (void)IsDialogModeTail(tail);

  AppContext ctx{AppSeams{}};
  CParseArg parse(ctx);
  std::string console;
  parse.SetConsoleWriter([&console](std::string_view t) { console += t; });
  const int answer = parse.Parse_Arg(args);
  Check(answer == 0 || answer == 1);

  const bool help = args.size() == 2 && (args[1] == "-h" || args[1] == "--help" || args[1] == "-V" || args[1] == "--version");
  bool hasSwitch = false;
  for (std::size_t i = 1; i < args.size(); ++i) hasSwitch = hasSwitch || EqualsNoCase(args[i], "-f");
  const bool accepted = !help && hasSwitch && args.size() >= 3 && args.size() <= 6;
  Check((answer == 1) == accepted);
  if (!accepted) return 0;

  const ActionRow* row = FindAction(parse.Action());
  Check(row != nullptr);
  Check(parse.SecondArgument() == args[2]);
  if (row->keyword == args[2]) {
    Check(parse.FileArgument() == (args.size() > 3 ? args[3] : std::string()));
  } else {
    Check(parse.Action() == kActionWrite && parse.FileArgument() == args[2]);
  }
  if (parse.FirstDeviceIndex() != 0) Check(args.size() > 5 && EqualsNoCase(args[4], "-d"));
  return 0;
}
