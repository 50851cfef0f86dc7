// The chip rows stated here row by row, as the Parts give them: what each chip code does to
// the image and the update, and what each chip identity does with its registers.
#include "base/chip_rows.h"

#include <gtest/gtest.h>

#include <set>

namespace drover {
namespace {

// Checks the lookup by chip code field by field against one expected row per code, including codes
// that have no row of their own, and then checks the table itself: each code appears once, and the
// lookup returns that very entry.
TEST(ChipRows, EveryChipCodeRow) {
  using B = FlashBank;
  using E = EraseKind;
  using I = ItemSet;
  // An expected row for one code; reg0 and reg1 are compared only up to rebootCount, so a row with
  // count 1 constrains reg0 alone.
  struct Row {
    std::uint8_t code;
    std::uint16_t hwId;
    ItemSet items;
    bool bankCopy;
    FlashBank bank;
    EraseKind erase;
    bool rebootAsked;
    std::uint8_t rebootCount;
    std::uint16_t reg0, reg1;
    bool forceA, signature;
  };
  // Rows 0, 16 and 255 all expect the same values as code 18, so ChipCodeRowOf has to hand back a
  // full default row for any byte instead of failing.
  const Row rows[] = {
      {17, 0x7310, I::k7310, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {18, 0, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {19, 0, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {20, 0, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {21, 0x7330, I::k7330, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {22, 0x7320, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {23, 0x7322, I::kCommon, false, B::kSecondBank, E::kSecondBankBlock, true, 1, 0x0000, 0, true, false},
      {24, 0x7332, I::k7330, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {25, 0x7340, I::kCommon, true, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {26, 0x7370, I::kCommon, true, B::kAboveImage, E::kBlocksAboveImage, true, 2, 0xF970, 0xF971, true, true},
      {27, 0x0930, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {28, 0x6473, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {29, 0x6475, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {30, 0x6477, I::kCommon, false, B::kFromZero, E::kByRegister0409, true, 0, 0, 0, false, false},
      {31, 0x0A31, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      // Codes no block header carries get the defaults.
      {0, 0, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {16, 0, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
      {255, 0, I::kCommon, false, B::kFromZero, E::kChip, false, 0, 0, 0, false, false},
  };
  for (const Row& e : rows) {
    SCOPED_TRACE(static_cast<int>(e.code));
    // A reference is returned for every byte, known or not, so the loop can read fields without
    // checking for a missing row.
    const ChipCodeRow& r = ChipCodeRowOf(e.code);
    EXPECT_EQ(r.hwId, e.hwId);
    EXPECT_EQ(r.items, e.items);
    EXPECT_EQ(r.bankCopyItem, e.bankCopy);
    EXPECT_EQ(r.bank, e.bank);
    EXPECT_EQ(r.erase, e.erase);
    EXPECT_EQ(r.reboot.asked, e.rebootAsked);
    EXPECT_EQ(r.reboot.count, e.rebootCount);
    // Registers past the count are left unchecked; for example, code 23 has count 1, so only
    // regs[0] (0x0000) is compared and regs[1] may hold anything.
    if (e.rebootCount > 0) {
      EXPECT_EQ(r.reboot.regs[0], e.reg0);
    }
    if (e.rebootCount > 1) {
      EXPECT_EQ(r.reboot.regs[1], e.reg1);
    }
    EXPECT_EQ(r.clearsForceUpdateA, e.forceA);
    EXPECT_EQ(r.checksSignature, e.signature);
  }
  // One row per code of a block header, each found by its own code.
  std::set<int> codes;
  // insert(...).second is false for a repeated code, and the address check requires the lookup to
  // return the table's own entry, not an equal row stored elsewhere.
  for (const ChipCodeRow& r : ChipCodeRows()) {
    EXPECT_TRUE(codes.insert(r.code).second) << int(r.code);
    EXPECT_EQ(&ChipCodeRowOf(r.code), &r);
  }
  // The codes must be exactly 17 through 31, so an extra unique row for any other code still fails
  // here.
  EXPECT_EQ(codes, (std::set<int>{17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}));
}

// Checks the lookup by two identity bytes, covering exact identities and pairs that should land on
// broader rows, and then that no table row is hidden behind an earlier one.
TEST(ChipRows, ChipIdentityRows) {
  struct Row {
    std::uint8_t b0, b1;
    bool bootStatus;
    std::uint16_t bootRegister;
    bool slot;
    WpKind wpKind;
    std::uint16_t regA, regB;
    RomPrepare prepare;
    bool slow;
  };
  using W = WpKind;
  using R = RomPrepare;
  // Several probe pairs share one expected outcome; for example, 0x13,0xB1, 0x15,0xB0 and
  // 0x13,0xC0 all expect the same values, with slowRestart false.
  const Row rows[] = {
      {0x11, 0x72, false, 0xC2A8, true, W::Fixed, 0xFEA0, 0xFEA6, R::kNone, false},
      {0x10, 0x71, true, 0xC2A6, true, W::Fixed, 0x0650, 0x0652, R::kNone, false},
      {0x12, 0x70, true, 0xC2A8, true, W::Fixed, 0x0650, 0x0652, R::kNone, false},
      {0x10, 0x70, true, 0xC2A8, true, W::Fixed, 0x0650, 0x0652, R::kNone, false},
      {0x00, 0x00, false, 0xC2A8, true, W::Fixed, 0xFEA0, 0xFEA6, R::kNone, false},
      {0x0F, 0x0F, false, 0xC2A8, true, W::Fixed, 0xFEA0, 0xFEA6, R::kNone, false},
      {0x56, 0xFF, true, 0xC2A8, false, W::Fixed, 0x0404, 0x0406, R::kNone, false},
      {0x57, 0xFF, false, 0xC2A8, false, W::Fixed, 0xFEA0, 0xFEA6, R::kNone, false},
      {0x50, 0x80, true, 0xC2A8, false, W::Fixed, 0x0404, 0x0406, R::kNone, false},
      {0x5A, 0x8C, true, 0xC2A8, false, W::Fixed, 0x0404, 0x0406, R::kNone, false},
      // Only the exact identities 0xB013 and 0xB014 (second byte then first) restart slowly.
      {0x13, 0xB0, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kNone, true},
      {0x14, 0xB0, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kNone, true},
      {0x13, 0xB1, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kNone, false},
      {0x15, 0xB0, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kNone, false},
      {0x10, 0xB0, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kNone, false},
      {0x13, 0xC0, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kNone, false},
      {0x10, 0xD0, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kFed0, false},
      {0x10, 0xD7, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kFed0, false},
      {0x11, 0xD0, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kBankCopyD6ad, false},
      {0x12, 0xD0, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kNone, false},
      {0x10, 0xE0, true, 0xC2A8, false, W::Fixed, 0x0505, 0x0507, R::kNone, false},
      {0x10, 0xF0, true, 0xC2A8, false, W::Fixed, 0xFEC0, 0xFEC6, R::kNone, false},
      {0x10, 0x10, true, 0xC2A8, false, W::Query1010, 0, 0, R::kNone, false},
      {0x10, 0x30, false, 0xC2A8, false, W::Fixed, 0xFEA0, 0xFEA6, R::kNone, false},
      {0x10, 0xA0, false, 0xC2A8, false, W::Fixed, 0xFEA0, 0xFEA6, R::kNone, false},
      {0x10, 0x00, false, 0xC2A8, false, W::Fixed, 0xFEA0, 0xFEA6, R::kNone, false},
  };
  for (const Row& e : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(e.b0) << "," << int(e.b1));
    const ChipIdRow& r = ChipIdRowOf(e.b0, e.b1);
    EXPECT_EQ(r.bootStatus, e.bootStatus);
    EXPECT_EQ(r.bootStatusRegister, e.bootRegister);
    EXPECT_EQ(r.modeInStatusSlot, e.slot);
    EXPECT_EQ(r.wpKind, e.wpKind);
    // Register values and the bit are compared only for Fixed rows, and every Fixed row must use
    // bit 0x01. The zeros in the Query1010 row are never checked.
    if (e.wpKind == W::Fixed) {
      EXPECT_EQ(r.wp.regA, e.regA);
      EXPECT_EQ(r.wp.regB, e.regB);
      EXPECT_EQ(r.wp.bit, 0x01);
    }
    EXPECT_EQ(r.romPrepare, e.prepare);
    EXPECT_EQ(r.slowRestart, e.slow);
  }
  // Every row is reachable: no earlier row shadows it.
  for (const ChipIdRow& r : ChipIdRows()) {
    // A wildcard byte is replaced by a probe built from the row's family. For family 0xB010 the
    // first byte becomes (0x10 | 0x0F) = 0x1F and the second (0xB0 | 0x0E) = 0xBE, which gives a
    // concrete pair the row must match.
    const auto b0 = static_cast<std::uint8_t>(r.b0 == kAnyByte ? (r.family & 0xF0) | 0x0F : r.b0);
    const auto b1 = static_cast<std::uint8_t>(r.b1 == kAnyByte ? (r.family >> 8) | 0x0E : r.b1);
    SCOPED_TRACE(testing::Message() << std::hex << r.family << " " << int(b0) << "," << int(b1));
    // If any earlier row also matches the probe, the lookup returns that row, the address differs,
    // and the trace shows which family was shadowed.
    EXPECT_EQ(&ChipIdRowOf(b0, b1), &r);
  }
}

}  // namespace
}  // namespace drover
