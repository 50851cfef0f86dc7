// The Qt window on Qt's offscreen platform: it shows the controls, a click on Start downloads
// to the simulated device with visible progress and the verdict turns to PASS on green. The
// test also leaves the window's picture after the pass in the build directory (README).
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "app/dialog_device_events.h"
#include "dialog/main_window.h"
#include "tests/app/dialog_fixture.h"

namespace drover {
namespace {

using namespace dialog_test;

class DialogView : public DialogTest {
 protected:
  void OpenWindow(std::shared_ptr<IDeviceEvents> deviceEvents = nullptr) {
    ctx = std::make_unique<AppContext>(DefaultAppSeams());
    ctx->strVersion = "3.0.0.1";
    ctx->CreateSharedObjects();
    SetMainDialogExists(true);
    DialogPorts ports;
    ports.inputBox = input;
    ports.restart = restart;
    ports.deviceEvents = deviceEvents ? deviceEvents : events;
    window = std::make_unique<CDialogWindow>(*ctx, ports);
    window->Initialise();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    window.reset();
    DialogTest::TearDown();
  }
  // Runs the window's event loop until done() or about 30 s of real time.
  bool ProcessUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QTest::qWait(1);
    }
    return done();
  }
  std::unique_ptr<CDialogWindow> window;
};

TEST_F(DialogView, ShowsTheControlsAndAClickOnStartPasses) {
  const int n = Add();
  OpenWindow();
  CDialogWindow& w = *window;
  EXPECT_EQ(w.windowTitle(), "USB Audio FW Update Tool 3.0.0.1");
  ASSERT_TRUE(ProcessUntil([&] { return w.StartButton()->isEnabled(); }));
  EXPECT_EQ(w.StartButton()->text(), "Start");
  EXPECT_EQ(w.DeviceList()->count(), 1);
  EXPECT_EQ(w.DeviceList()->currentText(), "VID_0B05&PID_1996&REV_0100");
  EXPECT_TRUE(w.VersionLabel()->text().startsWith("Current FW: "));
  EXPECT_EQ(w.VerdictLabel()->text(), "N/A");
  EXPECT_TRUE(w.VerdictLabel()->styleSheet().contains("255, 0, 0"));
  EXPECT_TRUE(w.FileText()->text().startsWith("Update FW version:"));
  EXPECT_FALSE(w.LeftLabel()->isVisible());
  EXPECT_TRUE(w.VerdictLabel()->font().bold());

  w.ResetHighestProgress();
  QTest::mouseClick(w.StartButton(), Qt::LeftButton);
  ASSERT_TRUE(ProcessUntil([&] { return w.VerdictLabel()->text() == "PASS"; }));
  ASSERT_TRUE(ProcessUntil([&] { return w.StatusLabel()->text() == "Download Succeed"; }));
  EXPECT_TRUE(w.VerdictLabel()->styleSheet().contains("0, 255, 0"));
  EXPECT_GT(w.HighestProgress(), 0);  // progress was drawn while the job ran
  EXPECT_EQ(Flash(n, 0, 0x10000), BuiltInImage());
  EXPECT_TRUE(box->Has("Restart Windows System?"));

  // The picture of the window after the pass, for the README.
  const QString picture = QString(DROVER_BIN_DIR) + "/../dialog-pass.png";
  EXPECT_TRUE(w.grab().save(picture, "PNG"));
}

TEST_F(DialogView, ClosingTheWindowEndsItAfterTheWorker) {
  Add();
  OpenWindow();
  ASSERT_TRUE(ProcessUntil([&] { return window->StartButton()->isEnabled(); }));
  window->close();
  ASSERT_TRUE(ProcessUntil([&] { return window->Controller().Ended(); }));
  EXPECT_FALSE(window->isVisible());
}

// drover-sim unplugs and plugs the device from another process: the bus's events reach the
// window and the list follows.
TEST_F(DialogView, SimulatorUnplugAndPlugUpdateTheList) {
  Add();
  OpenWindow(std::make_shared<CBackendDeviceEvents>(bus->Backend()));
  CDialogWindow& w = *window;
  ASSERT_TRUE(ProcessUntil([&] { return w.DeviceList()->count() == 1 && w.StartButton()->isEnabled(); }));
  const std::string tool = std::string(DROVER_BIN_DIR) + "/drover-sim ";
  ASSERT_EQ(std::system((tool + "unplug " + m_busDir->Path() + " 0").c_str()), 0);
  ASSERT_TRUE(ProcessUntil([&] { return w.DeviceList()->count() == 0; }));
  ASSERT_TRUE(ProcessUntil([&] { return w.StatusLabel()->text() == "No USB Audio"; }));
  EXPECT_FALSE(w.StartButton()->isEnabled());
  ASSERT_EQ(std::system((tool + "plug " + m_busDir->Path() + " 0").c_str()), 0);
  ASSERT_TRUE(ProcessUntil([&] { return w.DeviceList()->count() == 1 && w.StartButton()->isEnabled(); }));
  EXPECT_EQ(w.DeviceList()->currentText(), "VID_0B05&PID_1996&REV_0100");
}

// The command-line program starts the window program and never aborts for want of a display.
TEST(DialogLaunch, NoDisplayOrNoPlatformEndsWithOne) {
  struct Case {
    const char* env;
    const char* expected;
  } cases[] = {
      {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "dialog mode needs a display"},
      {"env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=no-such-platform", "cannot open the window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    const std::string command = std::string(c.env) + " DROVER_SIM= " DROVER_BIN_DIR "/drover 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace drover

int main(int argc, char** argv) {
  // The window tests draw without a display.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
