#pragma once
// The main dialog's controller against the simulated bus on the virtual clock, with doubles
// for the window, the message boxes, the password prompt, the restart and the device events.
// The test thread is the user-interface thread: it drains the dialog's queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/dialog_device_events.h"
#include "app/dialog_main.h"
#include "app/settings_store.h"
#include "app/station_ports.h"
#include "base/clock.h"
#include "base/file_util.h"
#include "base/message_box.h"
#include "base/settings.h"
#include "base/status.h"
#include "base/thread_flag.h"
#include "engine/dev_flow.h"
#include "image/image_format.h"
#include "resources/resource.h"
#include "sim/sim_bus.h"
#include "tests/support/temp_dir.h"
#include "transport/kes_device.h"
#include "transport/named_lock.h"
#include "transport/port_lock.h"
#include "transport/transport_service.h"

namespace drover::dialog_test {

using testing_support::ReadAll;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

inline constexpr int kImage0B05_1996 = 3040;  // the built-in image of VID_0B05&PID_1996

inline Bytes BuiltInImage(int id = kImage0B05_1996) {
  const auto image = res::FindResource(kFirmwareResourceType, id);
  return {image.begin(), image.end()};
}

// The image with its eight version bytes (at 0x100C in an image of 64 KiB or more) replaced.
inline Bytes WithVersion(Bytes image, std::array<std::uint8_t, 8> e) {
  std::copy(e.begin(), e.end(), image.begin() + 0x100C);
  return image;
}
inline std::array<std::uint8_t, 8> VersionBytes(const Bytes& image) {
  std::array<std::uint8_t, 8> e{};
  std::copy_n(image.begin() + 0x100C, 8, e.begin());
  return e;
}

class FakeView final : public IDialogView {
 public:
  void Render(const DialogControls& c) override {
    last = c;
    if (c.progress > highestProgress) highestProgress = c.progress;
    if (lefts.empty() || lefts.back() != c.leftText) lefts.push_back(c.leftText);
    if (verdicts.empty() || verdicts.back() != c.verdictText) verdicts.push_back(c.verdictText);
  }
  void EndDialog(int code) override {
    ended = true;
    endCode = code;
  }
  DialogControls last;
  int highestProgress = 0;
  std::vector<std::string> lefts;
  std::vector<std::string> verdicts;
  bool ended = false;
  int endCode = 0;
};

// Answers the queued answers in turn, then the default button; records what was shown.
class ScriptedBox final : public IMessageBox {
 public:
  int Show(const std::string& text, const std::string& caption, unsigned type) override {
    std::lock_guard<std::mutex> g(lock);
    shown.push_back({text, caption, type});
    if (answers.empty()) return type == MB_OK ? IDOK : IDNO;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  struct Shown {
    std::string text, caption;
    unsigned type;
  };
  bool Has(const std::string& text) const {
    std::lock_guard<std::mutex> g(lock);
    for (const Shown& s : shown)
      if (s.text == text) return true;
    return false;
  }
  mutable std::mutex lock;
  std::deque<int> answers;
  std::vector<Shown> shown;
};

class FakeInputBox final : public IInputBox {
 public:
  int DoModal(std::string& entered) override {
    ++calls;
    entered = answer == IDOK ? text : std::string();
    return answer;
  }
  int answer = IDCANCEL;
  std::string text;
  int calls = 0;
};

class FakeRestart final : public ISystemRestart {
 public:
  bool Restart() override {
    ++calls;
    return answer;
  }
  bool answer = false;
  int calls = 0;
};

class FakeEvents final : public IDeviceEvents {
 public:
  void Subscribe(Callback c) override { callback = std::move(c); }
  void Unsubscribe() override { callback = nullptr; }
  void Fire(const std::string& instance, bool arrived) {
    if (callback) callback(instance, arrived);
  }
  Callback callback;
};

// Forwards the engine's posts to the dialog and holds the worker at one chosen post until the
// test, as the user-interface thread, has acted (a click in the middle of a job).
class HoldingSink final : public IPostSink {
 public:
  explicit HoldingSink(IPostSink& dialog) : m_dialog(dialog) {}
  void HoldAt(std::uint32_t message, std::uintptr_t first) {
    m_message = message;
    m_first = first;
  }
  // Holds at the message whatever its first parameter (an outcome whose identifier varies).
  static constexpr std::uintptr_t kAnyFirst = ~std::uintptr_t{0};
  void OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t second) override {
    m_dialog.OnPost(message, first, second);
    if (message == m_message && (m_first == kAnyFirst || first == m_first) && !m_held.exchange(true)) {
      reached.Set();
      release.WaitReal(30000);
    }
  }
  CEvent reached{true, false};
  CEvent release{true, false};

 private:
  IPostSink& m_dialog;
  std::uint32_t m_message = 0;
  std::uintptr_t m_first = 0;
  std::atomic<bool> m_held{false};
};

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_clock = std::make_shared<VirtualClock>();
    m_scopedClock = std::make_unique<ScopedClock>(m_clock);
    m_busDir = std::make_unique<TempDir>();
    m_programDir = std::make_unique<TempDir>();
    std::string error;
    bus = sim::SimBus::Open(m_busDir->Path(), true, &error);
    ASSERT_NE(bus, nullptr) << error;
    ASSERT_TRUE(StartTransport(0, bus->Backend()));
    UsePortEnvironment("");
    box = std::make_shared<ScriptedBox>();
    SetMessageBox(box);
    SetModuleDirectoryOverride(ProgramDir());
    ::setenv("DROVER_RESULT_DIR", ProgramDir().c_str(), 1);
    UseSettings("");
    SetLastStatus(0);
  }

  void TearDown() override {
    if (hold) {
      hold->release.Set();
      SetPostSink(dlg.get());
    }
    dlg.reset();
    hold.reset();
    if (ctx) ctx->ReleaseSharedObjects();
    ctx.reset();
    EndPortJob();
    SetPortPolicy({});
    SetPortLockDirectory("");
    SetNamedLockDirectory("");  // the bus directory ApplyPortEnvironment chose goes away now
    StopTransport();
    SetMainDialogExists(false);
    SetPostSink(nullptr);
    SetMainDialogThreadFlag(nullptr);
    SetMessageBox(nullptr);
    SetSettingsStore(nullptr);
    SetModuleDirectoryOverride("");
    ::unsetenv("DROVER_RESULT_DIR");
    m_scopedClock.reset();
    SetLastStatus(0);
    bus.reset();
    m_busDir.reset();
    m_programDir.reset();
  }

  // A world of its own for the next case of a table: a new bus, program directory and clock,
  // and new test doubles, as a test of its own would start.
  void Fresh() {
    TearDown();
    SetUp();
    view = FakeView{};
    input = std::make_shared<FakeInputBox>();
    restart = std::make_shared<FakeRestart>();
    events = std::make_shared<FakeEvents>();
    busEvents = false;
    wakeUps = 0;
  }

  // The port policy the window program takes from its environment on this bus: job locks in
  // the bus's directory, and the DROVER_PORT pin when one is given.
  void UsePortEnvironment(const std::string& pin) {
    ::setenv("DROVER_SIM", m_busDir->Path().c_str(), 1);
    if (pin.empty())
      ::unsetenv("DROVER_PORT");
    else
      ::setenv("DROVER_PORT", pin.c_str(), 1);
    ApplyPortEnvironment(true);
    ::unsetenv("DROVER_SIM");
    ::unsetenv("DROVER_PORT");
  }
  // The port path of a simulated device ("1-2").
  std::string Port(int n) { return PortPathFromLocation(Info(n).locationPath); }

  const std::string& ProgramDir() const { return m_programDir->Path(); }
  std::string ProgramFile(const std::string& name) const { return m_programDir->File(name); }
  std::shared_ptr<CDevFlow> Flow() const { return dlg->Flow(); }

  // The built-in settings text's two keys, then the test's lines.
  void UseSettings(const std::string& lines) {
    SetSettingsStore(std::make_shared<CIniSettingsStore>("[Drover Config]\r\nCheckVIDPID_INI=1\r\n" + lines));
  }

  int Add(sim::DeviceOptions o = {}) {
    std::string error;
    const int n = bus->AddDevice(o, &error);
    EXPECT_GE(n, 0) << error;
    return n;
  }
  // A second model of the allow-list (PID 0x1A52), blank: told apart from the default one in
  // the device list.
  static sim::DeviceOptions OtherModel() {
    sim::DeviceOptions o;
    o.pid = 0x1A52;
    return o;
  }
  static sim::DeviceOptions Running(const Bytes& image) {
    sim::DeviceOptions o;
    o.image = image;
    return o;
  }

  // The application's shared objects, then the dialog, initialised (the survey has run).
  void Open() {
    ctx = std::make_unique<AppContext>(DefaultAppSeams());
    ctx->strVersion = "3.0.0.1";
    ctx->CreateSharedObjects();
    SetMainDialogExists(true);
    DialogPorts ports;
    ports.view = &view;
    ports.inputBox = input;
    ports.restart = restart;
    if (busEvents)
      ports.deviceEvents = std::make_shared<CBackendDeviceEvents>(bus->Backend());
    else
      ports.deviceEvents = events;
    ports.createWakeUp = [this]() -> std::unique_ptr<IWakeUp> {
      ++wakeUps;
      return nullptr;
    };
    dlg = std::make_unique<CPellbrook_AllInOne_TqproxyDlg>(*ctx, ports);
    dlg->OnInitDialog();
    Settle();
  }

  // Drains the queue until the worker is idle and nothing is left: the dialog is at rest.
  void Settle() {
    for (int round = 0; round < 20000 && !dlg->Ended(); ++round) {
      if (dlg->WorkerIdle()) {
        if (dlg->PumpMessages() == 0 && dlg->WorkerIdle()) return;
        continue;
      }
      dlg->PumpMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Holds the worker when the engine posts (message, first), until hold->release.
  HoldingSink& HoldAt(std::uint32_t message, std::uintptr_t first) {
    hold = std::make_unique<HoldingSink>(*dlg);
    hold->HoldAt(message, first);
    SetPostSink(hold.get());
    return *hold;
  }

  // Presses Start and waits until the run has ended and the read-out after it has come.
  void StartAndSettle() {
    dlg->OnStart();
    ASSERT_TRUE(dlg->PumpUntil([this] { return !dlg->Running(); }));
    Settle();
  }

  Bytes Flash(int n, std::uint32_t at, std::uint32_t length) {
    Bytes out;
    EXPECT_TRUE(bus->ReadMemory(n, sim::Memory::Flash, at, length, out));
    return out;
  }
  sim::DeviceInfo Info(int n) {
    sim::DeviceInfo info;
    EXPECT_TRUE(bus->GetInfo(n, info));
    return info;
  }
  std::uint32_t Restarts(int n) {
    const auto info = Info(n);
    return info.resets[2] + info.resets[3];
  }
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = ProgramFile(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::unique_ptr<TempDir> m_busDir;
  std::unique_ptr<TempDir> m_programDir;
  std::shared_ptr<VirtualClock> m_clock;
  std::unique_ptr<ScopedClock> m_scopedClock;
  std::shared_ptr<sim::SimBus> bus;
  std::shared_ptr<ScriptedBox> box;
  std::shared_ptr<FakeInputBox> input = std::make_shared<FakeInputBox>();
  std::shared_ptr<FakeRestart> restart = std::make_shared<FakeRestart>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  // The window hears the simulated bus's own arrivals and departures (as the transport does)
  // instead of the test's `events`.
  bool busEvents = false;
  int wakeUps = 0;
  FakeView view;
  std::unique_ptr<AppContext> ctx;
  std::unique_ptr<CPellbrook_AllInOne_TqproxyDlg> dlg;
  std::unique_ptr<HoldingSink> hold;
};

}  // namespace drover::dialog_test
