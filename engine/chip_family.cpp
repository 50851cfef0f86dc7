/*
 * Turns what is read from the codec chip into decisions and texts, without touching a device.
 * Per-family answers (boot status register, write-protect kind and pair, whether the run mode sits
 * in the status slot) come from the identity row ChipIdRowOf returns for b0, b1. The status-record
 * functions first pick a version slot through ChooseVersionSlot, so format, mode nibble, numbers
 * and kept bytes all follow one slot.
 */
#include "engine/chip_family.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/strfmt.h"

namespace drover {

namespace {

struct BootStatusEntry {
  std::uint8_t value;
  std::string_view text;
};
constexpr BootStatusEntry kBootStatusTexts[] = {
    {kBootRom, "ROM"},         {kBootSpi, "SPI"},         {kBootRomOtp, "ROM&&OTP"},
    {kBootSpiOtp, "SPI&&OTP"}, {kBootRomSpi, "ROM&&SPI"},
};

std::uint16_t Be(std::span<const std::uint8_t> b, std::size_t at) { return ReadBE16(b, at); }

}  // namespace

bool IsBootStatusChip(std::uint8_t b0, std::uint8_t b1) { return ChipIdRowOf(b0, b1).bootStatus; }

std::uint32_t BootStatusAddress(std::uint8_t b0, std::uint8_t b1) { return ChipIdRowOf(b0, b1).bootStatusRegister; }

std::string_view BootStatusText(std::uint8_t bootStatus) {
  for (const auto& e : kBootStatusTexts)
    if (e.value == bootStatus) return e.text;
  return "Unknown";
}

std::size_t ChooseVersionSlot(std::span<const std::uint8_t> s) {
  const std::uint8_t a = s[kSlotA] & 0x0F;
  const std::uint8_t b = s[kSlotB] & 0x0F;
  // Slot B wins only when A's low nibble is 0 and B's is neither 0 nor 0xB: s[64] = 0x30, s[72] =
  // 0x21 gives B; s[72] = 0x2B, or both nibbles 0, gives A.
  return (a == 0 && b != 0 && b != 0x0B) ? kSlotB : kSlotA;
}

int VersionFormat(std::span<const std::uint8_t> s) {
  switch (s[ChooseVersionSlot(s)] >> 4) {
    case 2: return 1;
    case 3: return 2;
    default: return 0;
  }
}

std::uint8_t SlotModeNibble(std::span<const std::uint8_t> s) { return s[ChooseVersionSlot(s)] & 0x0F; }

bool RunsDownloadedCode(std::uint8_t b0, std::uint8_t b1, std::span<const std::uint8_t> s, std::uint8_t bootStatus) {
  // For rows with modeInStatusSlot the slot's low nibble must be exactly 1; for other rows any
  // nonzero boot status, kBootNotRead included, counts.
  if (ChipIdRowOf(b0, b1).modeInStatusSlot) return SlotModeNibble(s) == 1;
  return bootStatus != 0;
}

VersionInfo BuildVersion(std::span<const std::uint8_t> s, std::span<const std::uint8_t> t, std::uint8_t bootStatus,
                         bool withIds, std::uint16_t vid, std::uint16_t pid) {
  VersionInfo v;
  const std::size_t slot = ChooseVersionSlot(s);
  if (BootStatusHasExtVersion(bootStatus)) {
    // Extended block layout: t[12] = 0x1A and t[13] = 0x05 give 1, 0xA, 5, then three big-endian
    // words from t[14..19].
    v.numbers = {static_cast<std::uint16_t>(t[12] >> 4), static_cast<std::uint16_t>(t[12] & 0x0F), t[13],
                 Be(t, 14), Be(t, 16), Be(t, 18)};
  } else {
    switch (VersionFormat(s)) {
      case 1:
        // Formats 1 and 2 read fixed offsets 76 to 83 whichever slot was chosen; format 1 swaps
        // each byte pair and leaves the last two numbers 0.
        v.numbers = {s[77], s[76], s[79], s[78], 0, 0};
        break;
      case 2:
        v.numbers = {static_cast<std::uint16_t>(s[79] >> 4), static_cast<std::uint16_t>(s[79] & 0x0F), s[78],
                     static_cast<std::uint16_t>(s[77] * 256 + s[76]), static_cast<std::uint16_t>(s[83] * 256 + s[82]),
                     static_cast<std::uint16_t>(s[81] * 256 + s[80])};
        break;
      default: {
        // The word at slot+6 splits into s[slot+6] and s[slot+7], while the last two numbers come
        // from s[5] and s[4].
        const std::uint16_t w = ReadLE16(s, slot + 6);
        v.numbers = {s[slot + 3], static_cast<std::uint16_t>(w & 0xFF), static_cast<std::uint16_t>(w >> 8), s[5],
                     s[4], 0};
        break;
      }
    }
  }
  const auto& n = v.numbers;
  const bool dotted = BootStatusHasExtVersion(bootStatus) || VersionFormat(s) == 2;
  if (dotted) {
    // Numbers 1, 0xA, 5, 0x0102, 0x0304, 0x0506 give "1.A05.0102-0304.0506".
    v.text = withIds ? StrFormat("%01X.%01X%02X.%04X-%04X.%04X-VID%04X&&PID%04X", n[0], n[1], n[2], n[3], n[4], n[5],
                                 vid, pid)
                     : StrFormat("%01X.%01X%02X.%04X-%04X.%04X", n[0], n[1], n[2], n[3], n[4], n[5]);
    v.textEx = v.text;
  } else if (VersionFormat(s) == 1) {
    v.text = withIds ? StrFormat("0x%02X%02X-%02X%02X-VID%04X&&PID%04X", n[0], n[1], n[2], n[3], vid, pid)
                     : StrFormat("0x%02X%02X-%02X%02X", n[0], n[1], n[2], n[3]);
    v.textEx = v.text;
  } else {
    v.text = withIds ? StrFormat("0x%02X-%02X%02X-%02X%02X-VID%04X&&PID%04X", n[0], n[1], n[2], n[3], n[4], vid, pid)
                     : StrFormat("0x%02X-%02X%02X-%02X%02X", n[0], n[1], n[2], n[3], n[4]);
    // textEx shows the slot's raw bytes 3 to 7, unlike text, whose fourth and fifth numbers come
    // from s[5] and s[4].
    v.textEx = StrFormat("0x%02X-%02X%02X-%02X%02X", s[slot + 3], s[slot + 4], s[slot + 5], s[slot + 6],
                         s[slot + 7]);
  }
  return v;
}

std::array<std::uint8_t, 8> StatusVersionBytes(std::span<const std::uint8_t> s) {
  std::array<std::uint8_t, 8> out{};
  // The kept bytes follow the same slot choice: B raw, A rearranged as in format 1, bytes 76 to 83
  // for format 2, otherwise A raw.
  if (ChooseVersionSlot(s) == kSlotB) {
    std::copy_n(s.begin() + kSlotB, 8, out.begin());
  } else if ((s[kSlotA] >> 4) == 2) {
    out = {s[77], s[76], s[79], s[78], 0, 0, 0, 0};
  } else if ((s[kSlotA] >> 4) == 3) {
    std::copy_n(s.begin() + 76, 8, out.begin());
  } else {
    std::copy_n(s.begin() + kSlotA, 8, out.begin());
  }
  return out;
}

ImageVersion DecodeImageVersion(std::span<const std::uint8_t> e) {
  ImageVersion v;
  v.numbers = {static_cast<std::uint16_t>(e[0] >> 4), static_cast<std::uint16_t>(e[0] & 0x0F), e[1], Be(e, 2),
               Be(e, 4), Be(e, 6)};
  const auto& n = v.numbers;
  v.text = StrFormat("%01X.%01X%02X.%04X-%04X.%04X", n[0], n[1], n[2], n[3], n[4], n[5]);
  return v;
}

WpKind WriteProtectKind(std::uint8_t b0, std::uint8_t b1) { return ChipIdRowOf(b0, b1).wpKind; }

WpPass WpFixedPass(std::uint8_t b0, std::uint8_t b1) { return ChipIdRowOf(b0, b1).wp; }

}  // namespace drover
