// The download and update jobs of COTPInfo, their pre-checks, the command-line downloads,
// the space report and the slots of the OTP leaf.
#include "otp/otp_download.h"

#include <string>

#include "base/file_util.h"
#include "base/message_box.h"
#include "base/progress.h"
#include "base/status.h"
#include "base/trace.h"
#include "image/image_format.h"
#include "image/serial_number.h"

namespace drover::otp {

namespace {
// Windows message-box flags for a Yes/No question: MB_DEFBUTTON2 makes No the default button, so
// pressing Enter refuses.
constexpr unsigned kQuestion = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;

// Only a Yes answer counts as confirmation; closing the box or any other answer is a refusal.
bool Confirmed(const char* text) { return ShowMessageBox(text, "Drover", kQuestion) == IDYES; }
}  // namespace

// ---- pre-checked block update ----

bool COTPInfo::OTP_UpdateChecked(std::span<const std::uint8_t> image) {
  TraceScope scope("COTPInfo::OTP_UpdateChecked");
  const std::uint32_t used = Queries().UsedCodeArea();
  // Unsigned on purpose: a used figure beyond the code area skips the space question.
  const std::uint32_t free = kCodeAreaSize - used;
  const int entries = GetFreeVDEntryCount();

  bool refused = false;
  // The checks run in order. With no free block-table entry the update is refused at once, without
  // a question. Otherwise low space is asked about before few entries, and the first No ends the
  // update.
  if (entries == 0) {
    ShowMessageBox(kTextNoVdBlock, "Drover", MB_OK | MB_ICONWARNING);
    refused = true;
  } else if (free <= kSpaceQuestionLimit && !Confirmed(kTextSpaceLow)) {
    refused = true;
  } else if (entries <= kVdQuestionLimit && !Confirmed(kTextVdBlocksLow)) {
    refused = true;
  }
  // A refusal resets the device to code and posts kIdWriteOtpFail itself, so callers only see
  // false with the status already posted.
  if (refused) {
    TraceFail(scope, "The operator did not confirm the update\n");
    MP_Reset(kResetToCode, 0);
    PostToDialog(UM_ERROR, kIdWriteOtpFail, 0);
    return false;
  }
  return OTP_UpdateEx_Cmd2(image);
}

// ---- the download of the loaded file ----

bool COTPInfo::OTP_ForNormalDownload() {
  TraceScope scope("COTPInfo::OTP_ForNormalDownload");
  bool result = false;
  bool wroteAny = false;
  // The code block is built and written before the configuration block. A part the image lacks
  // (kBuildNoPart) is skipped. An unusable build stops the job, but a code block already written
  // stays in OTP.
  for (int part : {kPartCode, kPartConfig}) {
    ClearCurrentBlock();
    const int r = BuildOTPBlockImage(part);
    if (r == kBuildNoPart) continue;
    if (r == kBuildNotUsable) {
      Fail(scope, kIdGetVdCodeFail);
      return false;
    }
    wroteAny = true;
    PostToDialog(UM_STEP, kIdStepDownload, 0);
    // Each build makes its image the current block through SetCurrentBlock, so OtpBlockImage here
    // is the block just built.
    result = OTP_UpdateChecked(OtpBlockImage());
    if (!result) return false;
  }
  if (!wroteAny) {
    // Nothing in the image is meant for OTP: that is no successful download.
    Fail(scope, kIdGetVdCodeFail);
    return false;
  }
  // Every failed write has already returned, so with this option success rests on the reset alone.
  if (m_ctx.dwUpdateOptions & kOptResetToCache) {
    PostToDialog(UM_STEP, kIdStepResetToCode, 0);
    if (!MP_Reset(kResetToCode, 0)) {
      Fail(scope, kIdResetFail);
      return false;
    }
    return true;
  }
  return result;
}

int COTPInfo::OTP_Download() {
  TraceScope scope("COTPInfo::OTP_Download");
  ClearCurrentBlock();
  std::uint32_t err = kIdDownloadOtpOk;
  // err carries the status to post when the image is refused. TakeImageState runs before the
  // check, so it happens whether or not the image was ready.
  const int ready = PreActionForAllInOne(PrepareImageState(), m_pFileData, m_strManufacturer, err);
  TakeImageState();
  if (!ready) {
    PostToDialog(UM_ERROR, err, 0);
    return 0;
  }
  if (!MP_OpenRomDevice()) return 0;
  const int r = OTP_ForNormalDownload() ? 1 : 0;
  // Only success posts job done; each failure path has posted its own status.
  if (r == 1) {
    PostJobDone(kIdDownloadOtpOk);
  }
  ClearCurrentBlock();
  // The version is refreshed only outside command-line mode, unlike OTP_Update, which always
  // refreshes it.
  if (!m_ctx.bCommandLineMode) MP_RefreshVersion();
  return r;
}

// ---- the update with the built-in default image ----

int COTPInfo::OTP_Update() {
  TraceScope scope("COTPInfo::OTP_Update");
  ClearCurrentBlock();
  if (!MP_OpenRomDevice()) return 0;
  // result starts at 1, and each failure breaks out of the loop, so the cleanup at the end
  // (ClearCurrentBlock, MP_RefreshVersion) still runs.
  int result = 1;
  bool wroteAny = false;
  for (int part : {kPartCode, kPartConfig}) {
    ClearCurrentBlock();
    const int r = BuildOTPBlockImageDefault(part);
    if (r == kBuildNoPart) continue;
    if (r == kBuildNotUsable) {
      Fail(scope, kIdGetVdCodeFail);
      result = 0;
      break;
    }
    wroteAny = true;
    PostToDialog(UM_STEP, kIdStepDownload, 0);
    if (!OTP_UpdateChecked(OtpBlockImage())) {
      result = 0;
      break;
    }
  }
  if (result == 1 && !wroteAny) {
    // Nothing in the default image is meant for OTP: that is no successful update.
    Fail(scope, kIdGetVdCodeFail);
    result = 0;
  }
  if (result == 1 && (m_ctx.dwUpdateOptions & kOptResetToCache)) {
    PostToDialog(UM_STEP, kIdStepResetToCode, 0);
    if (!MP_Reset(kResetToCode, 0)) {
      Fail(scope, kIdResetFail);
      // This early return still clears the current block, but it skips the job-done post and the
      // version refresh.
      ClearCurrentBlock();
      return 0;
    }
  }
  if (result == 1) {
    PostJobDone(kIdUpdateOtpOk);
  }
  ClearCurrentBlock();
  MP_RefreshVersion();
  return result;
}

// ---- command-line downloads ----

int COTPInfo::SilentWrite(const TraceScope& scope, const std::string& path) {
  m_strFwFile = path;
  std::vector<std::uint8_t> data;
  if (!LoadFile(path, data)) {
    PostToDialog(UM_ERROR, kIdLoadFileFail, 0);
    TraceFail(scope, "Load File Data Fail!\n");
    return 0;
  }
  // The parsed image is reset before the new data is parsed, so nothing from a previously loaded
  // file stays paired with this data.
  m_pFileData = std::move(data);
  m_pFileCopy = m_pFileData;
  m_pFileImage.reset();
  if (!DEV_ParseImage(m_pFileData)) {
    PostToDialog(UM_ERROR, kIdParseFileFail, 0);
    TraceFail(scope, "Parse FW File Fail!\n");
    return 0;
  }
  // The firmware's chip code is checked against the connected device before any OTP work; a
  // mismatch posts kIdWrongFirmware.
  if (!ChipCodesMatch(m_byChipCode, m_ctx.IcType().ChipCode(), false)) {
    PostToDialog(UM_ERROR, kIdWrongFirmware, 0);
    TraceFail(scope, "Firmware is not for this device\n");
    return 0;
  }
  return OTP_Download();
}

int COTPInfo::Silence_OTPWriteBin(const std::string& path) {
  TraceScope scope("COTPInfo::Silence_OTPWriteBin");
  return SilentWrite(scope, path);
}

// The serial argument is ignored: this download writes the file the same way as
// Silence_OTPWriteBin.
int COTPInfo::Silence_OTPWriteSNBin(const std::string& path, const std::string&) {
  TraceScope scope("COTPInfo::Silence_OTPWriteSNBin");
  return SilentWrite(scope, path);
}

// ---- space report ----

OtpSpace COTPInfo::OTP_GetSpace(std::uint64_t imageSize) { return ComputeOtpSpace(Queries(), imageSize); }

// ---- the leaf ----

int COTPInfo_USB::DEV_ReadCode() { return OTP_Read(); }
// Erase returns 0, the value these jobs return on failure, because OTP cannot be erased.
int COTPInfo_USB::DEV_EraseCode() { return 0; }
int COTPInfo_USB::DEV_UpdateCode() { return OTP_Update(); }
int COTPInfo_USB::DEV_Download() { return OTP_Download(); }
int COTPInfo_USB::DEV_Silence_WriteBin(const std::string& path) { return Silence_OTPWriteBin(path); }
int COTPInfo_USB::DEV_Silence_WriteSNBin(const std::string& path, const std::string& serial) {
  return Silence_OTPWriteSNBin(path, serial);
}
int COTPInfo_USB::DEV_Silence_ReadBin(const std::string& path) { return OTP_ReadToFile(path); }

std::int32_t COTPInfo_USB::DEV_GetOtpUsage() {
  TraceScope scope("COTPInfo_USB::DEV_GetOtpUsage");
  // Space is computed against the loaded file's size. An unreadable block table returns 0, which
  // callers cannot tell apart from zero usage.
  const OtpSpace space = OTP_GetSpace(m_pFileData.size());
  if (!space.bTableRead) {
    TraceFail(scope, "The block table cannot be read\n");
    return 0;
  }
  // The connection text depends on whether a file is loaded; the return value is the used byte
  // count.
  m_strConnect = OtpSpaceDetectionText(space, !m_pFileData.empty());
  return static_cast<std::int32_t>(space.dwUsed);
}

}  // namespace drover::otp
