#pragma once
// CPellbrook_AllInOne_TqproxyDlg, the operator's window in dialog mode, as a controller that
// knows no toolkit: it keeps the dialog's members, runs every handler on the thread that
// drains its queue (the user-interface thread), hands device jobs to the worker and tells the
// view what to draw. The view forwards the operator's clicks to the On... operations.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dialog_ports.h"
#include "app/dialog_queue.h"
#include "app/result_records.h"
#include "base/status.h"
#include "base/thread_flag.h"
#include "engine/device_list_host.h"

namespace drover {

struct AppContext;
class CDevFlow;
class CKesThread;

inline constexpr const char* kDialogCaption = "USB Audio FW Update Tool";
inline constexpr const char* kUpdateVersionMark = "Update FW version:";
inline constexpr std::uint32_t kWorkerExitWaitMs = 128;
inline constexpr std::uint32_t kLoopPauseMs = 1000;

// The selected-device texts that ask for a system restart after a pass (case-sensitive
// substrings, tried in this order).
const std::vector<std::string>& RestartList();
// The first restart-list entry found in the selected device text; empty for none.
std::string RestartListHit(const std::string& selectedDeviceText);
// The version rule of Start: true when the image may be downloaded over the device's code
// (any field of the image above the device's, or the device's special ROM version).
enum class VersionVerdict { Newer, Same, SpecialDevice, Older };
VersionVerdict CompareVersions(const std::array<std::uint16_t, 6>& image, const std::array<std::uint16_t, 6>& device);

class CPellbrook_AllInOne_TqproxyDlg final : public CThreadFlag, public IPostSink, public IDeviceListHost {
 public:
  CPellbrook_AllInOne_TqproxyDlg(AppContext& context, DialogPorts ports);
  // Runs the destroy handling when it has not run yet.
  ~CPellbrook_AllInOne_TqproxyDlg() override;
  CPellbrook_AllInOne_TqproxyDlg(const CPellbrook_AllInOne_TqproxyDlg&) = delete;
  CPellbrook_AllInOne_TqproxyDlg& operator=(const CPellbrook_AllInOne_TqproxyDlg&) = delete;

  // Initialisation steps 1 to 10 (the device survey runs here, on the calling thread).
  void OnInitDialog();
  // Handles every queued message now waiting; answers how many ran.
  int PumpMessages();
  // Handles queued messages, waiting for more, until done() answers true or the dialog has
  // ended; false when no message came within idleMs of real time.
  bool PumpUntil(const std::function<bool()>& done, std::uint32_t idleMs = 20000);
  // Handles one message (the queue's consumer calls this on the user-interface thread).
  void Dispatch(const UiMessage& message);
  // Posts a window message to the dialog itself (any thread).
  void PostMessage(std::uint32_t message, std::uintptr_t first = 0, std::intptr_t second = 0, std::string text = {});

  // ---- the operator's actions (user-interface thread) ----
  void OnStart();
  void OnSelChange(int row);
  void OnClose();  // OK, Cancel or the window's close box
  void OnDestroy();
  // The run count control (1009) was edited.
  void OnRunCountEdited(std::uint32_t runs);
  // A file was chosen or dropped onto the file text; an empty text goes back to the
  // built-in image of the device.
  void OnFileChosen(const std::string& path);

  // ---- IPostSink: the engine's and the worker's posts (any thread) ----
  void OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t second) override;

  // ---- IDeviceListHost: the engine's device list operations (worker thread) ----
  void ClearDeviceList() override;
  void InsertDeviceRow(int row, const std::string& text) override;
  int DeviceRowCount() const override;
  void SelectDeviceRow(int row) override;
  std::string SelectedDeviceText() const override;
  void SetRememberedPort(std::uint32_t portAddr, std::uint32_t hubInst) override;
  std::uint32_t RememberedPortAddr() const override;
  std::uint32_t RememberedHubInst() const override;
  void ResetAutoRunEvent() override;
  void SetAutoRunEvent() override;

  // ---- state, for the view and tests ----
  const DialogControls& Controls() const { return m_controls; }
  bool Running() const { return m_bRunning; }
  bool Ended() const { return m_bEnded; }
  int EndCode() const { return m_iEndCode; }
  std::uint32_t ResultState() const { return m_dwResultState; }
  bool DevicePresent() const { return m_bDevicePresent; }
  bool WorkerExists() const;
  // The worker has no job waiting or running (true without a worker).
  bool WorkerIdle() const;
  std::shared_ptr<CDevFlow> Flow() const;

 private:
  void SetRunState(bool running);
  void PushControls();
  void OnStatus(std::uintptr_t p, std::intptr_t q);
  void OnProgress(std::uintptr_t percent);
  void OnStep(std::uintptr_t id);
  void OnError(std::uintptr_t id);
  void OnResult(std::uintptr_t id);
  void OnWorkerExit();
  void OnDeviceChange(bool arrived, const std::string& deviceInstance);
  void OpenResultFile();
  void WriteResultFile(bool pass);
  void WriteBurnRecord(bool pass, std::uintptr_t id);
  // Start step 4: the job's image into the device flow's file data; false (and the failure
  // posted) when it cannot be had.
  bool TakeImageForJob(CDevFlow& flow);
  void StartWorker();
  void InstallJobs(CKesThread& worker);
  void DownloadJob(CKesThread& worker, std::uintptr_t dialog);
  void PostToWorker(std::uint32_t message, std::uintptr_t first = 0);

  AppContext& m_ctx;
  DialogPorts m_ports;
  // Shared with the hot-plug callback, which may still run on the bus thread while the
  // dialog goes away.
  std::shared_ptr<CUiQueue> m_pQueue = std::make_shared<CUiQueue>();
  DialogControls m_controls;
  std::unique_ptr<CKesThread> m_pRetiredWorker;  // forgotten at close, joined at destroy
  std::unique_ptr<IWakeUp> m_pWakeUp;
  mutable std::mutex m_flowLock;  // the device-flow pointer, replaced only between jobs

  // The dialog state of the Part (members bound to controls are in m_controls).
  std::atomic<std::uint32_t> m_dwRunCount{1};
  bool m_bDevicePresent = false;
  std::uint32_t m_dwStartable = 1;
  bool m_bRunning = false;
  std::uint32_t m_dwResultState = 0;  // 0 none, 1 pass, 2 fail
  std::string m_strLastError = "N/A";
  std::atomic<std::uint32_t> m_dwLoop{0};
  std::uint32_t m_dwAutoRun = 0;
  std::uint32_t m_dwResultFileSwitch = 0;
  std::uint32_t m_dwBurnRecordSwitch = 0;
  bool m_bAutoRunEvent = false;
  std::string m_strChosenFile;  // a file the operator chose or dropped; empty: built-in image

  // The device list, written by the engine on the worker and drawn by the window.
  mutable std::mutex m_listLock;
  std::vector<std::string> m_rows;
  int m_iSelectedRow = -1;
  std::string m_strSelectedDevice;
  std::uint32_t m_dwPortAddr = 0;
  std::uint32_t m_dwHubInst = 0;

  CResultFile m_resultFile;
  CBurnRecordFile m_burnFile;
  bool m_bInitialised = false;
  bool m_bDestroyed = false;
  bool m_bEnded = false;
  int m_iEndCode = 0;
};

// Where "Result.txt" of dialog mode goes: DROVER_RESULT_DIR when set, else the program's
// directory.
std::string DialogResultPath();

}  // namespace drover
