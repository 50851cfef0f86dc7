#pragma once
// Ctrl-C and SIGTERM in command-line mode. The two signals are blocked in the calling thread
// before any other thread exists, so every later thread inherits the mask and no thread is
// ever interrupted by them; a thread of their own reads them from a signalfd. The first one
// sets the run's stop flag, which every stop check of the engine consults, so the run ends at
// its next check with nothing half-programmed marked valid. A second one ends the process at
// once.
#include <csignal>
#include <functional>
#include <thread>

#include "base/thread_flag.h"

namespace drover {

class CSignalStop {
 public:
  // Blocks SIGINT and SIGTERM, registers the stop flag and starts the signal thread. When the
  // signalfd cannot be made the mask is restored and the signals keep their default effect.
  CSignalStop();
  // Ends the signal thread, unregisters the flag and restores the signal mask.
  ~CSignalStop();
  CSignalStop(const CSignalStop&) = delete;
  CSignalStop& operator=(const CSignalStop&) = delete;

  bool Active() const { return m_thread.joinable(); }
  CThreadFlag& Flag() { return m_flag; }

 private:
  void Loop();

  CThreadFlag m_flag;
  sigset_t m_oldMask{};
  int m_signalFd = -1;
  int m_wakeFd = -1;  // eventfd that ends the thread
  std::thread m_thread;
};

// The signal that stopped the run (SIGINT, SIGTERM), or 0 while none arrived.
int StopSignalNumber();
// "SIGINT", "SIGTERM" or "signal N".
const char* StopSignalName(int signalNumber);
// Called on the signal thread when the first signal arrived (after the flag is set), and just
// before a second signal ends the process: the command line wipes its progress line here.
void SetStopSignalListener(std::function<void()> listener);

}  // namespace drover
