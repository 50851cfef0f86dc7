// The main dialog's controller, without a toolkit, against the simulated bus: the read-out,
// Start with its version rule, pass and fail with the refresh through the worker, loop mode,
// auto-run, stopping and closing in the middle of a job, hot-plug and the password gate.
#include "dialog_fixture.h"

#include "app/dialog_device_events.h"
#include "base/strfmt.h"
#include "engine/chip_family.h"

namespace drover {
namespace {

using namespace dialog_test;

// Version fields one by one: any newer field of the image lets it go, whatever the others.
TEST(DialogVersionRule, FieldsAreComparedOneByOne) {
  using V = std::array<std::uint16_t, 6>;
  struct Case {
    V image, device;
    VersionVerdict verdict;
  } cases[] = {
      {{1, 0, 0, 0, 0, 5}, {2, 0, 0, 0, 0, 4}, VersionVerdict::Newer},  // first field older, last newer
      {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, VersionVerdict::Same},
      {{1, 0, 0, 0, 0, 0}, {0x0B, 0x0B, 0xBB, 0xBBBB, 0xBBBB, 0xBBBB}, VersionVerdict::SpecialDevice},
      {{0x0B, 0x0B, 0xBB, 0xBBBB, 0xBBBB, 0xBBBB}, {0x0B, 0x0B, 0xBB, 0xBBBB, 0xBBBB, 0xBBBB}, VersionVerdict::Same},
      {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 7}, VersionVerdict::Older},
      {{0, 0, 0, 0, 0, 0}, {0x0B, 0x0B, 0xBB, 0xBBBB, 0xBBBB, 0xBBBA}, VersionVerdict::Older},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.device));
    EXPECT_EQ(CompareVersions(c.image, c.device), c.verdict);
  }
}

TEST(DialogRestartList, EveryEntryIsAskedForAndOnlyCaseSensitively) {
  ASSERT_EQ(RestartList().size(), 12u + 23u + 1u + 8u);
  for (const std::string& entry : RestartList()) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(RestartListHit(entry + "&REV_0100"), entry);
    EXPECT_EQ(RestartListHit(AsciiLower(entry) + "&REV_0100"), "");
  }
  EXPECT_EQ(RestartListHit("VID_0B05&PID_1997&REV_0100"), "");
}

// The read-out after the survey: version text by "BCDType", serial text by "SN Address", the
// connection text and the device list.
TEST_F(DialogTest, ReadOutAfterInitialisation) {
  struct Case {
    const char* settings;
    bool bcd;
    bool serialString;
  } cases[] = {{"", false, false}, {"BCDType=1\r\n", true, false}, {"SN Address=1\r\n", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Fresh();
    sim::DeviceOptions o;
    o.serial = "SN-77";
    o.manufacturer = "ACME";
    o.rev = 0x0123;
    Add(o);
    UseSettings(c.settings);
    Open();
    EXPECT_EQ(view.last.caption, "USB Audio FW Update Tool 3.0.0.1");
    EXPECT_EQ(view.last.versionText, c.bcd ? std::string("Current FW: 0x0123") : "Current FW: " + Flow()->m_strFwVersion);
    EXPECT_EQ(view.last.statusText, Flow()->m_strConnect);
    EXPECT_EQ(view.last.serialText, c.serialString ? "SN-77" : "ACME");
    EXPECT_EQ(view.last.deviceRows, std::vector<std::string>{"VID_0B05&PID_1996&REV_0123"});
    EXPECT_EQ(view.last.selectedRow, 0);
    EXPECT_NE(view.last.fileText.find("Update FW version:"), std::string::npos);
    EXPECT_TRUE(view.last.startEnabled);
    EXPECT_FALSE(view.last.loopVisible);
    EXPECT_FALSE(view.last.chipInfoVisible);
    EXPECT_EQ(wakeUps, 0);  // "RTD3" 0 starts no wake-up thread
    EXPECT_EQ(GetLastStatus(), 41906u);
  }
}

// Choosing another row finds that device again through the worker; Start writes it alone.
TEST_F(DialogTest, SelectionChangeChoosesTheDeviceStartWrites) {
  const int first = Add();
  const int second = Add(OtherModel());
  Open();
  ASSERT_EQ(view.last.deviceRows.size(), 2u);
  ASSERT_EQ(view.last.selectedRow, 0);
  dlg->OnSelChange(1);
  EXPECT_FALSE(view.last.startEnabled);  // until the read-out of the chosen device
  Settle();
  EXPECT_EQ(view.last.selectedRow, 1);
  EXPECT_EQ(dlg->SelectedDeviceText(), "VID_0B05&PID_1A52&REV_0100");
  ASSERT_TRUE(view.last.startEnabled);
  StartAndSettle();
  EXPECT_EQ(view.verdicts.back(), "PASS");
  EXPECT_EQ(Restarts(second), 1u);
  EXPECT_EQ(Restarts(first), 0u);
  EXPECT_EQ(Flash(first, 0, 0x10000), Bytes(0x10000, 0xFF));
  EXPECT_NE(Flash(second, 0, 0x10000), Bytes(0x10000, 0xFF));
}

// A transport started in library mode 1 says so in the status line at Start.
TEST_F(DialogTest, LibraryTypeOneIsShownAtStart) {
  Add();
  Open();
  ASSERT_TRUE(StartTransport(1, bus->Backend()));
  dlg->OnStart();
  EXPECT_EQ(view.last.statusText, "Change Download Lib Type");
  Settle();
}

TEST_F(DialogTest, NoDeviceShowsNoUsbAudioAndStartStaysOff) {
  UseSettings("BCDType=1\r\n");
  Open();
  EXPECT_EQ(view.last.versionText, "Current FW: N/A");
  EXPECT_EQ(view.last.statusText, "No USB Audio");
  EXPECT_EQ(view.last.verdictText, "N/A");
  EXPECT_FALSE(view.last.verdictGreen);
  EXPECT_FALSE(view.last.startEnabled);
  EXPECT_TRUE(view.last.deviceRows.empty());
}

// Start with the built-in image: the version rule decides whether anything is written.
TEST_F(DialogTest, VersionRuleOfStart) {
  const Bytes builtIn = BuiltInImage();
  std::array<std::uint8_t, 8> older = VersionBytes(builtIn);
  std::array<std::uint8_t, 8> newerFirstOlderLast = older;
  newerFirstOlderLast[0] = static_cast<std::uint8_t>(older[0] + 0x10);  // device ahead in the first field
  newerFirstOlderLast[7] = static_cast<std::uint8_t>(older[7] - 1);     // image ahead in the last
  std::array<std::uint8_t, 8> newerDevice = older;
  newerDevice[7] = static_cast<std::uint8_t>(older[7] + 1);
  older[3] = static_cast<std::uint8_t>(older[3] - 1);
  struct Case {
    const char* name;
    sim::DeviceOptions device;
    const char* box;     // the warning shown, or nullptr
    bool downloaded;
    bool closes;
  } cases[] = {
      {"blank device in its ROM: the special version", sim::DeviceOptions{}, nullptr, true, false},
      {"device older in one field", Running(WithVersion(builtIn, older)), nullptr, true, false},
      {"device newer first, image newer last", Running(WithVersion(builtIn, newerFirstOlderLast)), nullptr, true, false},
      {"same version", Running(builtIn), "Same FW version!", false, false},
      {"image older", Running(WithVersion(builtIn, newerDevice)), "The updated FW version is older than the current one.",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const int n = Add(c.device);
    Open();
    ASSERT_TRUE(view.last.startEnabled);
    const Bytes before = Flash(n, 0, 0x10000);
    dlg->OnStart();
    if (c.downloaded) {
      ASSERT_TRUE(dlg->PumpUntil([this] { return !dlg->Running(); }));
      Settle();
      EXPECT_EQ(Flash(n, 0, 0x10000), builtIn);
      EXPECT_EQ(view.last.verdictText, "PASS");
      EXPECT_TRUE(view.last.verdictGreen);
    } else {
      Settle();
      EXPECT_EQ(Flash(n, 0, 0x10000), before);
      EXPECT_EQ(box->shown.size(), 1u);
      EXPECT_EQ(box->shown.at(0).text, c.box);
      EXPECT_EQ(box->shown.at(0).caption, "Warning!!");
    }
    EXPECT_EQ(dlg->Ended(), c.closes);
    EXPECT_EQ(view.ended, c.closes);
  }
}

// A pass: verdict on green, the restart question for a device of the list, the refresh
// through the worker, the result file, and the exit code after closing.
TEST_F(DialogTest, PassIsRefreshedThroughTheWorkerAndClosingExitsWithOne) {
  const int n = Add();
  UseSettings("SaveResultToFile=2\r\n");
  Open();
  box->answers = {IDYES};  // "Restart Windows System?" answered Yes, then refused
  dlg->OnStart();
  ASSERT_TRUE(dlg->PumpUntil([this] { return view.last.verdictText == "PASS"; }));
  Settle();
  EXPECT_TRUE(box->Has("Restart Windows System?"));
  EXPECT_EQ(restart->calls, 1);
  // Refused: the window stays as the verdict left it; no refresh was asked for.
  EXPECT_TRUE(dlg->Running());
  EXPECT_EQ(Flash(n, 0, 0x10000), BuiltInImage());

  // The same pass answered No goes on: refresh, read-out with "Download Succeed".
  Fresh();
  const int m = Add(Running(WithVersion(BuiltInImage(), {0, 0, 0, 0, 0, 0, 0, 0})));
  UseSettings("SaveResultToFile=2\r\n");
  Open();
  box->answers = {IDNO};
  StartAndSettle();
  EXPECT_EQ(Flash(m, 0, 0x10000), BuiltInImage());
  EXPECT_EQ(dlg->ResultState(), 1u);
  EXPECT_EQ(view.last.statusText, "Download Succeed");
  EXPECT_EQ(view.last.versionText, "Current FW: " + DecodeImageVersion(VersionBytes(BuiltInImage())).text);
  EXPECT_TRUE(view.last.startEnabled);
  EXPECT_GT(view.highestProgress, 0);
  EXPECT_EQ(view.last.progress, 0);
  EXPECT_EQ(ReadAll(ProgramFile("Result.txt")),
            "After Download,TestResult = pass, VID is 0x0b05, PID is 0x1996, Rev is 0x0100\r\n");
  EXPECT_EQ(restart->calls, 0);
  // The refresh posted kIdDeviceInfoOk, which is no clearing identifier: the run ends with exit code 1.
  dlg->OnClose();
  ASSERT_TRUE(dlg->PumpUntil([this] { return dlg->Ended(); }));
  EXPECT_TRUE(view.ended);
  EXPECT_EQ(GetLastStatus(), 41906u);
}

// A fail: verdict on red, the error text in the status line after the refresh, the result
// file, and a second Start that passes once the fault is gone.
TEST_F(DialogTest, FailShowsTheErrorAndTheNextStartPasses) {
  const int n = Add();
  UseSettings("SaveResultToFile=1\r\n");
  Open();
  sim::Faults f;
  f.stall.push_back({sim::FaultTarget::Any, 0, 40, 0});  // every transfer after the 40th stalls
  bus->SetFaults(n, f);
  StartAndSettle();
  // FAIL on red, then the read-out of the refresh (the stalling device is not found).
  EXPECT_NE(std::find(view.verdicts.begin(), view.verdicts.end(), "FAIL"), view.verdicts.end());
  EXPECT_EQ(dlg->ResultState(), 2u);
  EXPECT_EQ(ReadAll(ProgramFile("Result.txt")), "fail");
  EXPECT_NE(Flash(n, 0, 0x10000), BuiltInImage());

  bus->SetFaults(n, sim::Faults{});
  events->Fire(Info(n).deviceInstance, true);  // as a re-plug would
  Settle();
  ASSERT_TRUE(view.last.startEnabled);
  box->answers = {IDNO};
  StartAndSettle();
  EXPECT_EQ(view.last.verdictText, "PASS");
  EXPECT_EQ(Flash(n, 0, 0x10000), BuiltInImage());
  EXPECT_EQ(ReadAll(ProgramFile("Result.txt")), "pass");
}

// The reset into update mode fails; after the device is plugged again the second Start
// passes. The window and the transport both hear the bus's departures and arrivals.
TEST_F(DialogTest, ResetFailureThenReplugAndPass) {
  const int n = Add(Running(WithVersion(BuiltInImage(), {0, 0, 0, 0, 0, 0, 0, 0})));
  busEvents = true;
  Open();
  sim::Faults f;
  f.stall.push_back({sim::FaultTarget::Vendor, 0x20, 0, 0});
  bus->SetFaults(n, f);
  StartAndSettle();
  EXPECT_EQ(view.last.verdictText, "FAIL");
  bus->SetFaults(n, sim::Faults{});
  ASSERT_TRUE(bus->Unplug(n));
  ASSERT_TRUE(dlg->PumpUntil([this] { return view.last.statusText == "No USB Audio"; }));
  Settle();
  EXPECT_FALSE(view.last.startEnabled);
  ASSERT_TRUE(bus->Plug(n));
  ASSERT_TRUE(dlg->PumpUntil([this] { return view.last.startEnabled; }));
  Settle();
  box->answers = {IDNO};
  StartAndSettle();
  EXPECT_EQ(view.last.verdictText, "PASS");
  EXPECT_EQ(Flash(n, 0, 0x10000), BuiltInImage());
}

// A named file that cannot be loaded ends Start with FAIL and kIdLoadFileFail; nothing is written and
// the built-in image does not stand in.
TEST_F(DialogTest, UnloadableNamedFileFailsWithoutWriting) {
  const int n = Add();
  Open();
  for (const std::string& file : {ProgramFile("missing.rfw"), ProgramDir(), WriteFile("empty.rfw", {})}) {
    SCOPED_TRACE(file);
    dlg->OnFileChosen(file);
    testing::internal::CaptureStderr();
    dlg->OnStart();
    Settle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(file), std::string::npos) << err;
    EXPECT_EQ(view.last.verdictText, "FAIL");
    EXPECT_EQ(view.last.statusText, "Load File Data Fail!");
    EXPECT_EQ(view.last.fileText, file);
    EXPECT_EQ(Flash(n, 0, 0x10000), Bytes(0x10000, 0xFF));
  }
}

TEST_F(DialogTest, RunCountZeroDoesNothing) {
  const int n = Add();
  Open();
  dlg->OnRunCountEdited(0);
  dlg->OnStart();
  Settle();
  EXPECT_FALSE(dlg->Running());
  EXPECT_EQ(Restarts(n), 0u);
  EXPECT_EQ(Flash(n, 0, 0x10000), Bytes(0x10000, 0xFF));
}

// Loop mode: each pass starts the next run a second later until the count is used up.
TEST_F(DialogTest, LoopModeRunsTheCountAndCountsDown) {
  for (std::uint32_t runs : {2u, 3u}) {
    SCOPED_TRACE(runs);
    Fresh();
    const int n = Add();
    UseSettings("Loop Test=1\r\nSaveResultToFile=1\r\n");
    Open();
    EXPECT_TRUE(view.last.loopVisible);
    // A file, so that the version rule does not refuse the second run.
    dlg->OnFileChosen(WriteFile("fw.rfw", BuiltInImage()));
    dlg->OnRunCountEdited(runs);
    box->answers = std::deque<int>(runs, IDNO);
    const std::uint64_t slept = m_clock->SleptMs();
    dlg->OnStart();
    Settle();
    EXPECT_EQ(Restarts(n), runs);
    EXPECT_EQ(view.last.verdictText, "PASS");
    EXPECT_EQ(view.lefts.back(), "Left : 0");
    EXPECT_NE(std::find(view.lefts.begin(), view.lefts.end(), "Left : " + std::to_string(runs - 1)), view.lefts.end());
    EXPECT_EQ(view.last.runCount, 0u);
    EXPECT_GE(m_clock->SleptMs() - slept, 1000u * (runs - 1));  // the pause before each next run
    // Loop mode writes "Result.txt" only on a fail: each Start recreated it empty.
    EXPECT_EQ(ReadAll(ProgramFile("Result.txt")), "");
  }
}

// "AutoRun" 2: the download starts by itself after the survey and the program closes after
// the pass.
TEST_F(DialogTest, AutoRunTwoDownloadsAndCloses) {
  const int n = Add();
  UseSettings("AutoRun=2\r\nAutoRunDelay=300\r\n");
  box->answers = {IDNO};
  Open();
  ASSERT_TRUE(dlg->PumpUntil([this] { return dlg->Ended(); }));
  EXPECT_EQ(Flash(n, 0, 0x10000), BuiltInImage());
  EXPECT_EQ(view.verdicts.back(), "PASS");
  EXPECT_TRUE(view.ended);
  EXPECT_EQ(view.endCode, IDOK);
}

// A Start during a run is a stop request: the job ends at its next guarded command, no tag.
TEST_F(DialogTest, StartDuringARunStopsTheJob) {
  const int n = Add();
  Open();
  HoldingSink& sink = HoldAt(UM_STEP, kIdStepDownload);  // "Download": the erase is done, the writes come next
  dlg->OnStart();
  ASSERT_TRUE(sink.reached.WaitReal(30000)) << view.last.statusText << " " << view.last.verdictText;
  ASSERT_TRUE(dlg->PumpUntil([this] { return view.last.statusText == "Download"; }));
  EXPECT_FALSE(view.last.startEnabled);
  dlg->OnStart();
  EXPECT_EQ(dlg->GetStopFlag(), 1u);
  sink.release.Set();
  ASSERT_TRUE(dlg->PumpUntil([this] { return !dlg->Running(); }));
  Settle();
  EXPECT_EQ(view.last.verdictText, "FAIL");
  EXPECT_EQ(dlg->GetStopFlag(), 0u);
  EXPECT_NE(Flash(n, 0, 0x10000), BuiltInImage());
}

// Closing during a download: the job stops, the worker ends and the dialog ends after it.
TEST_F(DialogTest, ClosingDuringADownload) {
  const int n = Add();
  Open();
  HoldingSink& sink = HoldAt(UM_STEP, kIdStepDownload);
  dlg->OnStart();
  ASSERT_TRUE(sink.reached.WaitReal(30000));
  dlg->OnClose();
  EXPECT_FALSE(dlg->Ended());
  sink.release.Set();
  ASSERT_TRUE(dlg->PumpUntil([this] { return dlg->Ended(); }));
  EXPECT_TRUE(view.ended);
  EXPECT_NE(Flash(n, 0, 0x10000), BuiltInImage());
  EXPECT_NE(GetLastStatus(), 0u);
}

// Arrival and removal while idle, through the bus's own events.
TEST_F(DialogTest, HotPlugWhileIdleUpdatesTheList) {
  const int n = Add();
  const int m = Add(OtherModel());
  busEvents = true;
  Open();
  EXPECT_EQ(view.last.deviceRows.size(), 2u);

  ASSERT_TRUE(bus->Unplug(n));
  ASSERT_TRUE(dlg->PumpUntil([this] { return view.last.deviceRows.size() == 1; }));
  Settle();
  EXPECT_EQ(view.last.deviceRows, std::vector<std::string>{"VID_0B05&PID_1A52&REV_0100"});
  EXPECT_TRUE(view.last.startEnabled);
  ASSERT_TRUE(bus->Unplug(m));
  ASSERT_TRUE(dlg->PumpUntil([this] { return view.last.deviceRows.empty(); }));
  Settle();
  EXPECT_EQ(view.last.statusText, "No USB Audio");
  ASSERT_TRUE(bus->Plug(n));
  ASSERT_TRUE(dlg->PumpUntil([this] { return view.last.deviceRows.size() == 1; }));
  Settle();
  EXPECT_EQ(view.last.deviceRows, std::vector<std::string>{"VID_0B05&PID_1996&REV_0100"});
  EXPECT_TRUE(view.last.startEnabled);
}

// While running, on the bus's own events: another device leaving and coming back leaves the
// open device's removal event alone; the open device leaving sets it (a reset waiting for
// the device to go ends at once) and asks for nothing else. The job then fails, and once the
// device is back a Start passes.
TEST_F(DialogTest, RemovalWhileRunningSignalsTheOpenDevice) {
  const int n = Add();
  const int m = Add(OtherModel());
  busEvents = true;
  Open();
  HoldingSink& sink = HoldAt(UM_STEP, kIdStepDownload);
  dlg->OnStart();
  ASSERT_TRUE(sink.reached.WaitReal(30000));
  dlg->PumpMessages();
  auto* cam = dynamic_cast<CKesCam*>(CurrentDevice());
  ASSERT_NE(cam, nullptr);
  ASSERT_TRUE(bus->Unplug(m));
  ASSERT_TRUE(bus->Plug(m));
  dlg->PumpMessages();
  EXPECT_FALSE(cam->RemovalEvent().IsSet());
  ASSERT_TRUE(bus->Unplug(n));
  dlg->PumpMessages();
  EXPECT_TRUE(cam->RemovalEvent().IsSet());
  EXPECT_TRUE(dlg->Running());
  sink.release.Set();
  ASSERT_TRUE(dlg->PumpUntil([this] { return !dlg->Running(); }));
  Settle();
  EXPECT_EQ(view.last.verdictText, "FAIL");
  EXPECT_NE(Flash(n, 0, 0x10000), BuiltInImage());

  ASSERT_TRUE(bus->Plug(n));
  ASSERT_TRUE(dlg->PumpUntil([this] { return view.last.deviceRows.size() == 2; }));
  Settle();
  dlg->OnSelChange(0);  // the remembered port went to the other device while this one was away
  Settle();
  ASSERT_EQ(dlg->SelectedDeviceText(), "VID_0B05&PID_1996&REV_0100");
  box->answers = {IDNO};
  StartAndSettle();
  EXPECT_EQ(view.last.verdictText, "PASS");
  EXPECT_EQ(Flash(n, 0, 0x10000), BuiltInImage());
}

// The password gate before a second programming of an OTP part.
TEST_F(DialogTest, PasswordGate) {
  struct Case {
    const char* name;
    int answer;
    const char* typed;
    const char* box;  // nullptr: the download goes ahead
  } cases[] = {
      {"empty entry", IDOK, "", "密碼輸入錯誤.(請注意大小字母會有差異)"},
      {"letter case differs", IDOK, "secret", "密碼輸入錯誤.(請注意大小字母會有差異)"},
      {"cancel", IDCANCEL, "", "請輸入正確密碼才可進行二次烧录"},
      {"right password", IDOK, "Secret", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const int n = Add();
    UseSettings("OTP Password=Secret\r\n");
    Open();
    Flow()->m_iOtpInfo = 3;  // the OTP part already holds code
    input->answer = c.answer;
    input->text = c.typed;
    box->answers = {IDNO};
    dlg->OnStart();
    Settle();
    EXPECT_EQ(input->calls, 1);
    if (c.box) {
      EXPECT_TRUE(box->Has(c.box));
      EXPECT_FALSE(dlg->Running());
      EXPECT_TRUE(view.last.startEnabled);
      EXPECT_EQ(Restarts(n), 0u);
    } else {
      EXPECT_EQ(view.last.verdictText, "PASS");
    }
  }
}

}  // namespace
}  // namespace drover

namespace drover {
namespace {

using namespace dialog_test;

// The serial-number countdown of the download reaches the verdict through the queue, in order
// before the verdict of the result; the burn record follows the verdict with the last status.
TEST_F(DialogTest, CountdownThenPassAndTheBurnRecord) {
  const TempDir workDir;
  const std::string previousDir = std::filesystem::current_path().string();
  std::filesystem::current_path(workDir.Path());
  Add();
  UseSettings("SaveSN=1\r\nLogType=1\r\n");
  Open();
  StartAndSettle();
  std::filesystem::current_path(previousDir);
  const std::vector<std::string> tail(view.verdicts.end() - 3, view.verdicts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"2", "1", "PASS"}));
  const std::string record = ReadAll(workDir.File("burn_result.txt"));
  EXPECT_EQ(record.rfind("Update date", 0), 0u) << record;
  EXPECT_NE(record.find("Generic,"), std::string::npos) << record;
  EXPECT_NE(record.find("Pass,    0:\r\n"), std::string::npos) << record;
}

}  // namespace
}  // namespace drover

namespace drover {
namespace {

using namespace dialog_test;

// "Result.txt" that cannot be created: standard error names it and the run goes on.
TEST_F(DialogTest, ResultFileThatCannotBeCreatedIsNamedAndTheRunGoesOn) {
  const int n = Add();
  UseSettings("SaveResultToFile=1\r\n");
  const std::string missing = ProgramFile("no-such-dir");
  ::setenv("DROVER_RESULT_DIR", missing.c_str(), 1);
  Open();
  testing::internal::CaptureStderr();
  StartAndSettle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(missing + "/Result.txt"), std::string::npos) << err;
  EXPECT_EQ(view.last.statusText, "Download Succeed");
  EXPECT_EQ(Flash(n, 0, 0x10000), BuiltInImage());
}

}  // namespace
}  // namespace drover
