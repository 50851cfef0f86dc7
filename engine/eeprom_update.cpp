// The EEPROM update: the EEPROM primitives of CMpFlow and the update, read and erase
// sequences of CMpFlow_Eeprom.
#include <algorithm>
#include <array>
#include <functional>

#include "base/bytes.h"
#include "base/file_util.h"
#include "base/progress.h"
#include "base/scope_guard.h"
#include "base/status.h"
#include "base/thread_flag.h"
#include "base/trace.h"
#include "engine/config_info.h"
#include "engine/pieces.h"
#include "engine/update_rules.h"
#include "transport/kes_device.h"

namespace drover {

namespace {

// The value passed to MP_ChangeDataControlSize when a 16-bit update fails, so that the next job
// starts from this size.
constexpr std::uint32_t kDataControlNormal = 8;

}  // namespace

// ---------------------------------------------------------------------------------------
// Primitives of CMpFlow
// ---------------------------------------------------------------------------------------

namespace {

// Lifts or restores the EEPROM's WP line: all four registers are read first, then written
// in table order; any failed read or write ends it.
int EepWriteProtect(CMpFlow& flow, bool restore) {
  // Every register is read before any is written, so a failed read leaves all of them untouched.
  std::array<std::uint8_t, kEepWpTable.size()> v{};
  for (std::size_t i = 0; i < kEepWpTable.size(); ++i)
    if (!flow.MP_ReadReg(kEepWpTable[i].reg, v[i])) return 0;
  for (std::size_t i = 0; i < kEepWpTable.size(); ++i) {
    const EepWpRow& r = kEepWpTable[i];
    const std::uint8_t set = restore ? r.restoreSet : r.liftSet;
    const std::uint8_t clear = restore ? r.restoreClear : r.liftClear;
    // New value = (old | set) & ~clear, so clear wins where both name a bit; for example old 0x12,
    // set 0x01, clear 0x10 gives 0x13 & ~0x10 = 0x03.
    if (!flow.MP_WriteReg(r.reg, static_cast<std::uint8_t>((v[i] | set) & ~clear))) return 0;
  }
  return 1;
}

}  // namespace

int CMpFlow::MP_EepDisableWriteProtect() {
  TraceScope scope("CMpFlow::MP_EepDisableWriteProtect");
  return EepWriteProtect(*this, false);
}

int CMpFlow::MP_EepEnableWriteProtect() {
  TraceScope scope("CMpFlow::MP_EepEnableWriteProtect");
  return EepWriteProtect(*this, true);
}

namespace {

using PieceWrite = std::function<bool(std::uint32_t offset, std::span<const std::uint8_t> piece)>;
using PieceRead = std::function<bool(std::uint32_t offset, std::span<std::uint8_t> piece)>;

// 8-byte pieces of `data` to EEPROM address 0 upwards; an empty image is no write.
int WritePieces(std::span<const std::uint8_t> data, const ProgressSpan& phase, const PieceWrite& write) {
  phase.Begin();
  // The phase is begun even for an empty image, which then counts as a failed write.
  if (data.empty()) return 0;
  const auto piece = [&](std::size_t o, std::size_t n) {
    // The offset handed to the command is the image offset, so image byte o lands at EEPROM
    // address o.
    return write(static_cast<std::uint32_t>(o), data.subspan(o, n));
  };
  const bool written = ForEachPiece(data.size(), kEepPiece, phase, StopCheck::kBeforePiece, piece);
  return written ? 1 : 0;
}

// 8-byte pieces from EEPROM address 0 into buffer.
int ReadPieces(std::span<std::uint8_t> buffer, const ProgressSpan& phase, const PieceRead& read) {
  // No empty check here: the buffer's size decides how much is read, so callers size m_pReadBuf
  // first (to the image, or to dwDumpSize).
  phase.Begin();
  const auto piece = [&](std::size_t o, std::size_t n) {
    return read(static_cast<std::uint32_t>(o), buffer.subspan(o, n));
  };
  const bool done = ForEachPiece(buffer.size(), kEepPiece, phase, StopCheck::kBeforePiece, piece);
  return done ? 1 : 0;
}

}  // namespace

int CMpFlow::MP_Eep16Write(std::span<const std::uint8_t> data, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_Eep16Write");
  return WritePieces(data, phase, [&](std::uint32_t o, std::span<const std::uint8_t> p) {
    return GuardedRetry([&] { return KesEep16Write(m_hDevice, m_dwCmdFlags, o, p); });
  });
}

int CMpFlow::MP_Eep8Write(std::span<const std::uint8_t> data, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_Eep8Write");
  return WritePieces(data, phase, [&](std::uint32_t o, std::span<const std::uint8_t> p) {
    return GuardedRetry([&] { return KesEep8Write(m_hDevice, m_dwCmdFlags, o, p); });
  });
}

int CMpFlow::MP_Eep16ReadBack(std::span<std::uint8_t> buffer, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_Eep16ReadBack");
  return ReadPieces(buffer, phase, [&](std::uint32_t o, std::span<std::uint8_t> p) {
    return GuardedRetry([&] { return KesEep16Read(m_hDevice, m_dwCmdFlags, o, p); });
  });
}

int CMpFlow::MP_Eep16Read(std::span<std::uint8_t> buffer, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_Eep16Read");
  return ReadPieces(buffer, phase, [&](std::uint32_t o, std::span<std::uint8_t> p) {
    return GuardedRetry([&] { return KesEep16Read(m_hDevice, m_dwCmdFlags, o, p); });
  });
}

int CMpFlow::MP_Eep8Read(std::span<std::uint8_t> buffer, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_Eep8Read");
  return ReadPieces(buffer, phase, [&](std::uint32_t o, std::span<std::uint8_t> p) {
    return GuardedRetry([&] { return KesEep8Read(m_hDevice, m_dwCmdFlags, o, p); });
  });
}

int CMpFlow::MP_Eep8CheckEmpty(std::span<std::uint8_t> buffer, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_Eep8CheckEmpty");
  // A buffer shorter than the erased area fails without reading.
  if (buffer.size() < kEep8EraseSize) return 0;
  const auto first = buffer.first(kEep8EraseSize);
  const int read = ReadPieces(first, phase, [&](std::uint32_t o, std::span<std::uint8_t> p) {
    return GuardedRetry([&] { return KesEep8Read(m_hDevice, m_dwCmdFlags, o, p); });
  });
  // Only the first kEep8EraseSize bytes are read and checked, which is the area the 8-bit update
  // erases.
  return read && AllBlank(first) ? 1 : 0;
}

int CMpFlow::MP_Eep16Erase(std::uint32_t size, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_Eep16Erase");
  // The 16-bit path fills the given size where the 8-bit one erases it; in both, phase.End runs
  // whatever the command answered.
  const bool ok = GuardedErase([&] { return KesEep16Fill(m_hDevice, m_dwCmdFlags, size); });
  phase.End();
  return ok ? 1 : 0;
}

int CMpFlow::MP_Eep8Erase(std::uint32_t size, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_Eep8Erase");
  const bool ok = GuardedErase([&] { return KesEep8Erase(m_hDevice, m_dwCmdFlags, size); });
  phase.End();
  return ok ? 1 : 0;
}

int CMpFlow::MP_Eep16WriteTag() {
  TraceScope scope("CMpFlow::MP_Eep16WriteTag");
  // The step is posted before the tag command, so the dialog shows it even if the command fails.
  PostToDialog(UM_STEP, kIdStepWriteTag, 0);
  return GuardedRetry([&] { return KesEep16WriteTag(m_hDevice, m_dwCmdFlags); }) ? 1 : 0;
}

int CMpFlow::MP_Eep8WriteTag() {
  TraceScope scope("CMpFlow::MP_Eep8WriteTag");
  PostToDialog(UM_STEP, kIdStepWriteTag, 0);
  return GuardedRetry([&] { return KesEep8WriteTag(m_hDevice, m_dwCmdFlags); }) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// CMpFlow_Eeprom
// ---------------------------------------------------------------------------------------

int CMpFlow_Eeprom::EE16_Update(std::vector<std::uint8_t>& image) {
  TraceScope scope("CMpFlow_Eeprom::EE16_Update");
  if (!AllocateZeroed(m_pReadBuf, image.size())) {
    PostToDialog(UM_ERROR, kIdMallocFail, 0);
    return 0;
  }
  // Checked after allocation but before any register or EEPROM change, so a stop leaves the device
  // as it was.
  if (StopRequested()) {
    PostToDialog(UM_ERROR, kIdResetFail, 0);
    return 0;
  }
  std::uint32_t err = 0;
  const int result = EE16_UpdateEx_Cmd2(image, err);
  if (result) return result;
  // EE16_UpdateEx_Cmd2 only fills err; this caller restores the data control size and the WP line,
  // then posts err once.
  MP_ChangeDataControlSize(kDataControlNormal);
  MP_EepEnableWriteProtect();
  PostToDialog(UM_ERROR, err, 0);
  return 0;
}

int CMpFlow_Eeprom::EE16_UpdateEx_Cmd2(std::vector<std::uint8_t>& image, std::uint32_t& err) {
  TraceScope scope("CMpFlow_Eeprom::EE16_UpdateEx_Cmd2");
  const auto fail = [&](const char* text, std::uint32_t id) {
    TraceFail(scope, text);
    err = id;
    return 0;
  };
  // Byte 1 is the tag; an image too short to carry it is no EEPROM image.
  if (image.size() <= kEepTagOffset) return fail("Image too short for the tag\n", kIdParseFileFail);
  // Reallocates only when the size differs, so DownloadFile's buffer is reused.
  if (m_pReadBuf.size() != image.size() && !AllocateZeroed(m_pReadBuf, image.size()))
    return fail("Malloc Data Fail\n", kIdMallocFail);

  if (!MP_EepDisableWriteProtect()) return fail("Disable Write Protect Fail\n", kIdDisableWpFail);
  if (m_ctx.dwUpdateOptions & kOptVerify) {
    // Changes the caller's vector in place: m_pFileData or m_pCodeData keeps 0xFF at the tag
    // offset afterwards.
    image[kEepTagOffset] = 0xFF;  // the tag is written last
    if (!MP_Eep16Write(image, kEepromUpdatePhases.write)) return fail("Write I2CEEP Fail\n", kIdUpdateEepromFail);
    if (!MP_Eep16ReadBack(m_pReadBuf, kEepromUpdatePhases.readBack))
      return fail("Read I2CEEP Fail\n", kIdReadEepromFail);
    // The buffer was sized to the image, so this compares content, including the 0xFF tag byte
    // that was just written.
    if (image != m_pReadBuf) return fail("Check I2CEEP Fail\n", kIdCompareFail);
    if (!MP_Eep16WriteTag()) return fail("Write I2CEEP Tag Fail\n", kIdWriteTagFail);
  }
  // Reached only on the success path; earlier failures leave the WP line lifted for EE16_Update to
  // restore.
  if (!MP_EepEnableWriteProtect()) return fail("Enable Write Protect Fail\n", kIdEnableWpFail);
  int result = 1;
  // Without this option the update ends here with result 1, and the device stays in update mode.
  if (m_ctx.dwUpdateOptions & kOptResetToCache) {
    PostToDialog(UM_STEP, kIdStepResetToCode, 0);
    result = MP_Reset(kResetToCode, 0);
    if (!result) return fail("Device ResetToRom Fail\n", kIdResetFail);
  }
  return result;
}

int CMpFlow_Eeprom::EE8_UpdateEx_Cmd2(std::span<const std::uint8_t> image, bool fromDownload) {
  TraceScope scope("CMpFlow_Eeprom::EE8_UpdateEx_Cmd2");
  const auto fail = [&](std::uint32_t id) {
    PostToDialog(UM_ERROR, id, 0);
    return 0;
  };
  // Updates that do not come from a download always verify and reset to code, whatever the user's
  // options say.
  const std::uint32_t options = fromDownload ? m_ctx.dwUpdateOptions : (kOptVerify | kOptResetToCache);
  if (image.size() <= kEepTagOffset) return fail(kIdParseFileFail);
  if (m_pReadBuf.size() != image.size() && !AllocateZeroed(m_pReadBuf, image.size())) return fail(kIdMallocFail);

  if (!MP_EepDisableWriteProtect()) return fail(kIdDisableWpFail);
  // Erases kEep8EraseSize bytes from address 0 before any write; a longer image gets its tail
  // written over unerased bytes.
  if (!MP_Eep8Erase(kEep8EraseSize, kEepromUpdatePhases.erase)) return fail(kIdEraseEepromFail);
  if (fromDownload && (options & kOptBlankCheck)) {
    std::array<std::uint8_t, kEep8EraseSize> first{};
    // Reads into a stack array of exactly the erased size, so the blank check never touches
    // m_pReadBuf.
    if (!MP_Eep8CheckEmpty(first, kEepromUpdatePhases.blankCheck)) return fail(kIdCheckEmptyFail);
  }
  if (options & kOptVerify) {
    // Byte 1 (the tag) stays erased until the read-back matched, so that an update cut off
    // before never leaves a valid tag on part of an image; the tag command then writes it.
    std::vector<std::uint8_t> held(image.begin(), image.end());
    held[kEepTagOffset] = 0xFF;
    if (!MP_Eep8Write(held, kEepromUpdatePhases.write)) return fail(kIdUpdateEepromFail);
    // Uses the dump read phase rather than the read-back phase that the 16-bit update uses.
    if (!MP_Eep8Read(m_pReadBuf, kDumpReadPhase)) return fail(kIdReadEepromFail);
    if (held != m_pReadBuf) return fail(kIdCompareFail);
    if (!MP_Eep8WriteTag()) return fail(kIdWriteTagFail);
  }
  if (!MP_EepEnableWriteProtect()) return fail(kIdEnableWpFail);
  if (options & kOptResetToCache) {
    PostToDialog(UM_STEP, kIdStepResetToCode, 0);
    if (!MP_Reset(kResetToCode, 0)) return fail(kIdResetFail);
  }
  return 1;
}

void CMpFlow_Eeprom::SaveDumpFile() {
  TraceScope scope("CMpFlow_Eeprom::SaveDumpFile", false);
  // No dump is written in command-line mode or when no name is set; a failed save is only traced,
  // and the read job still succeeds.
  if (m_ctx.bCommandLineMode || m_strDumpFile.empty()) return;
  if (!CreateDirectoryChain(m_strDumpFile) || !WriteFileBytes(m_strDumpFile, m_pReadBuf))
    TraceLine(scope, "Save dump to %s fail\n", m_strDumpFile.c_str());
}

int CMpFlow_Eeprom::EE_ReadJob(bool wide) {
  TraceScope scope("CMpFlow_Eeprom::EE_ReadJob");
  if (!MP_OpenRomDevice()) return 0;
  // The read length comes from dwDumpSize, which SilentVerify sets to the file size.
  if (!AllocateZeroed(m_pReadBuf, m_ctx.dwDumpSize)) {
    PostToDialog(UM_ERROR, kIdMallocFail, 0);
    return 0;
  }
  if (!(wide ? MP_Eep16Read(m_pReadBuf, kDumpReadPhase) : MP_Eep8Read(m_pReadBuf, kDumpReadPhase))) {
    PostToDialog(UM_ERROR, kIdReadEepromFail, 0);
    return 0;
  }
  // The read always ends with a reset to code, unlike the erase and update paths, where the reset
  // depends on kOptResetToCache.
  PostToDialog(UM_STEP, kIdStepResetToCode, 0);
  if (!MP_Reset(kResetToCode, 0)) {
    PostToDialog(UM_ERROR, kIdResetFail, 0);
    return 0;
  }
  SaveDumpFile();
  PostJobDone(kIdReadEepromOk);
  return 1;
}

int CMpFlow_Eeprom::EE_EraseJob(bool wide) {
  TraceScope scope("CMpFlow_Eeprom::EE_EraseJob");
  if (!MP_OpenRomDevice()) return 0;
  bool erased = false;
  if (wide) {
    if (!MP_EepDisableWriteProtect()) {
      PostToDialog(UM_ERROR, kIdDisableWpFail, 0);
      return 0;
    }
    // Restored once lifted, whatever the erase did; the restore's answer changes nothing.
    const ScopeExit restore([&] { static_cast<void>(MP_EepEnableWriteProtect()); });
    // Both widths erase dwDumpSize bytes, not the fixed 8-bit erase size that the update uses.
    erased = MP_Eep16Erase(m_ctx.dwDumpSize, kEepromUpdatePhases.erase) != 0;
  } else {
    // The 8-bit erase leaves the WP line as it finds it.
    erased = MP_Eep8Erase(m_ctx.dwDumpSize, kEepromUpdatePhases.erase) != 0;
  }
  if (!erased) {
    PostToDialog(UM_ERROR, kIdEraseEepromFail, 0);
    return 0;
  }
  // The reset happens only with kOptResetToCache; otherwise success is posted while the device is
  // still in update mode.
  if (m_ctx.dwUpdateOptions & kOptResetToCache) {
    PostToDialog(UM_STEP, kIdStepResetToCode, 0);
    if (!MP_Reset(kResetToCode, 0)) {
      PostToDialog(UM_ERROR, kIdResetFail, 0);
      return 0;
    }
  }
  PostJobDone(kIdEraseEepromOk);
  return 1;
}

}  // namespace drover
