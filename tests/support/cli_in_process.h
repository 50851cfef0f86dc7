#pragma once
// The command-line program run inside the test's own process: a fresh directory that is both
// the program directory and the working directory, a simulated bus in it, the burn record's
// clock fixed at 2024-03-05 09:07:02, and per run a new application object whose transport
// goes through the bus (or a backend the test puts in front of it) on a virtual clock of its
// own. Construction and destruction put the working directory, the record clock and the last
// status back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/drover_app.h"
#include "app/result_records.h"
#include "base/clock.h"
#include "base/status.h"
#include "sim/sim_bus.h"
#include "tests/support/temp_dir.h"
#include "transport/kes_device.h"
#include "transport/transport_service.h"

namespace drover::testing_support {

// The burn record's date and time in every in-process run: 2024-03-05 09:07:02, local time.
inline std::time_t FixedRecordTime() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 2;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

class InProcessCommandLine {
 public:
  InProcessCommandLine() {
    std::string error;
    bus = sim::SimBus::Open(dir.File("bus"), true, &error);
    EXPECT_NE(bus, nullptr) << error;
    backend = bus;
    EXPECT_TRUE(::getcwd(m_oldCwd, sizeof m_oldCwd) != nullptr);
    EXPECT_EQ(::chdir(dir.Path().c_str()), 0);
    SetRecordTimeSource(FixedRecordTime);
  }
  ~InProcessCommandLine() {
    SetRecordTimeSource(nullptr);
    EXPECT_EQ(::chdir(m_oldCwd), 0);
    SetLastStatus(0);
  }
  InProcessCommandLine(const InProcessCommandLine&) = delete;
  InProcessCommandLine& operator=(const InProcessCommandLine&) = delete;

  // One run of the program with the arguments after its name; settings replace the built-in
  // settings text when given. Answers the exit code; the console text is in `out`.
  int Run(const std::vector<std::string>& tail, const std::optional<std::string>& settings = std::nullopt) {
    AppSeams seams = DefaultAppSeams();
    clock.reset();
    seams.chooseClock = [this](bool) {
      clock = std::make_shared<VirtualClock>();
      return clock;
    };
    std::shared_ptr<usb::IUsbBackend> through = backend;
    seams.startTransport = [through](std::uint32_t lib) { StartTransport(lib, through); };
    // What the run leaves just before the program closes its device.
    const auto close = seams.closeDevice;
    seams.closeDevice = [this, close](AppContext& ctx) {
      deviceOpenAtEnd = CurrentDevice() != nullptr;
      statusAtEnd = GetLastStatus();
      close(ctx);
    };
    AppOptions options;
    options.programDirectory = dir.Path();
    options.settingsText = settings;
    CDroverApp app(seams, options);
    std::vector<std::string> args = tail;
    args.insert(args.begin(), dir.File("drover"));
    ::testing::internal::CaptureStdout();
    if (captureStderr) ::testing::internal::CaptureStderr();
    const int code = app.Run(args);
    if (captureStderr) err = ::testing::internal::GetCapturedStderr();
    out = ::testing::internal::GetCapturedStdout();
    return code;
  }

  std::string File(const std::string& name) const { return dir.File(name); }

  TempDir dir;
  std::shared_ptr<sim::SimBus> bus;
  // The transport's backend for the next runs: the bus, or a recorder in front of it.
  std::shared_ptr<usb::IUsbBackend> backend;
  std::string out;                        // console text of the last run
  bool captureStderr = false;             // keep what the runs write to standard error in `err`
  std::string err;
  std::shared_ptr<VirtualClock> clock;    // the last run's clock (none when it chose none)
  std::uint32_t statusAtEnd = 0;          // last status when the program closed its device
  bool deviceOpenAtEnd = false;           // whether a device was still open then

 private:
  char m_oldCwd[4096] = {};
};

}  // namespace drover::testing_support
