// The real program with standard error on a pseudo-terminal of a fixed, narrow width, on the
// simulated bus: the progress line is drawn, never reaches the terminal's last column, and is
// wiped when the run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sim/sim_bus.h"
#include "tests/app/cli_harness.h"

namespace drover {
namespace {

using namespace testing_support;

struct TerminalRun {
  int exitCode = -1;
  std::string terminal;  // everything written to standard error, as the terminal got it
};

// Runs exe in scratch with standard error on a new pseudo-terminal of columns x 24 and
// standard output in a file of scratch (the environment as SpawnProgram makes it).
TerminalRun RunOnTerminal(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& scratch, unsigned short columns) {
  TerminalRun r;
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = 24;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return r;
  // The child keeps only its standard error on the terminal: the test's own descriptors of
  // it must not stay open in the program.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ChildStreams io;
  io.out = scratch + "/stdout.txt";
  io.errFd = slave;
  const pid_t pid = SpawnProgram(exe, args, env, scratch, io);
  ::close(slave);
  // The master reads until the last holder of the terminal's other side has gone (EIO).
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      r.terminal.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(master);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

TEST(CliTerminal, ProgressLineStaysWithinANarrowTerminalAndIsWiped) {
  ProgramCopy program;
  std::string error;
  const auto bus = sim::SimBus::Open(program.Scratch() + "/bus", true, &error);
  ASSERT_NE(bus, nullptr) << error;
  sim::DeviceOptions o;
  o.ic = "VQ7330";
  o.vid = 0x0B05;
  o.pid = 0x1996;
  o.image = Firmware("FFU_0B05_1996.rfw");
  ASSERT_GE(bus->AddDevice(o, &error), 0) << error;

  constexpr unsigned short kColumns = 50;
  const TerminalRun r = RunOnTerminal(
      program.Exe(), {"-f", "-write", std::string(DROVER_FIRMWARE_DIR) + "/FFU_7330.rfw"},
      {"DROVER_SIM=" + program.Scratch() + "/bus"}, program.Scratch(), kColumns);
  ASSERT_EQ(r.exitCode, 0) << r.terminal;

  // Every piece between line starts (a carriage return or a new line), erase codes left out,
  // stays short of the last column.
  std::size_t drawn = 0;
  bool bytesShown = false;
  std::string piece;
  const auto endPiece = [&] {
    for (std::size_t at; (at = piece.find("\x1b[K")) != std::string::npos;) piece.erase(at, 3);
    EXPECT_LT(piece.size(), kColumns) << piece;
    if (piece.find('%') != std::string::npos) ++drawn;
    if (piece.find("Download") != std::string::npos && piece.find("KiB") != std::string::npos) bytesShown = true;
    piece.clear();
  };
  for (const char c : r.terminal) {
    if (c == '\r' || c == '\n') {
      endPiece();
    } else {
      piece += c;
    }
  }
  endPiece();
  EXPECT_GT(drawn, 3u) << r.terminal;
  EXPECT_TRUE(bytesShown) << r.terminal;
  // The last line drawn is wiped again.
  const std::size_t lastDraw = r.terminal.rfind('%');
  ASSERT_NE(lastDraw, std::string::npos);
  EXPECT_NE(r.terminal.find("\r\x1b[K", lastDraw), std::string::npos) << r.terminal;
}

}  // namespace
}  // namespace drover
