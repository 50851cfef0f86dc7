/*
 * Holds two registered stop flags, one for dialog mode and one for command-line mode, as atomics,
 * so any thread can register or query them.
 */
#include "base/thread_flag.h"

#include <atomic>

namespace drover {

namespace {
std::atomic<CThreadFlag*> g_flag{nullptr};
std::atomic<CThreadFlag*> g_commandLineFlag{nullptr};
}

void SetMainDialogThreadFlag(CThreadFlag* flag) { g_flag = flag; }
CThreadFlag* MainDialogThreadFlag() { return g_flag; }

void SetCommandLineStopFlag(CThreadFlag* flag) { g_commandLineFlag = flag; }
CThreadFlag* CommandLineStopFlag() { return g_commandLineFlag; }

bool StopRequested() {
  // Either flag alone stops. A missing flag, or a value other than 1 such as 2, does not.
  for (CThreadFlag* f : {g_flag.load(), g_commandLineFlag.load()})
    if (f != nullptr && f->GetStopFlag() == 1) return true;
  return false;
}

}  // namespace drover
