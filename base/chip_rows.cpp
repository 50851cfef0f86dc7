#include "base/chip_rows.h"

#include <algorithm>
#include <iterator>

namespace drover {

namespace {

using B = FlashBank;
using E = EraseKind;
using I = ItemSet;

constexpr RebootRegisters kNoReboot{};

// clang-format off
constexpr ChipCodeRow kChipCodeRows[] = {
  // code  hwId   items       bankCopy  bank            erase                 reboot                          forceA signature
    {17, 0x7310, I::k7310,   false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    {18, 0x0000, I::kCommon, false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    {19, 0x0000, I::kCommon, false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    {20, 0x0000, I::kCommon, false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    {21, 0x7330, I::k7330,   false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    {22, 0x7320, I::kCommon, false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    // Keeps its running code in the first bank and takes the new one in the second.
    {23, 0x7322, I::kCommon, false, B::kSecondBank, E::kSecondBankBlock,  {true, 1, {0x0000, 0x0000}},      true,  false},
    {24, 0x7332, I::k7330,   false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    {25, 0x7340, I::kCommon, true,  B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    // Takes the new code right above the image's own length and checks its signature.
    {26, 0x7370, I::kCommon, true,  B::kAboveImage, E::kBlocksAboveImage, {true, 2, {0xF970, 0xF971}},      true,  true},
    {27, 0x0930, I::kCommon, false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    {28, 0x6473, I::kCommon, false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    {29, 0x6475, I::kCommon, false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
    // Asked about the reboot, but has no register to toggle.
    {30, 0x6477, I::kCommon, false, B::kFromZero,   E::kByRegister0409,   {true, 0, {0x0000, 0x0000}},      false, false},
    {31, 0x0A31, I::kCommon, false, B::kFromZero,   E::kChip,             kNoReboot,                         false, false},
};
// clang-format on

constexpr ChipCodeRow kDefaultChipCodeRow{0, 0x0000, I::kCommon, false, B::kFromZero, E::kChip, kNoReboot, false, false};

static_assert(std::is_sorted(std::begin(kChipCodeRows), std::end(kChipCodeRows),
                             [](const ChipCodeRow& a, const ChipCodeRow& b) { return a.code < b.code; }));

using W = WpKind;
using R = RomPrepare;
constexpr std::int16_t kAny = kAnyByte;
constexpr std::uint16_t kBoot = 0xC2A8;
constexpr WpPass kWpDefault{0xFEA0, 0xFEA6, 0x01};
constexpr WpPass kWp0404{0x0404, 0x0406, 0x01};
constexpr WpPass kWp0650{0x0650, 0x0652, 0x01};
constexpr WpPass kWp0505{0x0505, 0x0507, 0x01};
constexpr WpPass kWpFec0{0xFEC0, 0xFEC6, 0x01};
constexpr WpPass kWpAsked{0x0000, 0x0000, 0x00};  // the chip names its pairs when asked

// clang-format off
constexpr ChipIdRow kChipIdRows[] = {
  // family  b0    b1    boot   register slot   wp kind      wp         rom prepare        slow
    // The 0x7010 chip with first byte 0x11 has no boot status register.
    {0x7010, 0x11, kAny, false, kBoot,  true,  W::Fixed,     kWpDefault, R::kNone,         false},
    {0x7010, 0x10, 0x71, true,  0xC2A6, true,  W::Fixed,     kWp0650,    R::kNone,         false},
    {0x7010, kAny, kAny, true,  kBoot,  true,  W::Fixed,     kWp0650,    R::kNone,         false},
    {0x0000, kAny, kAny, false, kBoot,  true,  W::Fixed,     kWpDefault, R::kNone,         false},
    {0xF050, 0x56, 0xFF, true,  kBoot,  false, W::Fixed,     kWp0404,    R::kNone,         false},
    {0x8050, kAny, kAny, true,  kBoot,  false, W::Fixed,     kWp0404,    R::kNone,         false},
    // These two need 2000 ms more after a reset, and their ROM starts the flash code again
    // unless its marks are cleared.
    {0xB010, 0x13, 0xB0, true,  kBoot,  false, W::Fixed,     kWpFec0,    R::kNone,         true},
    {0xB010, 0x14, 0xB0, true,  kBoot,  false, W::Fixed,     kWpFec0,    R::kNone,         true},
    {0xB010, kAny, kAny, true,  kBoot,  false, W::Fixed,     kWpFec0,    R::kNone,         false},
    {0xC010, kAny, kAny, true,  kBoot,  false, W::Fixed,     kWpFec0,    R::kNone,         false},
    {0xD010, 0x10, kAny, true,  kBoot,  false, W::Fixed,     kWpFec0,    R::kFed0,         false},
    {0xD010, 0x11, kAny, true,  kBoot,  false, W::Fixed,     kWpFec0,    R::kBankCopyD6ad, false},
    {0xD010, kAny, kAny, true,  kBoot,  false, W::Fixed,     kWpFec0,    R::kNone,         false},
    {0xE010, kAny, kAny, true,  kBoot,  false, W::Fixed,     kWp0505,    R::kNone,         false},
    {0xF010, kAny, kAny, true,  kBoot,  false, W::Fixed,     kWpFec0,    R::kNone,         false},
    {0x1010, kAny, kAny, true,  kBoot,  false, W::Query1010, kWpAsked,   R::kNone,         false},
};
// clang-format on

constexpr ChipIdRow kDefaultChipIdRow{0xFFFF, kAny, kAny, false, kBoot, false, W::Fixed, kWpDefault, R::kNone, false};

bool Matches(const ChipIdRow& r, std::uint8_t b0, std::uint8_t b1) {
  const auto family = static_cast<std::uint16_t>(((b1 & 0xF0) << 8) | (b0 & 0xF0));
  return r.family == family && (r.b0 == kAny || r.b0 == b0) && (r.b1 == kAny || r.b1 == b1);
}

}  // namespace

std::span<const ChipCodeRow> ChipCodeRows() { return kChipCodeRows; }

const ChipCodeRow& ChipCodeRowOf(std::uint8_t code) {
  for (const ChipCodeRow& r : kChipCodeRows)
    if (r.code == code) return r;
  return kDefaultChipCodeRow;
}

std::span<const ChipIdRow> ChipIdRows() { return kChipIdRows; }

const ChipIdRow& ChipIdRowOf(std::uint8_t b0, std::uint8_t b1) {
  for (const ChipIdRow& r : kChipIdRows)
    if (Matches(r, b0, b1)) return r;
  return kDefaultChipIdRow;
}

}  // namespace drover
