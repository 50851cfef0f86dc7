#pragma once
// The facts about each chip, one row per chip. Two keys, never merged: the chip code (the
// 5-bit number of an image's block header and of an IC type's ChipInfo) keys what the image
// and the update sequences do; the chip identity read from the device (the two bytes at
// 0xFE21) keys what the chip's own registers do. The engine, the image layer and the
// transport all read these rows, so a new chip is a new row here. Plain data only.
#include <array>
#include <cstdint>
#include <span>

namespace drover {

// ---- rows keyed by the chip code ----

// Where a chip code keeps the image, and with it the tag, in its flash.
enum class FlashBank : std::uint8_t {
  kFromZero,    // image offset o at flash address o
  kSecondBank,  // o + 0x10000
  kAboveImage,  // o + the image's length
};

// How the update erases (the stand-alone erase job always erases the whole chip).
enum class EraseKind : std::uint8_t {
  kChip,             // SPI_SF_EraseChip with the "EraseTimeOut" setting
  kSecondBankBlock,  // the 64 KiB block at 0x10000, not waiting for completion
  kBlocksAboveImage, // len / 64 KiB blocks from address len, each waited for
  kByRegister0409,   // bit 7 of register 0x0409: the block at 0 (no wait), else the chip
};

// Which chip-specific item classes the block reader knows besides the common ones.
enum class ItemSet : std::uint8_t {
  kCommon,  // only the items every chip has
  k7310,    // the VQ7310 items
  k7330,    // the VQ7330/VQ7332 items
};

// The restart some chip codes need before the reset to cache: set bit 0 of each register,
// 20 ms, clear it again. A chip code that is not asked skips the reboot question entirely.
struct RebootRegisters {
  bool asked = false;
  std::uint8_t count = 0;  // registers written; 0: asked, but nothing to write
  std::array<std::uint16_t, 2> regs{};
};

struct ChipCodeRow {
  std::uint8_t code;
  std::uint16_t hwId;         // written into a rebuilt block's HW/AP version item (0: none)
  ItemSet items;
  bool bankCopyItem;          // the block header reader takes a bank copy item
  FlashBank bank;
  EraseKind erase;
  RebootRegisters reboot;
  bool clearsForceUpdateA;    // force update flag A: the 4 bytes at 0x1010 cleared afterwards
  bool checksSignature;       // force update flag B: the chip checks the code's signature
};

// Every chip code a block header can carry (17..31), in ascending order.
std::span<const ChipCodeRow> ChipCodeRows();
// The row of a chip code; a code outside the table gets a row of defaults (no HW id, common
// items, image from 0, whole-chip erase, no reboot question).
const ChipCodeRow& ChipCodeRowOf(std::uint8_t code);

// ---- rows keyed by the chip identity ----

// One pass over a pair of write-protect registers (A, B) with the bit that drives the line.
struct WpPass {
  std::uint16_t regA;
  std::uint16_t regB;
  std::uint8_t bit;
};
// How the write-protect registers of a chip are found.
enum class WpKind : std::uint8_t {
  Fixed,      // the row's fixed pair
  Query1010,  // F = 0x1010: the chip is asked whether it has two pairs
};
// What entering update mode from the ROM writes first.
enum class RomPrepare : std::uint8_t {
  kNone,
  kFed0,          // register 0xFED0 gets 30
  kBankCopyD6ad,  // register 0xD6AD gets the bank copy bits
};

inline constexpr std::int16_t kAnyByte = -1;

// A row matches the identity bytes (b0, b1) when the family F = ((b1 & 0xF0) << 8) |
// (b0 & 0xF0) equals `family` and each byte that the row names equals it. Rows are tried in
// order and the first match wins, so the rows that name bytes stand before their family's.
struct ChipIdRow {
  std::uint16_t family;
  std::int16_t b0;  // kAnyByte or the exact first byte
  std::int16_t b1;  // kAnyByte or the exact second byte
  bool bootStatus;                   // reports its boot mode in a boot status register
  std::uint16_t bootStatusRegister;  // where that register sits
  bool modeInStatusSlot;             // "runs its code" comes from the status record's slot
  WpKind wpKind;
  WpPass wp;                         // the fixed pair (kind Fixed)
  RomPrepare romPrepare;
  bool slowRestart;                  // 2000 ms more after a reset; ROM kept by clearing marks
};

std::span<const ChipIdRow> ChipIdRows();
// The first row matching (b0, b1); a chip no row names gets the default row.
const ChipIdRow& ChipIdRowOf(std::uint8_t b0, std::uint8_t b1);

}  // namespace drover
