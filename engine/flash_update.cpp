// The flash update: the flash primitives of CMpFlow and CMpFlow2 and the update, erase and
// read sequences of CMpFlow_Flash.
#include <algorithm>
#include <array>

#include "base/ignore_result.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/file_util.h"
#include "base/message_box.h"
#include "base/scope_guard.h"
#include "base/settings.h"
#include "base/progress.h"
#include "base/status.h"
#include "base/thread_flag.h"
#include "base/trace.h"
#include "engine/chip_family.h"
#include "engine/flash_info.h"
#include "engine/pieces.h"
#include "engine/update_rules.h"
#include "image/config_block.h"
#include "transport/kes_device.h"

namespace drover {

namespace {

constexpr std::uint32_t kDefaultEraseTimeOutMs = 10000;
constexpr std::uint32_t kDataControlWide = 64;
constexpr std::uint32_t kDataControlNormal = 8;
constexpr std::size_t kDumpSizeNeedsReset = 0x4000;
constexpr const char* kRebootQuestion = "Reboot the device to launch new FW?";
constexpr const char* kRebootCaption = "Warning";

// The configuration block's signature byte within the block.
constexpr std::uint32_t kSignatureOffset = 1;
// The flags of the two block-table entries of an image rearranged to emulate OTP in flash:
// the code block's entry (0x3FB6..0x3FBA, with a configuration block after it) and the last
// entry (0x3FBB..0x3FBF).
constexpr std::size_t kSimOtpCodeEntryFlag = 0x3FBA;
constexpr std::size_t kSimOtpEntryFlag = 0x3FBF;

// Bytes of an image that mark it valid (a block's signature byte, an OTP-emulation table's
// flag), held blank in the image while it is written, read back and compared, so that an
// update cut off before the comparison matched never leaves a chip that starts what it wrote.
// The image gets them back however the update ends; Write puts them on the flash last.
class HeldBytes {
 public:
  explicit HeldBytes(std::vector<std::uint8_t>& image) : m_image(image) {}
  ~HeldBytes() { Release(); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Holds the byte at `at` when it is inside the image and equals `value`.
  void Hold(std::size_t at, std::uint8_t value) {
    if (at >= m_image.size() || m_image[at] != value) return;
    for (const auto& h : m_held)
      if (h.first == at) return;
    m_held.emplace_back(at, value);
    m_image[at] = 0xFF;
  }
  void Release() {
    for (const auto& [at, value] : m_held) m_image[at] = value;
  }
  // Puts the image's bytes back, then writes each held byte to its mapped flash address, in
  // the order they were held.
  bool Write(CMpFlow& flow) {
    Release();
    const std::uint32_t len = static_cast<std::uint32_t>(m_image.size());
    for (const auto& [at, value] : m_held) {
      const std::array<std::uint8_t, 1> byte{value};
      if (!flow.MP_WriteFlashBytes(flow.MP_FlashAddress(static_cast<std::uint32_t>(at), len), byte)) return false;
    }
    return true;
  }

 private:
  std::vector<std::uint8_t>& m_image;
  std::vector<std::pair<std::size_t, std::uint8_t>> m_held;
};

// Whether the update's erase has surely blanked the flash up to image offset `end`: the
// register-selected erase of chip code 30 may have taken only the block at 0, and a piece
// beyond it that is taken as blank unread could keep old bytes under a passed verify.
bool ErasedForSure(std::uint8_t chipCode, std::size_t end) {
  return EraseKindOf(chipCode, false) != EraseKind::kByRegister0409 || end <= kFlashBlock;
}

// Which pieces of the image's range the blank check and the read-back leave unread on chips
// without a second bank, where the erase surely blanked them.
enum class Unread : bool {
  kOffPieces,     // all but the piece at the start of every 16 KiB: filled with 0xFF
  kBlankInImage,  // pieces blank in the buffer's copy of the image: blank on the flash too
};

// The image's range read piece by piece from its mapped flash addresses into buffer (as long
// as the image), but for the pieces `unread` names.
bool ReadImagePieces(CMpFlow& flow, std::span<std::uint8_t> buffer, const ProgressSpan& phase, Unread unread) {
  const std::uint32_t len32 = static_cast<std::uint32_t>(buffer.size());
  const std::uint8_t chipCode = flow.Context().IcType().ChipCode();
  const bool everyPiece = HasSecondBank(chipCode);
  return ForEachPiece(buffer.size(), kFlashPiece, phase, StopCheck::kNone, [&](std::size_t o, std::size_t n) {
    const std::span<std::uint8_t> piece = buffer.subspan(o, n);
    if (!everyPiece && ErasedForSure(chipCode, o + n)) {
      if (unread == Unread::kOffPieces && (o & kSkippedPieceMask) != 0) {
        std::fill(piece.begin(), piece.end(), std::uint8_t{0xFF});
        return true;
      }
      if (unread == Unread::kBlankInImage && AllBlank(piece)) return true;
    }
    return flow.MP_ReadFlashBytes(flow.MP_FlashAddress(static_cast<std::uint32_t>(o), len32), piece) != 0;
  });
}

// A failed step of an update sequence: traced under the sequence's scope, its identifier
// handed to the entry, which posts it.
int FailStep(const TraceScope& scope, const char* text, std::uint32_t id, std::uint32_t& err) {
  TraceFail(scope, text);
  err = id;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Primitives of CMpFlow and CMpFlow2
// ---------------------------------------------------------------------------------------

std::uint32_t CMpFlow::MP_FlashAddress(std::uint32_t o, std::uint32_t len) const {
  return FlashImageBase(m_ctx.IcType().ChipCode(), len) + o;
}

bool CMpFlow::MP_ChangeDataControlSize(std::uint32_t size) {
  return Guarded([&] {
    std::uint32_t s = size;
    return KesChangeDataControlSize(m_hDevice, m_dwCmdFlags, s);
  });
}

int CMpFlow::MP_EraseFlash(int whole, std::uint32_t len, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_EraseFlash");
  const std::uint32_t timeoutMs = ConfigInt("EraseTimeOut", static_cast<std::int32_t>(kDefaultEraseTimeOutMs));
  const std::uint32_t extraWaitMs = ConfigInt("EraseCommandTime", 0);
  phase.Begin();

  const std::uint8_t chipCode = m_ctx.IcType().ChipCode();
  const auto eraseChip = [&] {
    return Guarded([&] { return KesSpiEraseChip(m_hDevice, m_dwCmdFlags, timeoutMs); });
  };
  const auto eraseBlock = [&](std::uint32_t address, bool wait) {
    return Guarded([&] { return KesSpiEraseBlock(m_hDevice, m_dwCmdFlags, address, wait); });
  };
  const auto eraseOnce = [&]() -> bool {
    switch (EraseKindOf(chipCode, whole != 0)) {
      case EraseKind::kChip:
        return eraseChip();
      case EraseKind::kSecondBankBlock:
        return eraseBlock(kSecondBank, false);
      case EraseKind::kBlocksAboveImage: {
        // The image's own bank above its length; an image shorter than a block leaves no
        // block to erase, which is a failed erase rather than an unerased flash.
        const std::uint32_t blocks = len / kFlashBlock;
        if (blocks == 0) return false;
        for (std::uint32_t b = 0; b < blocks; ++b)
          if (!eraseBlock(len + b * kFlashBlock, true)) return false;
        return true;
      }
      case EraseKind::kByRegister0409: {
        std::uint8_t select = 0;
        if (!MP_ReadReg(kEraseSelectRegister, select)) return false;
        return (select & kEraseSelectBlockBit) != 0 ? eraseBlock(0, false) : eraseChip();
      }
    }
    return false;
  };

  bool ok = false;
  for (int attempt = 0; attempt < kEraseTries; ++attempt) {
    if (StopRequested()) break;
    if (eraseOnce()) {
      ok = true;
      break;
    }
    if (attempt + 1 < kEraseTries) Clock().Sleep(kErasePauseMs);
  }
  if (!ok) TraceLine(scope, "Erase fail, chip code %u\n", chipCode);
  if (extraWaitMs != 0) Clock().Sleep(extraWaitMs);
  phase.End();
  return ok ? 1 : 0;
}

int CMpFlow::MP_WriteFlashCode(std::span<const std::uint8_t> image, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_WriteFlashCode");
  phase.Begin();
  const std::size_t len = image.size();
  if (len == 0) return 0;
  const std::uint32_t len32 = static_cast<std::uint32_t>(len);
  const auto piece = [&](std::size_t o, std::size_t n) {
    if (MP_WriteFlashBytes(MP_FlashAddress(static_cast<std::uint32_t>(o), len32), image.subspan(o, n))) return true;
    TraceLine(scope, "Write piece 0x%zX fail\n", o);
    return false;
  };
  const bool written = ForEachPiece(len, kFlashPiece, phase, StopCheck::kBeforePiece, piece);
  return written ? 1 : 0;
}

int CMpFlow2::MP_CheckSPIFlashEmpty(std::span<std::uint8_t> buffer, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow2::MP_CheckSPIFlashEmpty");
  phase.Begin();
  if (!ReadImagePieces(*this, buffer, phase, Unread::kOffPieces)) {
    TraceFail(scope, "Read Flash Code Fail\n");
    return 0;
  }
  return AllBlank(buffer) ? 1 : 0;
}

int CMpFlow::MP_ReadBackFlashCode(std::span<std::uint8_t> buffer, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_ReadBackFlashCode");
  phase.Begin();
  return ReadImagePieces(*this, buffer, phase, Unread::kBlankInImage) ? 1 : 0;
}

int CMpFlow::MP_ReadFlash(std::span<std::uint8_t> buffer, const ProgressSpan& phase) {
  return MP_ReadFlashFrom(0, buffer, phase);
}

int CMpFlow::MP_ReadFlashFrom(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressSpan& phase) {
  TraceScope scope("CMpFlow::MP_ReadFlash");
  phase.Begin();
  const auto piece = [&](std::size_t o, std::size_t n) {
    return MP_ReadFlashBytes(address + static_cast<std::uint32_t>(o), buffer.subspan(o, n)) != 0;
  };
  const bool read = ForEachPiece(buffer.size(), kFlashPiece, phase, StopCheck::kNone, piece);
  return read ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// CMpFlow_Flash
// ---------------------------------------------------------------------------------------

int CMpFlow_Flash::FF_Update(std::vector<std::uint8_t>& image) {
  TraceScope scope("CMpFlow_Flash::FF_Update");
  if (!AllocateZeroed(m_pReadBuf, image.size())) {
    PostToDialog(UM_ERROR, kIdMallocFail, 0);
    return 0;
  }
  const bool simulatedOtp = image.size() == kSimOtpImageSize && m_bBootStatusChip;
  if (StopRequested()) {
    PostToDialog(UM_ERROR, kIdResetFail, 0);
    return 0;
  }
  if (simulatedOtp && !RearrangeSimulatedOtpImage(image, m_byChipCode)) {
    TraceFail(scope, "Get Code Size Fail\n");
    PostToDialog(UM_ERROR, kIdCodeSizeFail, 0);
    return 0;
  }
  std::uint32_t err = 0;
  const int result = simulatedOtp ? FF_UpdateEx_ForSimulateOTP(image, err) : FF_UpdateEx_Standard(image, err);
  if (result) return result;
  IgnoreResult(MP_ChangeDataControlSize(kDataControlNormal), "the outcome stands; the chip works at either size");
  IgnoreResult(MP_EnableWriteProtect(), "protection comes back best effort; the outcome stands");
  PostToDialog(UM_ERROR, err, 0);
  return 0;
}

int CMpFlow_Flash::FF_UpdateEx_Standard(std::vector<std::uint8_t>& image, std::uint32_t& err) {
  TraceScope scope("CMpFlow_Flash::FF_UpdateEx_Standard");
  const std::size_t len = image.size();
  const std::size_t tag = m_ctx.IcType().TagAddress();
  // The tag bytes are patched in the image below; an IC type whose tag lies beyond the image
  // cannot be served by it, and nothing is touched.
  if (tag > len || len - tag < 2) return FailStep(scope, "Tag Address beyond the image\n", kIdParseFileFail, err);
  if (m_pReadBuf.size() != len && !AllocateZeroed(m_pReadBuf, len))
    return FailStep(scope, "Malloc Data Fail\n", kIdMallocFail, err);

  if (m_bBootStatusChip) {
    image[tag] = 0xFF;
    image[tag + 1] = 0xFF;
  }
  if (!MP_DisableWriteProtect()) return FailStep(scope, "Disable Write Protect Fail\n", kIdDisableWpFail, err);
  if (!MP_EraseFlash(0, static_cast<std::uint32_t>(len), kFlashUpdatePhases.erase))
    return FailStep(scope, "Erase Flash Fail\n", kIdEraseFlashFail, err);
  if ((m_ctx.dwUpdateOptions & kOptBlankCheck) && !MP_CheckSPIFlashEmpty(m_pReadBuf, kFlashUpdatePhases.blankCheck))
    return FailStep(scope, "Check Flash Empty Fail\n", kIdCheckEmptyFail, err);
  if ((m_ctx.dwUpdateOptions & kOptVerify) && !FF_WriteVerifyTag(scope, image, tag, err)) return 0;
  // A failure before this point leaves the protection lifted: FF_Update restores it.
  if (!MP_EnableWriteProtect()) return FailStep(scope, "Enable Write Protect Fail\n", kIdEnableWpFail, err);
  if (!FF_CheckSignature(scope, tag, err)) return 0;
  FF_ClearForceUpdateA();
  return FF_RestartIntoNewCode(scope, err);
}

int CMpFlow_Flash::FF_WriteVerifyTag(const TraceScope& scope, std::vector<std::uint8_t>& image, std::size_t tag,
                                     std::uint32_t& err) {
  // The tag goes last, so that an update cut off anywhere before never boots. An image
  // that marks itself valid (configuration block at its start) has no separate tag: its
  // bytes there are ordinary image bytes and are written as they are.
  const bool separateTag = !m_bTagInImage && !m_bBootStatusChip;
  const std::array<std::uint8_t, 2> saved{image[tag], image[tag + 1]};
  // The loaded image gets its tag bytes back however this ends: a later run on the same
  // buffer would otherwise write 0xFF 0xFF as the tag and pass with code that never boots.
  struct TagRestore {
    std::vector<std::uint8_t>& image;
    std::size_t at;
    std::array<std::uint8_t, 2> bytes;
    bool armed;
    ~TagRestore() {
      if (armed) std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    }
  } restore{image, tag, saved, separateTag};
  if (separateTag) {
    image[tag] = 0xFF;
    image[tag + 1] = 0xFF;
  }
  // An image with its block at the start marks itself valid by the block's signature byte,
  // which a chip outside the boot-status set starts whatever follows it: that byte is held
  // blank the same way and written once the read-back matched.
  // A boot-status chip has no tag at all: it starts the code behind any configuration block
  // whose signature byte it finds, at the image's start as well as at the IC type's block
  // address, so every such signature byte of the image is held back the same way.
  HeldBytes held(image);
  if (m_bTagInImage || m_bBootStatusChip) held.Hold(kSignatureOffset, kBlockSignature);
  if (m_bBootStatusChip) held.Hold(static_cast<std::size_t>(m_ctx.IcType().ConfigAddress()) + kSignatureOffset, kBlockSignature);

  if (!MP_WriteFlashCode(image, kFlashUpdatePhases.write))
    return FailStep(scope, "Write Flash Code Fail\n", kIdUpdateFlashFail, err);
  std::copy(image.begin(), image.end(), m_pReadBuf.begin());
  if (!MP_ReadBackFlashCode(m_pReadBuf, kFlashUpdatePhases.readBack))
    return FailStep(scope, "Read Flash Code Fail\n", kIdReadFlashFail, err);
  if (!std::equal(image.begin(), image.end(), m_pReadBuf.begin()))
    return FailStep(scope, "Check Flash Code Fail\n", kIdCompareFail, err);
  if (separateTag) {
    image[tag] = saved[0];
    image[tag + 1] = saved[1];
    restore.armed = false;
    if (!MP_WriteFlashBytes(static_cast<std::uint32_t>(tag), std::span<const std::uint8_t>(saved)))
      return FailStep(scope, "Write Tag Fail\n", kIdWriteTagFail, err);
  }
  if (!held.Write(*this)) return FailStep(scope, "Write Tag Fail\n", kIdWriteTagFail, err);
  return 1;
}

int CMpFlow_Flash::FF_CheckSignature(const TraceScope& scope, std::size_t tag, std::uint32_t& err) {
  // Every chip's boot status is read here; only a chip code that checks its signature does,
  // under force update B.
  std::uint8_t boot = 0;
  IgnoreResult(MP_ReadReg(kBootStatusRegister, boot), "an unreadable register keeps its preset value");
  if (!ChipCodeRowOf(m_ctx.IcType().ChipCode()).checksSignature || !m_bForceUpdateB || boot != kBootSpi) return 1;
  Guarded([&] { return KesCommand10(m_hDevice, m_dwCmdFlags, 1); });
  bool passed = false;
  for (int q = 0; q < kSignatureQueries; ++q) {
    std::uint8_t state = 0;
    if (!Guarded([&] { return KesReadByte06(m_hDevice, m_dwCmdFlags, state); })) continue;
    if (state == kSignaturePassed) {
      passed = true;
      break;
    }
    if (state == kSignatureFailed) break;
    if (state == kSignatureBusy) Clock().Sleep(kSignatureBusyPauseMs);
  }
  Guarded([&] { return KesCommand10(m_hDevice, m_dwCmdFlags, 0); });
  if (passed) return 1;
  {
    // The code stays, but its tag is spoilt so that the chip does not start it.
    const ScopedFlashWriteProtectLift lift(*this);
    Guarded(
        [&] { return KesSpiWrite(m_hDevice, m_dwCmdFlags, static_cast<std::uint32_t>(tag), kSignatureFailPattern); });
  }
  return FailStep(scope, "ECDSA Check Fail\n", kIdSignatureFail, err);
}

void CMpFlow_Flash::FF_ClearForceUpdateA() {
  const std::uint8_t chipCode = m_ctx.IcType().ChipCode();
  if (!ChipCodeRowOf(chipCode).clearsForceUpdateA || !m_bForceUpdateA) return;
  const std::array<std::uint8_t, 4> zeros{};
  const ScopedFlashWriteProtectLift lift(*this);
  IgnoreResult(MP_WriteFlashBytes(kForceUpdateAddress, zeros), "best effort; the chip boots either way");
}

int CMpFlow_Flash::FF_RestartIntoNewCode(const TraceScope& scope, std::uint32_t& err) {
  if (!(m_ctx.dwUpdateOptions & kOptResetToCache)) return 1;
  PostToDialog(UM_STEP, kIdStepResetToCode, 0);
  const RebootRegisters* reboot = RegisterRebootOf(m_ctx.IcType().ChipCode());
  if (ConfigInt("Disable Reboot Check", 0) == 0 && reboot != nullptr) {
    if (m_ctx.bCommandLineMode) return 1;  // the operator restarts the device
    if (ConfigInt("Loop Test", 0) != 0) {
      if (ConfigInt("Loop Test Reboot", 0) == 0) return 1;
    } else if (!RebootsWithoutAsking(m_wVid, m_wPid)) {
      const int answer = ShowMessageBox(kRebootQuestion, kRebootCaption, MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL);
      if (answer != IDYES) return 1;
    }
    std::array<std::uint8_t, 2> v{};
    for (std::uint8_t i = 0; i < reboot->count; ++i) IgnoreResult(MP_ReadReg(reboot->regs[i], v[i]), "an unreadable register keeps its preset value");
    for (std::uint8_t i = 0; i < reboot->count; ++i)
      IgnoreResult(MP_WriteReg(reboot->regs[i], static_cast<std::uint8_t>(v[i] | 0x01)), "a chip setting; what follows checks the chip itself");
    if (reboot->count != 0) Clock().Sleep(kRegisterRebootPauseMs);
    for (std::uint8_t i = 0; i < reboot->count; ++i)
      IgnoreResult(MP_WriteReg(reboot->regs[i], static_cast<std::uint8_t>(v[i] & ~0x01)), "a chip setting; what follows checks the chip itself");
  }
  if (!MP_Reset(kResetToCode, 0)) return FailStep(scope, "Devcie ResetToCache Fail\n", kIdResetFail, err);
  if (m_ctx.dwUpdateOptions & kOptVerify) {
    std::uint32_t cache = 0;
    // The identifier is handed to FF_Update, which posts it once; posting it here as well
    // would be followed by a post of no identifier that clears the failure.
    if (!MP_GetCacheMode(cache) || cache == 0)
      return FailStep(scope, "Device is not in cache mode\n", kIdNotCacheMode, err);
  }
  return 1;
}

int CMpFlow_Flash::FF_UpdateEx_ForSimulateOTP(std::vector<std::uint8_t>& image, std::uint32_t& err) {
  TraceScope scope("CMpFlow_Flash::FF_UpdateEx_ForSimulateOTP");
  if (m_pReadBuf.size() != image.size() && !AllocateZeroed(m_pReadBuf, image.size()))
    return FailStep(scope, "Malloc Data Fail\n", kIdMallocFail, err);
  if (!MP_DisableWriteProtect()) return FailStep(scope, "Disable Write Protect Fail\n", kIdDisableWpFail, err);
  if (!MP_EraseFlash(0, 0, kFlashUpdatePhases.erase))
    return FailStep(scope, "Erase Flash Fail\n", kIdEraseFlashFail, err);
  // The chip starts the first block by its signature byte and the emulated OTP's blocks by
  // the flags of their table entries: all of them go on the flash once the rest compared, the
  // signature last, so that no cut leaves a block to start without its table.
  HeldBytes held(image);
  for (const std::size_t flag : {kSimOtpCodeEntryFlag, kSimOtpEntryFlag})
    for (const std::uint8_t value : {std::uint8_t{0x55}, std::uint8_t{0xAA}}) held.Hold(flag, value);
  held.Hold(kSignatureOffset, kBlockSignature);
  if (!MP_WriteFlashCode(image, kFlashUpdatePhases.write))
    return FailStep(scope, "Write Flash Code Fail\n", kIdUpdateFlashFail, err);
  // The read-back buffer holds no image bytes here, so every piece is read.
  std::fill(m_pReadBuf.begin(), m_pReadBuf.end(), std::uint8_t{0});
  if (!MP_ReadBackFlashCode(m_pReadBuf, kFlashUpdatePhases.readBack))
    return FailStep(scope, "Read Flash Code Fail\n", kIdReadFlashFail, err);
  if (!std::equal(image.begin(), image.end(), m_pReadBuf.begin(), m_pReadBuf.end()))
    return FailStep(scope, "Check Flash Code Fail\n", kIdCompareFail, err);
  if (!held.Write(*this)) return FailStep(scope, "Write Tag Fail\n", kIdWriteTagFail, err);
  if (!MP_EnableWriteProtect()) return FailStep(scope, "Enable Write Protect Fail\n", kIdEnableWpFail, err);
  int result = 1;
  if (m_ctx.dwUpdateOptions & kOptResetToCache) {
    PostToDialog(UM_STEP, kIdStepResetToCode, 0);
    {
      const ScopedFlagBits known(m_dwCmdFlags, m_bNotCacheMode == 1 ? kCmdFlagKnownCaps : 0);
      result = MP_Reset(kResetToCode, 0);
    }
    if (!result) return FailStep(scope, "Devcie ResetToCache Fail\n", kIdResetFail, err);
  }
  return result;
}

int CMpFlow_Flash::FF_EraseJob() {
  TraceScope scope("CMpFlow_Flash::FF_EraseJob");
  const auto fail = [&](std::uint32_t id) {
    PostToDialog(UM_ERROR, id, 0);
    return 0;
  };
  const bool chipSpecific = m_bBootStatusChip && (m_byBootStatus == kBootRomSpi || m_byBootStatus == kBootRomOtp);
  if (!MP_DisableWriteProtect()) return fail(kIdDisableWpFail);
  if (!MP_EraseFlash(chipSpecific ? 0 : 1, 0, kFlashUpdatePhases.erase)) return fail(kIdEraseFlashFail);
  if (!MP_EnableWriteProtect()) return fail(kIdEnableWpFail);
  if (chipSpecific) {
    PostToDialog(UM_STEP, kIdStepResetToCode, 0);
    int ok = 0;
    {
      const ScopedFlagBits known(m_dwCmdFlags, kCmdFlagKnownCaps);
      ok = MP_Reset(kResetToCode, 0);
    }
    if (!ok) return fail(kIdResetFail);
  } else if (m_ctx.dwUpdateOptions & kOptResetToCache) {
    PostToDialog(UM_STEP, kIdStepResetToCode, 0);
    if (!MP_Reset(kResetToCode, 0)) return fail(kIdResetFail);
  }
  return 1;
}

int CMpFlow_Flash::FF_ReadJob(std::uint32_t address) {
  TraceScope scope("CMpFlow_Flash::FF_ReadJob");
  const std::size_t size = m_ctx.dwDumpSize;
  if (!AllocateZeroed(m_pReadBuf, size)) {
    PostToDialog(UM_ERROR, kIdMallocFail, 0);
    return 0;
  }
  // The dump goes the routed way in wide chunks; both are undone however the read ends.
  const ScopedFlagBits route(m_dwCmdFlags, kCmdFlagRoute);
  IgnoreResult(MP_ChangeDataControlSize(kDataControlWide), "the outcome stands; the chip works at either size");
  const ScopeExit normalSize([&] { IgnoreResult(MP_ChangeDataControlSize(kDataControlNormal), "the outcome stands; the chip works at either size"); });
  if (!MP_ReadFlashFrom(address, m_pReadBuf, kDumpReadPhase)) {
    PostToDialog(UM_ERROR, kIdReadFlashFail, 0);
    return 0;
  }
  if (m_bBootStatusChip && size == kDumpSizeNeedsReset && m_bNotCacheMode) {
    PostToDialog(UM_STEP, kIdStepResetToCode, 0);
    const ScopedFlagBits known(m_dwCmdFlags, kCmdFlagKnownCaps);
    if (!MP_Reset(kResetToCode, 0)) {
      PostToDialog(UM_ERROR, kIdResetFail, 0);
      return 0;
    }
  }
  return 1;
}

int CMpFlow_Flash::FF_ReadCode(std::uint32_t address) {
  if (!FF_ReadJob(address)) return 0;
  SaveDumpFile();
  PostJobDone(kIdReadFlashOk);
  return 1;
}

}  // namespace drover
