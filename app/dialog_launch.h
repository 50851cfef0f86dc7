#pragma once
// Dialog mode from the command-line program: the window lives in "drover-dialog" beside the
// program, started in place of this process.
#include <string>

namespace drover {

inline constexpr const char* kDialogProgramName = "drover-dialog";

// True when a window can be shown: a display (DISPLAY, WAYLAND_DISPLAY) or a platform chosen
// through QT_QPA_PLATFORM.
bool DisplayAvailable();
// The line standard error gets when there is none.
std::string NoDisplayText();

// Executes drover-dialog from the program's directory with the same arguments. Answers only
// on failure: 1, with the reason on standard error (no display, program missing).
int LaunchDialogProgram(int argc, char** argv);

}  // namespace drover
