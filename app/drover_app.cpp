/*
 * Runs the program once from its command line: InitInstance loads the settings, starts debug
 * capture, trace, the version text, the shared objects, the clock and the transport, then hands
 * control to dialog mode or command-line mode, and ExitInstance releases them and turns the
 * outcome into the exit code. The constructor makes its context the current one and may set a
 * program-directory override; the destructor undoes only what is still its own. Settings come from
 * a built-in text, overlaid by a file named in an environment variable. A settings failure marks
 * the run refused, which decides the exit code.
 */
#include "app/drover_app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/result_records.h"
#include "app/station_ports.h"
#include "app/station_worker.h"
#include "base/debug_channel.h"
#include "base/file_util.h"
#include "base/status.h"
#include "base/strfmt.h"
#include "base/trace.h"
#include "resources/resource.h"

namespace drover {

namespace {

// A read-only file beside the program is made writable for its owner; it is not read.
void ClearReadOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The mask keeps only the permission bits and adds owner write, so mode 0444 becomes 0644; a
  // missing path or a non-regular file is left alone.
  if ((st.st_mode & S_IWUSR) == 0) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

// The whole file as text; false with the system's reason when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // A directory is refused with EISDIR's text before any open is tried.
  if (S_ISDIR(st.st_mode)) {
    error = std::strerror(EISDIR);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open may leave errno at zero; EACCES's text stands in then.
    error = std::strerror(errno != 0 ? errno : EACCES);
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only bad() counts as failure, so an empty file gives empty text and true.
  if (in.bad()) {
    error = "read error";
    return false;
  }
  text = buffer.str();
  return true;
}

}  // namespace

// Dialog mode needs no arguments after the program name, or exactly "/forcerestart" in any case:
// {"/FORCERESTART"} is dialog mode, {"/forcerestart","x"} is command-line mode.
bool IsDialogModeTail(const std::vector<std::string>& arguments) {
  return arguments.empty() || (arguments.size() == 1 && EqualsNoCase(arguments[0], "/forcerestart"));
}

CDroverApp::CDroverApp(AppSeams seams, AppOptions options)
    : m_options(std::move(options)), m_context(std::move(seams)) {
  // The flag lets the destructor clear the override only when this object set it.
  if (!m_options.programDirectory.empty()) {
    SetModuleDirectoryOverride(m_options.programDirectory);
    m_bDirectoryOverridden = true;
  }
  SetCurrentAppContext(&m_context);
}

CDroverApp::~CDroverApp() {
  // Another context installed since then is left in place.
  if (CurrentAppContext() == &m_context) SetCurrentAppContext(nullptr);
  if (m_bDirectoryOverridden) SetModuleDirectoryOverride(std::string());
}

int CDroverApp::Run(int argc, char** argv) {
  std::vector<std::string> commandLine;
  // Null entries become empty strings, so each argument keeps its position.
  for (int i = 0; i < argc; ++i) commandLine.emplace_back(argv[i] ? argv[i] : "");
  return Run(commandLine);
}

int CDroverApp::Run(const std::vector<std::string>& commandLine) {
  // InitInstance's answer is ignored; the exit code comes from ExitInstance alone.
  InitInstance(commandLine);
  return ExitInstance();
}

bool CDroverApp::LoadSettings() {
  if (!m_context.pSettings) m_context.pSettings = std::make_shared<CIniSettingsStore>();
  ClearReadOnly(GetModuleDirectory(true) + "config.ini");
  if (m_options.settingsText) {
    m_strConfigText = *m_options.settingsText;
  } else {
    // A missing or empty resource leaves the store empty: every key then has its default.
    std::span<const std::uint8_t> text = res::FindResource(kSettingsResourceType, kSettingsResourceId);
    m_strConfigText.assign(reinterpret_cast<const char*>(text.data()), text.size());
  }
  // The parsed store replaces the earlier one and is published through SetSettingsStore.
  auto store = std::make_shared<CIniSettingsStore>(m_strConfigText);
  m_context.pSettings = store;
  SetSettingsStore(m_context.pSettings);

  // A line engineer switches settings on at run time with a file of their own; the built-in
  // text stays underneath, so a key the file leaves out keeps its built-in value.
  const char* file = std::getenv(kSettingsFileVariable);
  // No variable, or an empty one, means the built-in settings alone, and success.
  if (file == nullptr || *file == '\0') return true;
  std::string text;
  std::string error;
  // An unreadable file fails the whole load, and the caller then refuses the run.
  if (!ReadWholeFile(file, text, error)) {
    std::fprintf(stderr, "drover: %s=%s: %s; nothing was done\n", kSettingsFileVariable, file, error.c_str());
    return false;
  }
  const SettingsOverlay overlay = store->Overlay(text);
  // A missing section and unknown keys only warn; the load still succeeds.
  if (!overlay.sectionFound)
    std::fprintf(stderr, "drover: warning: %s: no section [%s]; the built-in settings apply\n", file, kConfigSection);
  for (const std::string& key : overlay.unknownKeys)
    std::fprintf(stderr, "drover: warning: %s: unknown setting \"%s\" in [%s] (ignored)\n", file, key.c_str(),
                 kConfigSection);
  return true;
}

void CDroverApp::RefuseRun(bool commandLineMode) {
  // ExitInstance reads this flag to choose kExitSettingsUnreadable.
  m_bSettingsRefused = true;
  // Only command-line mode writes "fail" to the result file; dialog mode writes nothing.
  if (!commandLineMode) return;
  CResultFile result;
  if (result.Open(ResultFilePath()))
    result.Write("fail");
  else
    std::fprintf(stderr, "drover: cannot create %s: %s\n", ResultFilePath().c_str(), result.OpenError().c_str());
}

bool CDroverApp::InitInstance(const std::vector<std::string>& commandLine) {
  // argv[0] is dropped; an empty command line gives an empty tail and so dialog mode.
  const std::vector<std::string> tail(commandLine.empty() ? commandLine.begin() : commandLine.begin() + 1,
                                      commandLine.end());
  const bool dialogMode = IsDialogModeTail(tail);
  // Before any other thread exists, so that every thread inherits the blocked signals.
  if (m_options.handleSignals && !dialogMode) m_signalStop = std::make_unique<CSignalStop>();
  const char* debug = std::getenv("DROVER_DEBUG");
  // Echo is on only for exactly "1".
  SetDebugChannelEcho(debug != nullptr && std::string(debug) == "1");

  if (!LoadSettings()) {
    RefuseRun(!dialogMode);
    return false;
  }

  // The flag lets ExitInstance stop the capture even when the key reads zero by then.
  if (ConfigInt("Debug Log", 0) != 0) m_bDebugCapture = DebugCaptureStart(ResultDirectory(true));

  TraceSetup();

  ReadProgramVersion();
  m_context.strVersion = ProgramVersionText();

  m_context.iIniType = ConfigInt("Ini Type", 0);

  m_context.CreateSharedObjects();

  // The clock is settled before the transport starts, so that every time stamp the transport
  // takes comes from the clock the run keeps.
  if (m_context.seams.chooseClock) {
    if (std::shared_ptr<IClock> clock = m_context.seams.chooseClock(!dialogMode))
      m_clockScope = std::make_unique<ScopedClock>(std::move(clock));
  }

  const std::uint32_t libType = ConfigInt("Lib Type", 0);
  if (m_context.seams.startTransport)
    m_context.seams.startTransport(libType);
  else
    ReportNotBuilt("the transport");

  if (dialogMode)
    RunDialogMode();
  else
    RunCommandLineMode(commandLine);
  // The answer is always false.
  return false;
}

void CDroverApp::RunCommandLineMode(const std::vector<std::string>& commandLine) {
  ICommandLineExecutor* exec = m_context.pParseArg.get();
  if (!exec) {
    ReportNotBuilt("command-line mode");
    return;
  }
  // Unless Parse_Arg answers 1, nothing further runs and no station report is made.
  if (exec->Parse_Arg(commandLine) != 1) return;
  m_context.bCommandLineMode = 1;
  m_context.engine.bCommandLineMode = true;
  exec->AttachParentConsole();
  exec->Print("\n");
  CStationReporter station(m_context);  // silent unless a station started this run
  const bool prepared = exec->PrepareDevice() == 1;
  int passed = 0;
  if (prepared) {
    NoteDeviceChoice(m_context);
    station.DeviceReady();
    // When preparation fails, passed stays 0 and Finished is told both.
    passed = exec->Excute_Arg();
  }
  station.Finished(prepared, passed);
  // DEV_CloseDevice: releases whatever device handle the device flow holds (none is fine).
  if (m_context.seams.closeDevice) m_context.seams.closeDevice(m_context);
}

void CDroverApp::RunDialogMode() {
  if (!m_context.seams.runDialog) {
    ReportNotBuilt("dialog mode");
    return;
  }
  // The flag is true only while the dialog runs.
  SetMainDialogExists(true);
  m_context.seams.runDialog(m_context);
  SetMainDialogExists(false);
}

int CDroverApp::ExitInstance() {
  // The worker goes first, before the shared objects it may use.
  m_context.pWorker.reset();
  m_context.ReleaseSharedObjects();

  const std::uint32_t libType = ConfigInt("Lib Type", 0);
  if (m_context.seams.stopTransport) m_context.seams.stopTransport(libType);

  if (ConfigInt("Debug Log", 0) != 0 || m_bDebugCapture) DebugCaptureStop();
  m_bDebugCapture = false;

  TraceEnd();

  SetSettingsStore(nullptr);
  m_context.pSettings.reset();
  m_clockScope.reset();

  m_signalStop.reset();

  // A refused run gives kExitSettingsUnreadable; otherwise a nonzero last status gives 1 and zero
  // gives 0, and the code is stored back as the last status.
  const int code = m_bSettingsRefused ? kExitSettingsUnreadable : GetLastStatus() != 0 ? 1 : 0;
  SetLastStatus(static_cast<std::uint32_t>(code));
  return code;
}

}  // namespace drover
