/*
 * Replaces the running process with the window program from the program's directory, after
 * checking the environment for a display.
 */
#include "app/dialog_launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file_util.h"

namespace drover {

namespace {
bool Set(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set to an empty string counts as unset.
  return v && *v;
}
}  // namespace

bool DisplayAvailable() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

std::string NoDisplayText() {
  return "drover: dialog mode needs a display (DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM=offscreen); "
         "give an action for command-line mode, see drover --help\n";
}

int LaunchDialogProgram(int argc, char** argv) {
  if (!DisplayAvailable()) {
    std::fputs(NoDisplayText().c_str(), stderr);
    return 1;
  }
  const std::string program = GetModuleDirectory(true) + kDialogProgramName;
  std::vector<char*> args;
  args.push_back(const_cast<char*>(program.c_str()));
  // The first argument becomes the window program's full path; every other argument is passed on
  // unchanged, with the nullptr terminator that execv requires.
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  // execv returns only when it fails, so this line runs only if the window program could not be
  // started.
  std::fprintf(stderr, "drover: cannot start the window program %s: %s\n", program.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace drover
