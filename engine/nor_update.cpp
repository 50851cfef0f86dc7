// The download of the NOR leaf: erase, blank check, write, read back, compare, tag, restart.
#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "base/progress.h"
#include "base/status.h"
#include "base/trace.h"
#include "engine/flash_info.h"
#include "engine/pieces.h"
#include "engine/update_rules.h"
#include "image/config_block.h"
#include "transport/kes_device.h"

namespace drover {

int CMpFlow_Flash::NOR_Update() {
  TraceScope scope("CMpFlow_Flash::NOR_Update");
  const auto fail = [&](std::uint32_t id) {
    PostToDialog(UM_ERROR, id, 0);
    return 0;
  };
  const auto run = [&]() -> int {
    const std::size_t len = m_pFileData.size();
    if (!AllocateZeroed(m_pReadBuf, len)) return fail(kIdMallocFail);
    // Nothing to write: refused before the erase would take the code the device has.
    if (len == 0) return fail(kIdUpdateFlashFail);
    if (!MP_OpenRomDevice()) return 0;
    // The blank check and the read-back read the whole range from address 0 into m_pReadBuf.
    const auto readPieces = [&](const ProgressSpan& phase) {
      return ForEachPiece(len, kFlashPiece, phase, StopCheck::kNone, [&](std::size_t o, std::size_t n) {
        return MP_ReadFlashBytes(static_cast<std::uint32_t>(o), std::span(m_pReadBuf).subspan(o, n)) != 0;
      });
    };

    const UpdatePhases& phases = kNorUpdatePhases;
    const bool erased = GuardedErase([&] { return KesEraseFlash(m_hDevice, m_dwCmdFlags); });
    phases.erase.End();
    if (!erased) return fail(kIdEraseFlashFail);

    if (m_ctx.dwUpdateOptions & kOptBlankCheck) {
      phases.blankCheck.Begin();
      if (!readPieces(phases.blankCheck) || !AllBlank(m_pReadBuf)) return fail(kIdCheckEmptyFail);
    }

    if (m_ctx.dwUpdateOptions & kOptVerify) {
      // The tag bytes are held back until the read-back matched, so that an update cut off
      // before never leaves a valid tag on part of an image.
      std::vector<std::uint8_t> image = m_pFileData;
      const std::size_t tag = m_ctx.IcType().TagAddress();
      const bool holdTag = !m_bTagInImage && tag <= len && len - tag >= 2;
      if (holdTag) {
        image[tag] = 0xFF;
        image[tag + 1] = 0xFF;
      }
      // An image with its block at the start marks itself valid by the block's signature
      // byte: held blank the same way and written once the read-back matched.
      const bool holdSignature = m_bTagInImage && !m_bBootStatusChip && len > 1 && image[1] == kBlockSignature;
      if (holdSignature) image[1] = 0xFF;
      phases.write.Begin();
      const bool written =
          ForEachPiece(len, kFlashPiece, phases.write, StopCheck::kNone, [&](std::size_t o, std::size_t n) {
            const std::span<const std::uint8_t> piece = std::span<const std::uint8_t>(image).subspan(o, n);
            return GuardedRetry(
                [&] { return KesWriteFlash(m_hDevice, m_dwCmdFlags, static_cast<std::uint32_t>(o), piece); });
          });
      if (!written) return fail(kIdUpdateFlashFail);
      phases.readBack.Begin();
      if (!readPieces(phases.readBack)) return fail(kIdReadFlashFail);
      if (image != m_pReadBuf) return fail(kIdCompareFail);
      if (holdSignature) {
        const std::array<std::uint8_t, 1> signature{kBlockSignature};
        if (!GuardedRetry([&] { return KesWriteFlash(m_hDevice, m_dwCmdFlags, 1, signature); }))
          return fail(kIdWriteTagFail);
      }
      if (!m_bTagInImage) {
        PostToDialog(UM_STEP, kIdStepWriteTag, 0);
        if (!Guarded([&] { return KesNorFlashWriteTag(m_hDevice, m_dwCmdFlags); })) return fail(kIdWriteTagFail);
      }
    }

    if (m_ctx.dwUpdateOptions & kOptResetToCache) {
      PostToDialog(UM_STEP, kIdStepResetToCode, 0);
      if (!MP_Reset(kResetToCode, 0)) return fail(kIdResetFail);
    }
    PostJobDone(kIdFirmwareUpdateOk);
    return 1;
  };
  const int result = run();
  MP_GetStatusVersion();
  MP_RefreshVersion();
  return result;
}

int CNORFlashInfo_USB::DEV_Download() { return NOR_Update(); }

}  // namespace drover
