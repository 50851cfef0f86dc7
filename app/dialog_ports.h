#pragma once
// What the main dialog's controller needs from the world around it, each behind a small
// interface so that the controller knows no toolkit: the window that draws the controls, the
// password prompt, the system restart, the device arrival and removal notices, and the
// wake-up thread. The Qt program plugs in the real ones; tests plug in doubles.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace drover {

// Everything the window shows: the controller's members bound to the controls, and the
// control states that SetRunState and the read-out decide.
struct DialogControls {
  std::string caption;       // "USB Audio FW Update Tool" and the program version
  std::string fileText;      // 1000: firmware file, or "Update FW version:" and the version
  int progress = 0;          // 1031: 0..100
  bool startEnabled = false; // 1003
  std::string versionText = "N/A";  // 1030
  bool versionEnabled = false;
  std::string statusText;    // 1033
  bool statusRed = false;    // the status text contains "HP"
  std::string verdictText = "N/A";  // 1016
  bool verdictGreen = false;        // "PASS" on green, anything else on red
  bool chipInfoVisible = false;     // 1069: only for IC types whose ChipInfo is 10 or 15
  bool chipInfoEnabled = false;
  std::string chipInfoText = "N/A";
  std::string serialText;           // 1028
  bool loopVisible = false;         // 1071, 1009, 1011
  std::uint32_t runCount = 1;       // 1009
  std::string leftText = "Left : 0";  // 1011
  std::vector<std::string> deviceRows;  // 1050
  int selectedRow = -1;
  std::string icLabelText = "Audio IC:";  // 1143
};

// Contract: draws what it is given, on the user-interface thread; EndDialog closes the
// window with the code (the controller has already run its close handling).
class IDialogView {
 public:
  virtual ~IDialogView() = default;
  virtual void Render(const DialogControls& controls) = 0;
  virtual void EndDialog(int code) = 0;
};

// The one-line password prompt (CInputBox). Contract: modal; answers IDOK with the entered
// text in `entered`, or IDCANCEL with `entered` left empty.
class IInputBox {
 public:
  virtual ~IInputBox() = default;
  virtual int DoModal(std::string& entered) = 0;
};

// Restarts the whole system after a pass on a device of the restart list. Contract: false
// when the system refused (nothing happens then); true once the restart is under way.
class ISystemRestart {
 public:
  virtual ~ISystemRestart() = default;
  virtual bool Restart() = 0;
};

// Device arrival and removal as the bus reports them. Contract: the callback may come on any
// thread; `deviceInstance` is the USB device's instance ID; Unsubscribe waits for no callback
// but none comes after it returns to a caller that holds no lock of the callback's.
class IDeviceEvents {
 public:
  using Callback = std::function<void(const std::string& deviceInstance, bool arrived)>;
  virtual ~IDeviceEvents() = default;
  virtual void Subscribe(Callback callback) = 0;
  virtual void Unsubscribe() = 0;
};

// The wake-up thread of "RTD3" as the dialog sees it. Contract: Start once; Stop asks the
// cycle to end and returns once it has (it never hangs on a device that does not answer).
class IWakeUp {
 public:
  virtual ~IWakeUp() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// The parts the controller is built with. Empty members fall back to: no input box (the
// password gate then refuses, as a Cancel would), no restart, no device events, no wake-up.
struct DialogPorts {
  IDialogView* view = nullptr;  // not owned
  std::shared_ptr<IInputBox> inputBox;
  std::shared_ptr<ISystemRestart> restart;
  std::shared_ptr<IDeviceEvents> deviceEvents;
  std::function<std::unique_ptr<IWakeUp>()> createWakeUp;
  // Called from any thread when a message waits in the controller's queue, so that the
  // toolkit's event loop drains it on the user-interface thread.
  std::function<void()> wake;
};

}  // namespace drover
