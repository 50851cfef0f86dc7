// The EEPROM entry points of CEepromInfo and the slots of the two EEPROM leaves, one body for
// both command families wherever they do the same.
#include "base/bytes.h"
#include "base/progress.h"
#include "base/status.h"
#include "base/trace.h"
#include "engine/eeprom_info.h"
#include "engine/update_rules.h"

namespace drover {

// Shared download body: pre-action, read-back buffer, update mode, the update of the chosen
// command family, then the version read-out. Returns 1 only when the update succeeded.
int CEepromInfo::DownloadFile(bool wide) {
  std::uint32_t err = 0;
  // The pre-action fills err with its own failure id, which is posted as is.
  if (!RunPreAction(kIdDownloadEepromOk, err)) {
    PostToDialog(UM_ERROR, err, 0);
    return 0;
  }
  int result = 0;
  // Sized to the file so that the read-back can be compared with it byte for byte.
  if (!AllocateZeroed(m_pReadBuf, m_pFileData.size())) {
    PostToDialog(UM_ERROR, kIdMallocFail, 0);
  } else if (MP_OpenRomDevice()) {
    // The 16-bit path posts its own failure id through EE16_Update; the 8-bit path is told it
    // comes from a download, so it follows the user's update options and may blank-check.
    result = wide ? EE16_Update(m_pFileData) : EE8_UpdateEx_Cmd2(m_pFileData, true);
    if (result) {
      // The serial countdown is saved only after a successful update, before the job-done post.
      SaveSnCountdown();
      PostJobDone(kIdDownloadEepromOk);
    }
  }
  // The 16-bit download refreshes the version read-out for the dialog only; the 8-bit one
  // reads the status record's version again in every mode.
  if (wide) {
    if (!m_ctx.bCommandLineMode) MP_RefreshVersion();
  } else {
    MP_GetStatusVersion();
    MP_RefreshVersion();
  }
  return result;
}

int CEepromInfo::EEU16_Download() {
  TraceScope scope("CEepromInfo::EEU16_Download");
  return DownloadFile(true);
}

int CEepromInfo::EEU8_Download() {
  TraceScope scope("CEepromInfo::EEU8_Download");
  return DownloadFile(false);
}

// Loads and checks the file into m_pFileData; a load or check failure returns 0 without touching
// the device.
int CEepromInfo::SilentWrite(const TraceScope& scope, const std::string& path, bool wide) {
  if (!SilentLoadAndCheck(scope, path, false, false)) return 0;
  return wide ? EEU16_Download() : EEU8_Download();
}

int CEepromInfo::EEU16_Silence_WriteBin(const std::string& path) {
  TraceScope scope("CEepromInfo::EEU16_Silence_WriteBin");
  return SilentWrite(scope, path, true);
}

int CEepromInfo::EEU16_Silence_WriteSNBin(const std::string& path, const std::string&) {
  TraceScope scope("CEepromInfo::EEU16_Silence_WriteSNBin");
  return SilentWrite(scope, path, true);
}

int CEepromInfo::EEU8_Silence_WriteBin(const std::string& path) {
  TraceScope scope("CEepromInfo::EEU8_Silence_WriteBin");
  return SilentWrite(scope, path, false);
}

int CEepromInfo::EEU8_Silence_WriteSNBin(const std::string& path, const std::string&) {
  TraceScope scope("CEepromInfo::EEU8_Silence_WriteSNBin");
  return SilentWrite(scope, path, false);
}

int CEepromInfo::SilentVerify(const TraceScope& scope, const std::string& path, bool wide) {
  if (!SilentLoad(scope, path)) return 0;
  // The read length follows the file, so EE_ReadJob reads exactly as many bytes as the comparison
  // needs.
  m_ctx.dwDumpSize = static_cast<std::uint32_t>(m_pFileData.size());
  if (!EE_ReadJob(wide)) return 0;
  // EE_ReadJob has already reset the device and posted the read success; the compare result
  // decides the return value.
  return CompareWithFile();
}

int CEepromInfo::EEU16_Silence_VerifyBin(const std::string& path) {
  TraceScope scope("CEepromInfo::EEU16_Silence_VerifyBin");
  return SilentVerify(scope, path, true);
}

int CEepromInfo::EEU8_Silence_VerifyBin(const std::string& path) {
  TraceScope scope("CEepromInfo::EEU8_Silence_VerifyBin");
  return SilentVerify(scope, path, false);
}

// ---- slots of the two leaves ----

int CEepromInfo::DEV_ReadCode() { return EE_ReadJob(m_bWide); }
int CEepromInfo::DEV_EraseCode() { return EE_EraseJob(m_bWide); }

int CEepromInfo::DEV_UpdateCode() {
  TraceScope scope(LeafName("CEepromInfo16_USB::DEV_UpdateCode", "CEepromInfo8_USB::DEV_UpdateCode"));
  int result = MP_OpenRomDevice();
  // The 8-bit leaf leaves the version read-out alone when update mode was not reached.
  if (!result && !m_bWide) return 0;
  // The 16-bit update allocates its own read-back buffer inside EE16_Update.
  if (result && m_bWide) {
    result = EE16_Update(m_pCodeData);
  } else if (result) {
    result = 0;
    if (!AllocateZeroed(m_pReadBuf, m_pCodeData.size())) {
      PostToDialog(UM_ERROR, kIdMallocFail, 0);
    } else {
      // Not a download, so the 8-bit update ignores the user's options: it always verifies and
      // resets to code, and it skips the blank check.
      result = EE8_UpdateEx_Cmd2(m_pCodeData, false);
    }
  }
  if (result) {
    PostJobDone(kIdUpdateEepromOk);
  }
  // Reached by the 16-bit leaf even when the open failed.
  MP_RefreshVersion();
  return result;
}

int CEepromInfo::DEV_Download() { return m_bWide ? EEU16_Download() : EEU8_Download(); }

int CEepromInfo::DEV_Silence_WriteBin(const std::string& path) {
  return m_bWide ? EEU16_Silence_WriteBin(path) : EEU8_Silence_WriteBin(path);
}

int CEepromInfo::DEV_Silence_WriteSNBin(const std::string& path, const std::string& serial) {
  return m_bWide ? EEU16_Silence_WriteSNBin(path, serial) : EEU8_Silence_WriteSNBin(path, serial);
}

int CEepromInfo::DEV_Silence_ReadBin(const std::string& path) {
  TraceScope scope(LeafName("CEepromInfo16_USB::DEV_Silence_ReadBin", "CEepromInfo8_USB::DEV_Silence_ReadBin"));
  return ReadCodeToFile(path, false, kIdReadEepromFail);
}

int CEepromInfo::DEV_Silence_VerifyBin(const std::string& path) {
  return m_bWide ? EEU16_Silence_VerifyBin(path) : EEU8_Silence_VerifyBin(path);
}

int CEepromInfo::DEV_Silence_ReadText(const std::string& path) {
  TraceScope scope(LeafName("CEepromInfo16_USB::DEV_Silence_ReadText", "CEepromInfo8_USB::DEV_Silence_ReadText"));
  return ReadCodeToFile(path, true, kIdReadEepromFail);
}

// The reset-to-code choice is stored before the erase job, which then runs with the leaf's command
// family.
int CEepromInfo::DEV_Silence_Erase(std::uint32_t resetToCode) {
  SetResetToCode(resetToCode);
  return EE_EraseJob(m_bWide);
}

}  // namespace drover
