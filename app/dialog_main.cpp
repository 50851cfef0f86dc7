// CPellbrook_AllInOne_TqproxyDlg: initialisation, the device read-out, Start, the result
// handlers, hot-plug and closing.
#include "app/dialog_main.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_context.h"
#include "app/kes_thread.h"
#include "base/clock.h"
#include "base/file_util.h"
#include "base/ignore_result.h"
#include "base/message_box.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "base/trace.h"
#include "engine/dev_flow.h"
#include "engine/device_ids.h"
#include "engine/devflow_factory.h"
#include "image/ic_type.h"
#include "resources/resource.h"
#include "transport/kes_device.h"
#include "transport/port_lock.h"
#include "transport/transport_service.h"

namespace drover {

namespace {

// A device that reports exactly this six-field version is let through by CompareVersions even when
// the image is not newer.
constexpr std::array<std::uint16_t, 6> kSpecialDeviceVersion = {0x0B, 0x0B, 0xBB, 0xBBBB, 0xBBBB, 0xBBBB};

constexpr const char* kTextSameVersion = "Same FW version!";
constexpr const char* kTextOlderImage = "The updated FW version is older than the current one.";
constexpr const char* kCaptionWarning2 = "Warning!!";
constexpr const char* kTextRestart = "Restart Windows System?";
constexpr const char* kCaptionWarning = "Warning";
constexpr const char* kTextWrongPassword = "密碼輸入錯誤.(請注意大小字母會有差異)";
constexpr const char* kTextNoPassword = "請輸入正確密碼才可進行二次烧录";

// The allow-list gates Start only when either check setting is nonzero; both SetRunState and the
// auto-run in OnStatus ask this.
bool ChecksEnabled() { return ConfigInt("CheckVIDPID_INI", 0) != 0 || ConfigInt("CheckVIDPID_BIN", 0) != 0; }

// A device job (the survey, a download, a refresh, a close) holds the port lock of the device
// it opened for as long as it runs. Once it is over with no device left open, the lock goes:
// an idle window must not show its device as busy to "drover list" nor keep a station off
// the port. The next job takes the lock again when it opens the device, and a job that finds
// the port held by another job leaves that device alone.
class PortJobScope {
 public:
  PortJobScope() = default;
  ~PortJobScope() {
    if (CurrentDeviceInstance() == 0) EndPortJob();
  }
  PortJobScope(const PortJobScope&) = delete;
  PortJobScope& operator=(const PortJobScope&) = delete;
};

// Applied to both texts in OnDeviceChange so that they are compared with the same separator.
std::string SlashesToHashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '#';
  return text;
}

}  // namespace

const std::vector<std::string>& RestartList() {
  // Built once on first call, joining each VID prefix with each of its PIDs; the first entry is
  // "VID_0B05&PID_1984".
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"VID_0B05", {"1984", "19AC", "1996", "1998", "1999", "1A16", "1A20", "1A27", "1A52", "1A53", "1A5C", "1A97"}},
        {"VID_0DB0", {"1BCA", "1D34", "1FEB", "005A", "5F5D", "6CC9", "7B3D", "8AF7", "80A5", "82C7", "95BB", "124B",
                      "151F", "419C", "3130", "4240", "A7C2", "A47C", "A073", "A228", "B202", "BB5A", "E06C"}},
        {"VID_26CE", {"0A06"}},
        {"VID_0414", {"A00B", "A00D", "A00E", "A00F", "A010", "A011", "A012", "A014"}},
    };
    for (const auto& [vid, pids] : groups)
      for (const char* pid : pids) out.push_back(std::string(vid) + "&PID_" + pid);
    return out;
  }();
  return list;
}

// A substring search over the selected row's text that returns the first list entry found; an
// empty result means no hit.
std::string RestartListHit(const std::string& selectedDeviceText) {
  for (const std::string& entry : RestartList())
    if (selectedDeviceText.find(entry) != std::string::npos) return entry;
  return {};
}

// Example: an image of {1,2,0,0,0,0} against a device of {1,3,0,0,0,0} has no greater field and
// the arrays differ, so the result is Older. It is SpecialDevice only when the device holds
// kSpecialDeviceVersion.
VersionVerdict CompareVersions(const std::array<std::uint16_t, 6>& image, const std::array<std::uint16_t, 6>& device) {
  // Each field on its own: a newer field anywhere lets the image go, whatever the others say.
  for (std::size_t i = 0; i < image.size(); ++i)
    if (image[i] > device[i]) return VersionVerdict::Newer;
  if (image == device) return VersionVerdict::Same;
  if (device == kSpecialDeviceVersion) return VersionVerdict::SpecialDevice;
  return VersionVerdict::Older;
}

// The same place the command line writes to.
std::string DialogResultPath() { return ResultFilePath(); }

CPellbrook_AllInOne_TqproxyDlg::CPellbrook_AllInOne_TqproxyDlg(AppContext& context, DialogPorts ports)
    : m_ctx(context), m_ports(std::move(ports)) {
  // Gives the ports' wake callback to the queue; OnDestroy sets it back to nullptr.
  m_pQueue->SetWake(m_ports.wake);
}

// OnDestroy guards itself with m_bDestroyed, so the teardown runs once even if it already ran
// before destruction.
CPellbrook_AllInOne_TqproxyDlg::~CPellbrook_AllInOne_TqproxyDlg() { OnDestroy(); }

std::shared_ptr<CDevFlow> CPellbrook_AllInOne_TqproxyDlg::Flow() const {
  // Pairs with OnStart, which replaces m_ctx.pDevFlow under this lock. The caller gets its own
  // shared_ptr, so a flow replaced in the meantime stays alive while it is in use.
  std::lock_guard<std::mutex> g(m_flowLock);
  return m_ctx.pDevFlow;
}

bool CPellbrook_AllInOne_TqproxyDlg::WorkerExists() const { return m_ctx.pWorker != nullptr; }

bool CPellbrook_AllInOne_TqproxyDlg::WorkerIdle() const {
  // Not idle while the current worker is running a job, or while a worker retired by OnClose is
  // still running.
  if (m_ctx.pWorker && m_ctx.pWorker->Running() && !m_ctx.pWorker->Idle()) return false;
  return !(m_pRetiredWorker && m_pRetiredWorker->Running());
}

// ---- initialisation ----

void CPellbrook_AllInOne_TqproxyDlg::OnInitDialog() {
  TraceScope scope("CPellbrook_AllInOne_TqproxyDlg::OnInitDialog");
  // Set first: OnDestroy does nothing for a dialog whose initialisation never began.
  m_bInitialised = true;
  SetPostSink(this);
  SetMainDialogThreadFlag(this);
  // The engine reaches the dialog's device list through this pointer until OnDestroy clears it.
  m_ctx.engine.pDeviceList = this;
  // The download's serial-number countdown writes the verdict from the worker: it travels
  // through the queue, ahead of the UM_STEP that shows it.
  m_ctx.engine.setVerdictText = [this](std::string_view text) { PostMessage(UM_SET_VERDICT, 0, 0, std::string(text)); };

  // 1, 2: caption; the verdict font is the view's; 1069 hidden.
  m_controls.caption = std::string(kDialogCaption) + " " + m_ctx.strVersion;
  m_controls.chipInfoVisible = false;
  // 3
  m_dwLoop = ConfigInt("Loop Test", 0);
  m_controls.loopVisible = m_dwLoop != 0;
  // 4: arrival and removal of audio devices.
  if (m_ports.deviceEvents) {
    m_ports.deviceEvents->Subscribe([queue = m_pQueue](const std::string& instance, bool arrived) {
      // The callback captures the queue, not the dialog, and only posts; OnDeviceChange runs
      // later, when Dispatch takes the message.
      queue->Post(UiMessage{WM_DEVICECHANGE, arrived ? 1u : 0u, 0, instance});
    });
  }
  // 5
  m_dwBurnRecordSwitch = ConfigInt("LogType", 0);
  // StartWorker returns at once if a worker exists, so a repeated initialisation does not start a
  // second one.
  StartWorker();
  // The wake-up helper is created only with RTD3 on, only once, and only if the ports supply a
  // factory.
  if (ConfigInt("RTD3", 0) != 0 && !m_pWakeUp && m_ports.createWakeUp) {
    m_pWakeUp = m_ports.createWakeUp();
    if (m_pWakeUp) m_pWakeUp->Start();
  }
  // 6
  SetRunState(false);
  m_bAutoRunEvent = false;
  // 7: the survey runs here, before the window shows.
  if (std::shared_ptr<CDevFlow> flow = Flow()) {
    // The survey runs on this thread rather than the worker, and the scope frees the port if the
    // survey left no device open.
    const PortJobScope job;
    flow->DEV_GetDefaultDeviceForAllInOne();
  }
  // 8
  m_dwAutoRun = ConfigInt("AutoRun", 0);
  m_dwResultFileSwitch = ConfigInt("SaveResultToFile", 0);
  m_controls.icLabelText = "Audio IC:";
  // 9: the layout moves are the view's. 10:
  PushControls();
}

void CPellbrook_AllInOne_TqproxyDlg::StartWorker() {
  if (m_ctx.pWorker) return;
  m_ctx.pWorker = std::make_unique<CKesThread>();
  InstallJobs(*m_ctx.pWorker);
  m_ctx.pWorker->Start();
}

void CPellbrook_AllInOne_TqproxyDlg::InstallJobs(CKesThread& worker) {
  // Every job is a port job: whatever it opened, the port is free again once it is closed.
  const auto install = [&worker](std::uint32_t message, CKesThread::Job body) {
    // The wrapper owns the job body. The scope is destroyed after the body returns, so its check
    // sees whatever device state the job left.
    worker.SetJob(message, [body = std::move(body)](CKesThread& w, const Message& m) {
      const PortJobScope job;
      body(w, m);
    });
  };
  install(TM_DOWNLOAD, [this](CKesThread& w, const Message& m) { DownloadJob(w, m.wParam); });
  install(TM_REFRESH_DEVICES, [this](CKesThread&, const Message& m) {
    // wParam is passed on as a signed value: OnError and a non-loop OnResult post 1, while
    // hot-plug, reselection and the last loop run post 0.
    if (std::shared_ptr<CDevFlow> flow = Flow()) flow->DEV_GetDeviceListForAllInOne(static_cast<std::intptr_t>(m.wParam));
  });
  install(TM_RESELECT_DEVICE, [this](CKesThread&, const Message&) {
    if (std::shared_ptr<CDevFlow> flow = Flow()) flow->DEV_GetDeviceListAfterReset();
  });
  install(TM_CLOSE_DEVICE, [this](CKesThread&, const Message&) {
    if (std::shared_ptr<CDevFlow> flow = Flow()) flow->DEV_CloseDevice();
  });
}

void CPellbrook_AllInOne_TqproxyDlg::DownloadJob(CKesThread& worker, std::uintptr_t dialog) {
  TraceScope scope("CKesThread::OnDownload");
  // Read fresh from the settings at each download, so settings changed between runs take effect.
  m_ctx.engine.dwUpdateOptions = UpdateOptionsFromSettings();
  // The dialog pointer arrives as the message's integer parameter, which OnStart sets.
  worker.m_pDialog = reinterpret_cast<CPellbrook_AllInOne_TqproxyDlg*>(dialog);
  std::shared_ptr<CDevFlow> flow = Flow();
  if (!flow) return;
  // Any device the flow still holds is closed before the new open.
  flow->DEV_CloseDevice();
  // A failed open has reported itself through UM_STATUS.
  if (!flow->Dev_OpenDeviceForMultiCamera()) return;
  PostMessage(UM_DISABLE_START);
  flow->m_dwCmdFlags = 0x40;
  worker.m_dwLastDownloadResult = static_cast<std::uint32_t>(flow->DEV_Download());
  // Example: with Loop Test on and a run count of 3, OnStart lowers the count to 2 before posting.
  // A nonzero result then pauses and posts Start again, and so on. After the third Start the count
  // is 0, so there is no restart and "Left : 0" is shown. A zero result ends the loop early.
  if (m_dwLoop.load() != 0) {
    const std::uint32_t left = m_dwRunCount.load();
    if (worker.m_dwLastDownloadResult != 0 && left > 0) {
      Clock().Sleep(kLoopPauseMs);
      PostMessage(WM_COMMAND, IDC_START);
    }
    if (left == 0) {
      PostMessage(UM_SET_LEFT, 0, 0, "Left : 0");
      // An UM_STEP with id 0 leaves the status text as it is and only renders the controls.
      PostToDialog(UM_STEP, 0, 0);
    }
  }
}

void CPellbrook_AllInOne_TqproxyDlg::PostToWorker(std::uint32_t message, std::uintptr_t first) {
  // Without a worker (before StartWorker, or after OnClose retired it) the message is dropped.
  if (m_ctx.pWorker) m_ctx.pWorker->PostThreadMessage(message, first, 0);
}

// ---- the queue ----

void CPellbrook_AllInOne_TqproxyDlg::PostMessage(std::uint32_t message, std::uintptr_t first, std::intptr_t second,
                                                 std::string text) {
  // The worker and the hot-plug callback post here, and Dispatch runs every handler on the thread
  // that pumps the queue.
  m_pQueue->Post(UiMessage{message, first, second, std::move(text)});
}

void CPellbrook_AllInOne_TqproxyDlg::OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t second) {
  // The post-sink entry registered in OnInitDialog; it forwards the message with an empty text.
  PostMessage(message, first, second);
}

int CPellbrook_AllInOne_TqproxyDlg::PumpMessages() {
  // Drains what is already queued without waiting, returns how many messages were handled, and
  // stops as soon as the dialog has ended.
  int n = 0;
  while (!m_bEnded) {
    std::optional<UiMessage> m = m_pQueue->TryTake();
    if (!m) break;
    Dispatch(*m);
    ++n;
  }
  return n;
}

bool CPellbrook_AllInOne_TqproxyDlg::PumpUntil(const std::function<bool()>& done, std::uint32_t idleMs) {
  // Waits at most idleMs for each message; a timed-out wait returns false while done() is still
  // false.
  while (!done() && !m_bEnded) {
    std::optional<UiMessage> m = m_pQueue->WaitTake(idleMs);
    if (!m) return false;
    Dispatch(*m);
  }
  return done() || m_bEnded;
}

void CPellbrook_AllInOne_TqproxyDlg::Dispatch(const UiMessage& m) {
  // Messages still queued after the dialog ended are discarded.
  if (m_bEnded) return;
  switch (m.uMsg) {
    case UM_WORKER_EXIT: OnWorkerExit(); break;
    case UM_PROGRESS: OnProgress(m.wParam); break;
    case UM_ERROR: OnError(m.wParam); break;
    case UM_RESULT: OnResult(m.wParam); break;
    case UM_STEP: OnStep(m.wParam); break;
    case UM_STATUS: OnStatus(m.wParam, m.lParam); break;
    case WM_COMMAND:
      // Among commands, only IDC_START has a handler.
      if (m.wParam == IDC_START) OnStart();
      break;
    case WM_CLOSE: OnClose(); break;
    case WM_DEVICECHANGE: OnDeviceChange(m.wParam != 0, m.text); break;
    // These text messages only set the controls; the next push renders them.
    case UM_SET_VERDICT: m_controls.verdictText = m.text; break;
    case UM_SET_LEFT: m_controls.leftText = m.text; break;
    case UM_DISABLE_START:
      m_controls.startEnabled = false;
      PushControls();
      break;
    default: break;  // UM_DEVICE_OPENED and the reserved numbers have no handler
  }
}

// ---- controls ----

void CPellbrook_AllInOne_TqproxyDlg::SetRunState(bool running) {
  m_bRunning = running;
  std::uint32_t enable = 1;
  // With the checks off, Start depends only on device presence and run state. With them on, the
  // allow-list verdict that OnStatus stored also counts.
  if (ChecksEnabled()) enable = m_dwStartable;
  const bool on = enable != 0 && !running && m_bDevicePresent;
  m_controls.startEnabled = on;
  m_controls.versionEnabled = on;
  m_controls.chipInfoEnabled = on;
  // Every run-state change resets the progress bar to 0.
  m_controls.progress = 0;
  PushControls();
}

void CPellbrook_AllInOne_TqproxyDlg::PushControls() {
  m_controls.runCount = m_dwRunCount.load();
  // The verdict is green only for the exact text "PASS"; the status is red whenever its text
  // contains "HP".
  m_controls.verdictGreen = m_controls.verdictText == "PASS";
  m_controls.statusRed = m_controls.statusText.find("HP") != std::string::npos;
  {
    // Copied under the list lock because the worker's device-list calls change the rows.
    std::lock_guard<std::mutex> g(m_listLock);
    m_controls.deviceRows = m_rows;
    m_controls.selectedRow = m_iSelectedRow;
  }
  if (m_ports.view) m_ports.view->Render(m_controls);
}

// Only stores the count; the view gets it at the next push.
void CPellbrook_AllInOne_TqproxyDlg::OnRunCountEdited(std::uint32_t runs) { m_dwRunCount = runs; }

void CPellbrook_AllInOne_TqproxyDlg::OnFileChosen(const std::string& path) {
  // An empty choice hands the file text back to the read-out, which names the built-in image.
  if (path.empty()) {
    std::shared_ptr<CDevFlow> flow = Flow();
    m_controls.fileText = flow ? flow->m_strUpdateVersion : std::string();
  } else {
    m_controls.fileText = path;
  }
  // An empty choice is stored too, so the next OnStatus falls back to the flow's file name.
  m_strChosenFile = path;
  PushControls();
}

// ---- device read-out ----

void CPellbrook_AllInOne_TqproxyDlg::OnStatus(std::uintptr_t p, std::intptr_t q) {
  std::shared_ptr<CDevFlow> flow = Flow();
  const std::string fwFile = flow ? flow->m_strFwFile : std::string();
  // kIdDeviceInfoOk together with a flow means a device was read. Any other id, or that id without
  // a flow, shows the no-device state.
  if (p == kIdDeviceInfoOk && flow) {
    if (ConfigInt("BCDType", 0) != 0)
      m_controls.versionText = StrFormat("Current FW: 0x%04x", flow->m_wRev);
    else
      m_controls.versionText = "Current FW: " + flow->m_strFwVersion;
    m_controls.statusText = flow->m_strConnect;
    // A previous verdict overrides the connection text: 1 shows success and 2 shows the last
    // error, until a reselection or an idle removal sets the state back to 0.
    if (m_dwResultState == 1) m_controls.statusText = "Download Succeed";
    if (m_dwResultState == 2) m_controls.statusText = m_strLastError;
    const std::uint8_t chipInfo = m_ctx.engine.IcType().ChipCode();
    // The chip-info row is shown only for two chip codes of the active IC type.
    m_controls.chipInfoVisible = chipInfo == 10 || chipInfo == 15;
    // With "SN Address" nonzero the serial string is shown; otherwise the manufacturer string.
    m_controls.serialText = ConfigInt("SN Address", 0) != 0 ? flow->m_strSerial : flow->m_strManufacturer;
    m_bDevicePresent = true;
  } else {
    m_controls.versionText = "Current FW: N/A";
    m_controls.chipInfoText = "N/A";
    m_controls.chipInfoVisible = false;
    m_controls.statusText = "No USB Audio";
    m_controls.verdictText = "N/A";
    m_controls.serialText.clear();
    m_bDevicePresent = false;
  }
  // A file the operator chose stays chosen across read-outs.
  m_controls.fileText = m_strChosenFile.empty() ? fwFile : m_strChosenFile;

  if (m_bDevicePresent) {
    m_dwStartable = flow->m_bVidPidAllowed;
    // Auto-run fires only when the device is allowed, the checks are on, AutoRun is nonzero and q
    // is 0. The AutoRunDelay sleep blocks this thread before Start is queued.
    if (m_dwStartable == 1 && ChecksEnabled() && m_dwAutoRun != 0 && q == 0) {
      const std::uint32_t delay = ConfigInt("AutoRunDelay", 0);
      if (delay != 0) Clock().Sleep(delay);
      PostMessage(WM_COMMAND, IDC_START);
      // Clearing m_dwAutoRun keeps later read-outs from starting again; only the settings value
      // read in OnInitDialog can set it.
      m_dwAutoRun = 0;  // once per program run
    }
  }
  SetRunState(false);
  PushControls();
  PostMessage(UM_PROGRESS, 0);
}

void CPellbrook_AllInOne_TqproxyDlg::OnProgress(std::uintptr_t percent) {
  // Values above 100 are clamped, so 250 shows as 100.
  m_controls.progress = static_cast<int>(percent > 100 ? 100 : percent);
  // Renders directly without PushControls, so rows and counts are not copied again for each
  // progress step.
  if (m_ports.view) m_ports.view->Render(m_controls);
}

void CPellbrook_AllInOne_TqproxyDlg::OnStep(std::uintptr_t id) {
  if (id != 0) m_controls.statusText = std::string(StatusText(static_cast<std::uint32_t>(id)));
  PushControls();
}

// ---- Start ----

bool CPellbrook_AllInOne_TqproxyDlg::TakeImageForJob(CDevFlow& flow) {
  const std::string& file = m_controls.fileText;
  // With no file, or the update-version mark in the text, the built-in image is used: first by the
  // firmware name derived from the selected row, then the IC type's default.
  if (file.empty() || file.find(kUpdateVersionMark) != std::string::npos) {
    const std::string name = FirmwareNameFromIdentity(SelectedDeviceText());
    const CICTypeIni& ic = m_ctx.engine.IcType();
    int id = 0;
    std::span<const std::uint8_t> data;
    if (ic.FindFirmwareId(name, id)) data = res::FindResource(kFirmwareResourceType, id);
    if (data.empty() && ic.GetDefaultFirmwareId(id)) data = res::FindResource(kFirmwareResourceType, id);
    if (data.empty()) {
      std::fprintf(stderr, "drover: no built-in image for %s, nor a default one for the IC type\n", name.c_str());
      PostToDialog(UM_ERROR, kIdLoadFileFail, 0);
      return false;
    }
    // The built-in path also clears the code data and images; the file path below keeps them, and
    // sets m_strFwFile and the manufacturer text instead.
    flow.m_pFileData.assign(data.begin(), data.end());
    flow.m_pFileCopy = flow.m_pFileData;
    flow.m_pFileImage.reset();
    flow.m_pCodeData.clear();
    flow.m_pCodeImage.reset();
    return true;
  }
  flow.m_strFwFile = file;
  std::vector<std::uint8_t> data;
  if (!LoadFile(file, data) || data.empty()) {
    // A file the operator named is never replaced by another image.
    std::fprintf(stderr, "drover: %s: %s\n", file.c_str(), WhyNotLoadable(file).c_str());
    PostToDialog(UM_ERROR, kIdLoadFileFail, 0);
    return false;
  }
  flow.m_pFileData = std::move(data);
  flow.m_pFileCopy = flow.m_pFileData;
  flow.m_pFileImage.reset();
  // The serial field's current text becomes the flow's manufacturer string.
  flow.m_strManufacturer = m_controls.serialText;
  return true;
}

void CPellbrook_AllInOne_TqproxyDlg::OnStart() {
  TraceScope scope("CPellbrook_AllInOne_TqproxyDlg::OnBnClickedStart");
  // 1
  if (m_bRunning) {
    // A press while a job runs only asks it to stop.
    SetStopFlag(1);
    return;
  }
  // 2
  std::shared_ptr<CDevFlow> flow;
  {
    // The flow is rebuilt under the flow lock, so Flow() callers get either the old object or the
    // new one. The handle, selection and OTP info carry over. Locks are taken flow lock first,
    // then list lock.
    std::lock_guard<std::mutex> g(m_flowLock);
    const CDevFlow* old = m_ctx.pDevFlow.get();
    const DevInst handle = old ? old->m_hDevice : 0;
    const std::int32_t selDevice = old ? old->m_iSelDevice : -1;
    const std::int32_t otpInfo = old ? old->m_iOtpInfo : 0;
    RecreateDevFlow(m_ctx.pDevFlow, m_ctx.engine, true, true);
    flow = m_ctx.pDevFlow;
    if (flow) {
      std::lock_guard<std::mutex> l(m_listLock);
      flow->m_dwPortAddr = m_dwPortAddr;
      flow->m_dwHubInst = m_dwHubInst;
      flow->m_iSelDevice = selDevice;
      flow->m_hDevice = handle;
      flow->m_iOtpInfo = otpInfo;
    }
  }
  // Without a flow for the memory type, the press ends with kIdNotSupport and the controls
  // unchanged.
  if (!flow) {
    TraceFail(scope, "No device flow for the memory type\n");
    std::fprintf(stderr, "drover: no device-flow object serves memory type %u\n", m_ctx.engine.uMemoryType);
    SetLastStatus(kIdNotSupport);
    return;
  }
  // 3
  const std::string& file = m_controls.fileText;
  // The version check applies only to the built-in image; a named file skips it. Same stops with a
  // warning, and Older warns and then queues the window's close.
  if (file.empty() || file.find(kUpdateVersionMark) != std::string::npos) {
    switch (CompareVersions(flow->m_wImageVer, flow->m_wFwVer)) {
      case VersionVerdict::Newer:
      case VersionVerdict::SpecialDevice: break;
      case VersionVerdict::Same: ShowMessageBox(kTextSameVersion, kCaptionWarning2, MB_OK); return;
      case VersionVerdict::Older:
        ShowMessageBox(kTextOlderImage, kCaptionWarning2, MB_OK);
        PostMessage(WM_CLOSE);
        return;
    }
  }
  // 4
  if (!TakeImageForJob(*flow)) return;
  // 5
  if (m_dwRunCount.load() == 0) return;
  // 6
  if (m_dwLoop.load() != 0) {
    // Lowered before the job runs, so on the last loop run DownloadJob and OnResult both see 0.
    const std::uint32_t left = m_dwRunCount.load() - 1;
    m_dwRunCount = left;
    m_controls.leftText = StrFormat("Left : %d", static_cast<int>(left));
  }
  // 7
  m_controls.verdictText = "N/A";
  m_controls.statusText = "Begin to Download";
  // Only the status text changes; the download still goes ahead.
  if (ConfigInt("Debug Log", 0) == 0 && TransportLibType() == 1) {
    m_controls.statusText = "Change Download Lib Type";
    TraceFail(scope, "Change Download Lib Type");
  }
  // 8
  SetRunState(true);
  PushControls();
  SetStopFlag(0);
  // The file opened here is closed by WriteResultFile, which runs on an error and on a pass
  // outside loop mode.
  if (m_dwResultFileSwitch != 0) OpenResultFile();
  // 9
  const std::string password = ConfigText("OTP Password", "");
  // The prompt appears only when a password is configured and the flow's OTP info is positive;
  // without an input box it counts as a cancel.
  if (!password.empty() && flow->m_iOtpInfo > 0) {
    std::string entered;
    const int answer = m_ports.inputBox ? m_ports.inputBox->DoModal(entered) : IDCANCEL;
    if (answer != IDOK || entered != password) {
      ShowMessageBox(answer == IDOK ? kTextWrongPassword : kTextNoPassword);
      SetRunState(false);
      return;
    }
  }
  // 10
  PostToWorker(TM_DOWNLOAD, reinterpret_cast<std::uintptr_t>(this));
}

// ---- results ----

void CPellbrook_AllInOne_TqproxyDlg::OpenResultFile() {
  const std::string path = DialogResultPath();
  // A failed open only prints the reason; WriteResultFile then finds the file closed and writes
  // nothing.
  if (!m_resultFile.Open(path))
    std::fprintf(stderr, "drover: cannot create %s: %s (set DROVER_RESULT_DIR to a writable directory)\n",
                 path.c_str(), std::strerror(errno));
}

void CPellbrook_AllInOne_TqproxyDlg::WriteResultFile(bool pass) {
  if (!m_resultFile.IsOpen()) return;
  std::shared_ptr<CDevFlow> flow = Flow();
  // The worker may be reading the identity again at this moment (the download posts its
  // result first): a locked copy.
  const DeviceIds ids = flow ? ReadDeviceIds(*flow) : DeviceIds{};
  const std::uint16_t vid = ids.vid, pid = ids.pid, rev = ids.rev;
  // Switch 1 writes a bare verdict word; switch 2 writes a line with the identity in lower-case
  // hex, such as a vid of 0x0B05 written as "0x0b05". Any other value writes nothing, but the file
  // is still closed.
  if (m_dwResultFileSwitch == 1) {
    m_resultFile.Write(pass ? "pass" : "fail");
  } else if (m_dwResultFileSwitch == 2) {
    m_resultFile.Write(pass ? StrFormat("After Download,TestResult = pass, VID is 0x%04x, PID is 0x%04x, Rev is 0x%04x\n",
                                        vid, pid, rev)
                            : StrFormat("TestResult = fail, VID is 0x%04x, PID is 0x%04x, Rev is 0x%04x\n", vid, pid, rev));
  }
  m_resultFile.Close();
}

void CPellbrook_AllInOne_TqproxyDlg::WriteBurnRecord(bool pass, std::uintptr_t id) {
  // LogType 0 turns the record off; after a failed open, Close is still called.
  if (m_dwBurnRecordSwitch == 0) return;
  if (m_burnFile.Open()) {
    std::shared_ptr<CDevFlow> flow = Flow();
    // The status the result's own post left (the worker may have posted more since, or may
    // not yet have stored it): its identifier, or 0 for a clearing one.
    const std::uint32_t status = IsClearingStatus(static_cast<std::uint32_t>(id)) ? 0 : static_cast<std::uint32_t>(id);
    m_burnFile.WriteBurnRecord(pass, flow ? ReadDeviceIds(*flow).manufacturer : std::string(), static_cast<std::int32_t>(status));
  }
  m_burnFile.Close();
}

void CPellbrook_AllInOne_TqproxyDlg::OnError(std::uintptr_t id) {
  // The error text is kept so the next read-out shows it. The close and refresh are queued in that
  // order on the worker, so the list is rebuilt after the device is released.
  m_controls.verdictText = "FAIL";
  m_controls.progress = 0;
  PushControls();
  m_dwResultState = 2;
  m_strLastError = std::string(StatusText(static_cast<std::uint32_t>(id)));
  WriteBurnRecord(false, id);
  SetStopFlag(0);
  PostToWorker(TM_CLOSE_DEVICE);
  PostToWorker(TM_REFRESH_DEVICES, 1);
  WriteResultFile(false);
  SetRunState(false);
}

void CPellbrook_AllInOne_TqproxyDlg::OnResult(std::uintptr_t id) {
  m_controls.verdictText = "PASS";
  PushControls();
  m_controls.progress = 0;
  m_dwResultState = 1;
  // For a device on the restart list the user is asked. A yes goes to the ports' restart and
  // returns before the burn record, the refresh and the result file.
  if (!RestartListHit(SelectedDeviceText()).empty()) {
    if (ShowMessageBox(kTextRestart, kCaptionWarning, MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL) == IDYES) {
      // Refused: nothing happens and the window stays as the verdict left it.
      if (m_ports.restart) m_ports.restart->Restart();
      return;
    }
  }
  WriteBurnRecord(true, id);
  // In loop mode the device is released only after the last run; no result file is written on this
  // path.
  if (m_dwLoop.load() != 0) {
    if (m_dwRunCount.load() == 0) {
      m_bDevicePresent = false;
      PostToWorker(TM_CLOSE_DEVICE);
      PostToWorker(TM_REFRESH_DEVICES, 0);
    }
    // With runs left the worker posts the next Start.
  } else {
    m_bDevicePresent = false;
    PostToWorker(TM_CLOSE_DEVICE);
    PostToWorker(TM_REFRESH_DEVICES, 1);
    WriteResultFile(true);
    // AutoRun 2 also sends the worker WM_QUIT after a single pass.
    if (ConfigInt("AutoRun", 0) == 2) PostToWorker(WM_QUIT);
  }
  SetRunState(false);
  SetStopFlag(0);
}

// ---- list selection ----

void CPellbrook_AllInOne_TqproxyDlg::OnSelChange(int row) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(m_listLock);
    // Out-of-range rows are ignored before any state changes.
    if (row < 0 || row >= static_cast<int>(m_rows.size())) return;
    m_iSelectedRow = row;
    m_strSelectedDevice = m_rows[static_cast<std::size_t>(row)];
  }
  m_dwResultState = 0;
  if (std::shared_ptr<CDevFlow> flow = Flow()) flow->m_iSelDevice = row;
  // The worker reopens the selected device, and its read-out comes back through UM_STATUS.
  PostToWorker(TM_RESELECT_DEVICE);
  SetRunState(true);  // enabled again by the next read-out
}

// ---- arrival and removal ----

void CPellbrook_AllInOne_TqproxyDlg::OnDeviceChange(bool arrived, const std::string& deviceInstance) {
  const DevInst open = CurrentDeviceInstance();
  if (arrived) {
    // An arrival matters only when no device is open and no job runs; otherwise it is ignored.
    if (open == 0 && !m_bRunning) {
      m_controls.statusText = "Device Opened";  // replaced by the read-out that follows
      PostToWorker(TM_REFRESH_DEVICES, 0);
    }
    return;
  }
  bool hit = false;
  if (open != 0) {
    const std::string id = SlashesToHashes(DevInstId(open));
    // A removal hits the open device when that device's instance id appears, ignoring case, inside
    // the removed instance's text.
    hit = !id.empty() && ContainsNoCase(SlashesToHashes(deviceInstance), id);
  }
  // When idle, every removal refreshes the list, hit or not; during a job, only a hit is acted on.
  if (!m_bRunning) {
    m_dwResultState = 0;
    PostToWorker(TM_REFRESH_DEVICES, 0);
  } else if (hit) {
    // The running job may be waiting for this device to leave after a reset.
    IgnoreResult(KesSignalRemoval(open), "no current device left: nothing waits for it");
  }
}

// ---- closing ----

void CPellbrook_AllInOne_TqproxyDlg::OnClose() {
  if (m_ctx.pWorker) {
    SetStopFlag(1);
    m_ctx.pWorker->PostThreadMessage(WM_QUIT);
    // The worker is kept as retired, so WorkerIdle and OnDestroy can still see it and join it.
    // Without a worker, the exit message is queued at once instead.
    m_pRetiredWorker = std::move(m_ctx.pWorker);
  } else {
    PostMessage(UM_WORKER_EXIT);
  }
  if (ConfigInt("RTD3", 0) != 0 && m_pWakeUp) {
    m_pWakeUp->Stop();
    m_pWakeUp.reset();
  }
}

void CPellbrook_AllInOne_TqproxyDlg::OnWorkerExit() {
  // The dialog ends with IDOK after the kWorkerExitWaitMs pause; from then on, Dispatch drops
  // every message.
  Clock().Sleep(kWorkerExitWaitMs);
  m_bEnded = true;
  m_iEndCode = IDOK;
  if (m_ports.view) m_ports.view->EndDialog(IDOK);
}

void CPellbrook_AllInOne_TqproxyDlg::OnDestroy() {
  // Runs at most once, and not at all for a dialog that was never initialised.
  if (m_bDestroyed || !m_bInitialised) return;
  m_bDestroyed = true;
  // No job may outlive the dialog whose members it writes.
  SetStopFlag(1);
  if (m_ctx.pWorker) {
    m_ctx.pWorker->PostThreadMessage(WM_QUIT);
    m_pRetiredWorker = std::move(m_ctx.pWorker);
  }
  // Joined before anything below is released or cleared.
  if (m_pRetiredWorker) m_pRetiredWorker->Join();
  m_pRetiredWorker.reset();
  if (m_pWakeUp) {
    m_pWakeUp->Stop();
    m_pWakeUp.reset();
  }
  // Unsubscribed here, so no more hot-plug messages reach the queue during the rest of the
  // teardown.
  if (m_ports.deviceEvents) m_ports.deviceEvents->Unsubscribe();
  {
    const PortJobScope job;  // the worker is gone: this close ends the last job
    if (std::shared_ptr<CDevFlow> flow = Flow()) flow->DEV_CloseDevice();
  }
  m_bAutoRunEvent = false;
  m_burnFile.Close();
  m_resultFile.Close();
  // Cleared only after the worker has joined, since its jobs reach the dialog through these.
  m_ctx.engine.pDeviceList = nullptr;
  m_ctx.engine.setVerdictText = nullptr;
  SetMainDialogThreadFlag(nullptr);
  SetPostSink(nullptr);
  m_pQueue->SetWake(nullptr);
}

// ---- IDeviceListHost ----

void CPellbrook_AllInOne_TqproxyDlg::ClearDeviceList() {
  std::lock_guard<std::mutex> g(m_listLock);
  m_rows.clear();
  // Clears the selection index but keeps m_strSelectedDevice.
  m_iSelectedRow = -1;
}

void CPellbrook_AllInOne_TqproxyDlg::InsertDeviceRow(int row, const std::string& text) {
  std::lock_guard<std::mutex> g(m_listLock);
  // A row equal to the size appends; any row outside 0 to size is dropped.
  if (row < 0 || row > static_cast<int>(m_rows.size())) return;
  m_rows.insert(m_rows.begin() + row, text);
}

int CPellbrook_AllInOne_TqproxyDlg::DeviceRowCount() const {
  std::lock_guard<std::mutex> g(m_listLock);
  return static_cast<int>(m_rows.size());
}

void CPellbrook_AllInOne_TqproxyDlg::SelectDeviceRow(int row) {
  std::lock_guard<std::mutex> g(m_listLock);
  if (row < 0 || row >= static_cast<int>(m_rows.size())) {
    // An out-of-range row clears both the index and the selected text.
    m_iSelectedRow = -1;
    m_strSelectedDevice.clear();
    return;
  }
  m_iSelectedRow = row;
  m_strSelectedDevice = m_rows[static_cast<std::size_t>(row)];
}

std::string CPellbrook_AllInOne_TqproxyDlg::SelectedDeviceText() const {
  std::lock_guard<std::mutex> g(m_listLock);
  return m_strSelectedDevice;
}

void CPellbrook_AllInOne_TqproxyDlg::SetRememberedPort(std::uint32_t portAddr, std::uint32_t hubInst) {
  std::lock_guard<std::mutex> g(m_listLock);
  // Guarded by the list lock, which OnStart also takes when it copies these into a new flow.
  m_dwPortAddr = portAddr;
  m_dwHubInst = hubInst;
}

std::uint32_t CPellbrook_AllInOne_TqproxyDlg::RememberedPortAddr() const {
  std::lock_guard<std::mutex> g(m_listLock);
  return m_dwPortAddr;
}

std::uint32_t CPellbrook_AllInOne_TqproxyDlg::RememberedHubInst() const {
  std::lock_guard<std::mutex> g(m_listLock);
  return m_dwHubInst;
}

// Nobody waits on the auto-run event; it is kept as a flag.
void CPellbrook_AllInOne_TqproxyDlg::ResetAutoRunEvent() {
  std::lock_guard<std::mutex> g(m_listLock);
  m_bAutoRunEvent = false;
}

void CPellbrook_AllInOne_TqproxyDlg::SetAutoRunEvent() {
  std::lock_guard<std::mutex> g(m_listLock);
  m_bAutoRunEvent = true;
}

}  // namespace drover
