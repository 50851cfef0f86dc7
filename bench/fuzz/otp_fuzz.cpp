// libFuzzer target of the OTP block builder (COTPInfo::BuildOTPBlockImage) and the
// rearrangement of a 16 KiB image for chips that emulate OTP in flash
// (RearrangeSimulatedOtpImage). Both split one configuration block into a code block (header,
// the two leading items, the small cache code item) and a configuration block (header, the
// leading items, every other item); whatever the bytes, each must stay inside its buffers and
// keep its contract:
// - the builder answers done, no part or not usable; a built block carries its own length in
//   bytes 3..4 and the current-block bookkeeping agrees with it; the two blocks together hold
//   exactly the source block plus the 15 header bytes the configuration block repeats; an image
//   the builder refuses is refused for both parts;
// - the rearrangement either refuses and leaves the image as it was, or gives a 16 KiB image
//   whose table entries name blocks that lie below the table, carry the lengths the entries
//   give, and hold the same bytes as the builder's blocks of the same source;
// - the table decoders read only the bytes they are given.
//
// Input: byte 0 is the chip code handed to the rearrangement (values above 31: taken from the
// block header), byte 1 bit 0 puts the rest into a 16 KiB image (otherwise the builder sees
// it as it is); the rest is the image with its configuration block at 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/message_box.h"
#include "engine/update_rules.h"
#include "image/config_block.h"
#include "otp/otp_download.h"
#include "otp/otp_layout.h"

namespace {

using namespace drover;
using namespace drover::otp;
using Bytes = std::vector<std::uint8_t>;

class SilentBox final : public IMessageBox {
 public:
  int Show(const std::string&, const std::string&, unsigned) override { return IDOK; }
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool SameExceptByte2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (i != 2 && a[i] != b[i]) return false;
  return true;
}

struct Built {
  int code = -1;
  int config = -1;
  Bytes codeImage;
  Bytes configImage;
};

// Both parts of the builder on source, with the checks of what each result promises.
Built BuildBoth(const Bytes& source) {
  // One flow object for the whole run (building one costs more than the split): every build
  // starts from the loaded file alone, so nothing carries over from one input to the next.
  static EngineContext ctx;
  static COTPInfo_USB flow(ctx);
  flow.ClearCurrentBlock();
  flow.m_pFileData = source;
  Built b;

  b.code = flow.BuildOTPBlockImage(kPartCode);
  Check(b.code == kBuildDone || b.code == kBuildNoPart || b.code == kBuildNotUsable);
  if (b.code != kBuildNotUsable) {
    Check(flow.OtpBlockKind() == kKindCode);
    Check(flow.OtpBlockLength() == flow.m_pOtpCodeImage.size());
    Check(flow.m_iOtpInfo == static_cast<std::int32_t>(flow.m_pOtpCodeImage.size()));
    Check((b.code == kBuildDone) == !flow.m_pOtpCodeImage.empty());
  }
  b.codeImage = flow.m_pOtpCodeImage;

  b.config = flow.BuildOTPBlockImage(kPartConfig);
  Check(b.config == kBuildDone || b.config == kBuildNoPart || b.config == kBuildNotUsable);
  // Whether the block can be split is a property of the image, not of the part asked for.
  Check((b.code == kBuildNotUsable) == (b.config == kBuildNotUsable));
  if (b.config != kBuildNotUsable) {
    Check(flow.OtpBlockKind() == kKindConfig);
    Check(flow.OtpBlockLength() == flow.m_pOtpCfgImage.size());
    Check((b.config == kBuildDone) == !flow.m_pOtpCfgImage.empty());
  }
  b.configImage = flow.m_pOtpCfgImage;
  if (b.code == kBuildNotUsable) return b;

  // A usable image has a block with its signature, whose length lies inside the source.
  Check(source.size() >= kBlockHeaderSize && source[1] == kBlockSignature);
  const std::size_t blockLength = ReadLE16(source, 3);
  Check(blockLength >= kBlockHeaderSize && blockLength <= source.size());
  const std::uint8_t chip = source[2] >> 3;
  if (b.code == kBuildDone) {
    const Bytes& c = b.codeImage;
    Check(c.size() > kOtpBlockPrefix && c.size() <= blockLength);
    Check(ReadLE16(c, 3) == c.size() && c[5] == 3 && c[2] == static_cast<std::uint8_t>(chip * 8 + 3));
    Check(c[0] == source[0] && c[1] == source[1]);
    Check(std::equal(c.begin() + 6, c.end(), source.begin() + 6));
  }
  if (b.config == kBuildDone) {
    const Bytes& g = b.configImage;
    Check(ReadLE16(g, 3) == g.size());
    if (b.code == kBuildDone) {
      // Header and leading items again, then everything after the code item.
      Check(b.codeImage.size() + g.size() == blockLength + kOtpBlockPrefix);
      Check(g[2] == static_cast<std::uint8_t>(chip * 8 + 1));
      Check(std::equal(g.begin() + 6, g.begin() + kOtpBlockPrefix, source.begin() + 6));
      Check(std::equal(g.begin() + kOtpBlockPrefix, g.end(), source.begin() + static_cast<std::ptrdiff_t>(b.codeImage.size())));
    } else {
      // Nothing was taken out: the block goes over whole.
      Check(g.size() == blockLength && std::equal(g.begin(), g.end(), source.begin()));
    }
  }
  return b;
}

void CheckRearranged(const Bytes& before, const Bytes& after, std::uint8_t chipCode, const Built& built) {
  Check(after.size() == kSimOtpImageSize);
  // Entries: code block at 0x3FBB (start 0), configuration block at 0x3FB6 behind it, or the
  // configuration block alone at 0x3FBB; both with start and length big-endian.
  const VdEntry top = DecodeEntry(std::span<const std::uint8_t>(after).subspan(0x3FBB, kBlockEntrySize));
  const VdEntry next = DecodeEntry(std::span<const std::uint8_t>(after).subspan(0x3FB6, kBlockEntrySize));
  Check(top.byFlag == kFlagCode || top.byFlag == kFlagConfig);
  Check(top.wStart == 0);
  std::size_t codeLength = 0, configStart = 0, configLength = 0;
  if (top.byFlag == kFlagCode) {
    codeLength = top.wLength;
    Check(next.byFlag == kFlagConfig || next.bBlank);
    if (next.byFlag == kFlagConfig) {
      Check(next.wStart == codeLength);
      configStart = next.wStart;
      configLength = next.wLength;
    }
  } else {
    Check(next.bBlank);
    configLength = top.wLength;
  }
  const std::size_t end = configStart + configLength > codeLength ? configStart + configLength : codeLength;
  Check(end <= kSimOtpTable);
  // The rest of the table area is cleared, the rest of the code area erased.
  for (std::size_t i = kSimOtpTable; i < 0x3FB6; ++i) Check(after[i] == 0);
  if (top.byFlag == kFlagConfig)
    for (std::size_t i = 0x3FB6; i < 0x3FBB; ++i) Check(after[i] == 0);
  for (std::size_t i = end; i < kSimOtpTable; ++i) Check(after[i] == 0xFF);
  // Every block carries the length its entry gives.
  if (codeLength) Check(codeLength > kSimOtpCodeOffset && ReadLE16(after, 3) == codeLength && after[5] == 3);
  if (configLength) Check(ReadLE16(after, configStart + 3) == configLength);
  // The code block is the start of the source block; the chip code changes only a combined block.
  if (codeLength) {
    Check(std::equal(after.begin(), after.begin() + 2, before.begin()));
    Check(std::equal(after.begin() + 6, after.begin() + static_cast<std::ptrdiff_t>(codeLength), before.begin() + 6));
  }
  (void)chipCode;
  // The builder splits the same block the same way (it sets the sub-mode in byte 2 always).
  if (built.code == kBuildDone && built.config != kBuildNotUsable) {
    Check(codeLength != 0);
    Check(SameExceptByte2(built.codeImage, std::span<const std::uint8_t>(after).first(codeLength)));
  }
  if (built.config == kBuildDone && built.code != kBuildNotUsable) {
    Check(configLength != 0);
    Check(SameExceptByte2(built.configImage, std::span<const std::uint8_t>(after).subspan(configStart, configLength)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = [] {
    SetMessageBox(std::make_shared<SilentBox>());
    return true;
  }();
  (void)installed;
  if (size < 2) return 0;
  const std::uint8_t chipCode = data[0] <= 31 ? data[0] : kNoChipCode;
  const bool simOtpSize = data[1] & 1;
  Bytes image(data + 2, data + size);
  if (simOtpSize) image.resize(kSimOtpImageSize, 0xFF);

  const Built built = BuildBoth(image);

  Bytes rearranged = image;
  if (RearrangeSimulatedOtpImage(rearranged, chipCode)) {
    CheckRearranged(image, rearranged, chipCode, built);
  } else {
    Check(rearranged == image);  // refused: unchanged
  }

  // The table decoders over whatever the table area holds.
  if (image.size() >= kOtpSize) {
    const std::span<const std::uint8_t> otp(image.data(), kOtpSize);
    for (int i = 0; i < kBlockEntries; ++i) {
      const VdEntry e = DecodeEntry(otp.subspan(EntryAddress(i), kBlockEntrySize));
      Check(e.bBlank == (e.wStart == 0 && e.wLength == 0 && e.byFlag == 0));
      Check(EncodeEntry(e.wStart, e.wLength, e.byFlag) ==
            (std::array<std::uint8_t, kBlockEntrySize>{otp[EntryAddress(i)], otp[EntryAddress(i) + 1],
                                                       otp[EntryAddress(i) + 2], otp[EntryAddress(i) + 3],
                                                       otp[EntryAddress(i) + 4]}));
    }
    for (int k = 1; k <= kEccRecords; ++k) {
      const EccRecord r = DecodeRecord(otp.subspan(RecordAddress(k), kEccRecordSize));
      const auto back = EncodeRecord(r.wAddress, r.byValue, r.byMark);
      Check(std::equal(back.begin(), back.end(), otp.begin() + RecordAddress(k)));
    }
    (void)DecodeFailRecord(otp.subspan(0, kFailRecordSize));
  }
  return 0;
}
