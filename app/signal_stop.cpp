/*
 * Turns SIGINT and SIGTERM into a stop request on a dedicated thread and keeps the process-wide
 * record of which signal stopped the run. The constructor blocks both signals, opens a signalfd
 * for them and an eventfd for shutdown, registers m_flag as the command line's stop flag, and
 * starts Loop. The destructor writes to the eventfd, joins Loop and only then closes the
 * descriptors and restores the mask. g_stopSignal and the listener are shared between Loop and the
 * main thread.
 */
#include "app/signal_stop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace drover {

namespace {

// Holds 0 until the compare-exchange in Loop stores the first signal's number; later signals never
// overwrite it.
std::atomic<int> g_stopSignal{0};
std::mutex g_listenerLock;
std::function<void()> g_listener;

// Copies the listener under the lock and calls it without the lock, so the listener may itself
// call SetStopSignalListener without deadlocking.
void CallListener() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> g(g_listenerLock);
    listener = g_listener;
  }
  if (listener) listener();
}

// Calls write(2) directly, bypassing stdio buffering; a short or failed write is not retried.
void WriteErr(const std::string& text) {
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int StopSignalNumber() { return g_stopSignal.load(); }

const char* StopSignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
  }
}

void SetStopSignalListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> g(g_listenerLock);
  g_listener = std::move(listener);
}

CSignalStop::CSignalStop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // If blocking fails, nothing is opened and no thread starts, so Active() reports false.
  if (::pthread_sigmask(SIG_BLOCK, &set, &m_oldMask) != 0) return;
  m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (m_signalFd < 0 || m_wakeFd < 0) {
    if (m_signalFd >= 0) ::close(m_signalFd);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    m_signalFd = m_wakeFd = -1;
    ::pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
    return;
  }
  // Cleared so that a new object does not report a signal from an earlier run.
  g_stopSignal = 0;
  SetCommandLineStopFlag(&m_flag);
  m_thread = std::thread([this] { Loop(); });
}

CSignalStop::~CSignalStop() {
  if (m_thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
  }
  // Unregisters only if no other flag has been registered since.
  if (CommandLineStopFlag() == &m_flag) SetCommandLineStopFlag(nullptr);
  if (m_signalFd >= 0) {
    ::close(m_signalFd);
    ::close(m_wakeFd);
    // A signal that arrived after the run ended is still pending: it takes its default
    // effect once unblocked, as it would have without this object.
    ::pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
  }
}

void CSignalStop::Loop() {
  for (;;) {
    pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    // A failed poll, such as one interrupted by EINTR, just polls again.
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake descriptor is checked first, so shutdown wins even when a signal is pending at the
    // same moment.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(m_signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signo = static_cast<int>(info.ssi_signo);
    int expected = 0;
    if (g_stopSignal.compare_exchange_strong(expected, signo)) {
      // Only the flag is set here; the main thread reaches its next stop check and ends the
      // run in order, with the result files written.
      m_flag.SetStopFlag(1);
      CallListener();
      WriteErr(std::string("drover: ") + StopSignalName(signo) +
               ": stopping at the next check; a second signal ends the program at once\n");
      continue;
    }
    // A second signal calls _exit(128 + signo), e.g. 130 for SIGINT (2) and 143 for SIGTERM (15).
    // This skips destructors, atexit handlers and stdio flushing.
    CallListener();
    WriteErr(std::string("drover: second signal (") + StopSignalName(signo) + "): ending at once\n");
    ::_exit(128 + signo);
  }
}

}  // namespace drover
