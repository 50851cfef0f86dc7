#pragma once
// The data of the flash and EEPROM updates: where an image lands in the flash by chip code,
// how each chip code erases, the devices rebooted without asking, the EEPROM's write-protect
// registers. The identifiers the sequences post are in base/status_ids.h.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/chip_rows.h"
#include "base/progress.h"
#include "base/status_ids.h"

namespace drover {

// ---- the phases of the sequences and their share of the progress bar (percent) ----
// The entry points post 100 once a sequence succeeded; restarts and tags take no share.
struct UpdatePhases {
  ProgressSpan erase;
  ProgressSpan blankCheck;
  ProgressSpan write;
  ProgressSpan readBack;
};
// The flash update: the erase posts its step and ends at 5; then 5-35, 35-65, 65-95.
inline constexpr UpdatePhases kFlashUpdatePhases{
    {kIdStepErasing, 0, 5}, {kIdStepCheckEmpty, 5, 30}, {kIdStepDownload, 35, 30}, {kIdStepVerify, 65, 30}};
// The EEPROM and NOR updates: the erase posts no step and ends at 30; then 30-50, 50-70, 70-90.
// The stand-alone erase jobs end their erase where the updates do (flash 5, EEPROM 30).
inline constexpr UpdatePhases kEepromUpdatePhases{
    {0, 0, 30}, {kIdStepCheckEmpty, 30, 20}, {kIdStepDownload, 50, 20}, {kIdStepVerify, 70, 20}};
inline constexpr UpdatePhases kNorUpdatePhases = kEepromUpdatePhases;
// A dump read of flash or EEPROM: 10-90. The 8-bit EEPROM update reads its image back with
// this phase too, so its bar steps back to 10 % there.
inline constexpr ProgressSpan kDumpReadPhase{kIdStepRead, 10, 80};

// ---- flash geometry ----
inline constexpr std::uint32_t kFlashPiece = 4096;     // bytes per transfer
inline constexpr std::uint32_t kFlashBlock = 0x10000;  // erase block
inline constexpr std::uint32_t kSecondBank = 0x10000;  // where chip code 23 keeps its code
// The blank check of chips without a second bank reads only the piece at the start of every
// 16 KiB: pieces whose offset has bit 12 or 13 set are taken as blank.
inline constexpr std::uint32_t kSkippedPieceMask = 0x3000;

// The chip code's row (base/chip_rows.h) says where the image lands and how it is erased.
FlashBank FlashBankOf(std::uint8_t chipCode);
// The flash address of the image's first byte for an image of len bytes.
std::uint32_t FlashImageBase(std::uint8_t chipCode, std::uint32_t len);
// Chip codes whose image lies above the first bank read back and blank-check every piece,
// and enter no update mode before writing: their running code stays in the first bank.
bool HasSecondBank(std::uint8_t chipCode);
EraseKind EraseKindOf(std::uint8_t chipCode, bool whole);
inline constexpr std::uint32_t kEraseSelectRegister = 0x0409;
inline constexpr std::uint8_t kEraseSelectBlockBit = 0x80;

// Devices restarted into their new code without the reboot question.
struct VidPid {
  std::uint16_t vid;
  std::uint16_t pid;
};
inline constexpr std::array<VidPid, 44> kRebootWithoutAsking{{
    {0x0B05, 0x1984}, {0x0B05, 0x19AC}, {0x0B05, 0x1996}, {0x0B05, 0x1998}, {0x0B05, 0x1999},
    {0x0B05, 0x1A16}, {0x0B05, 0x1A20}, {0x0B05, 0x1A27}, {0x0B05, 0x1A52}, {0x0B05, 0x1A53},
    {0x0B05, 0x1A5C}, {0x0B05, 0x1A97},
    {0x0DB0, 0x1BCA}, {0x0DB0, 0x1D34}, {0x0DB0, 0x1FEB}, {0x0DB0, 0x005A}, {0x0DB0, 0x5F5D},
    {0x0DB0, 0x6CC9}, {0x0DB0, 0x7B3D}, {0x0DB0, 0x8AF7}, {0x0DB0, 0x80A5}, {0x0DB0, 0x82C7},
    {0x0DB0, 0x95BB}, {0x0DB0, 0x124B}, {0x0DB0, 0x151F}, {0x0DB0, 0x419C}, {0x0DB0, 0x3130},
    {0x0DB0, 0x4240}, {0x0DB0, 0xA7C2}, {0x0DB0, 0xA47C}, {0x0DB0, 0xA073}, {0x0DB0, 0xA228},
    {0x0DB0, 0xB202}, {0x0DB0, 0xBB5A}, {0x0DB0, 0xE06C},
    {0x0414, 0xA00B}, {0x0414, 0xA00D}, {0x0414, 0xA00E}, {0x0414, 0xA00F}, {0x0414, 0xA010},
    {0x0414, 0xA011}, {0x0414, 0xA012}, {0x0414, 0xA014},
    {0x26CE, 0x0A06},
}};
bool RebootsWithoutAsking(std::uint16_t vid, std::uint16_t pid);

// The chip code's register reboot before the reset to cache; null for a chip code that is
// not asked about a reboot at all.
const RebootRegisters* RegisterRebootOf(std::uint8_t chipCode);
inline constexpr std::uint32_t kRegisterRebootPauseMs = 20;

// ---- signature check ----
inline constexpr int kSignatureQueries = 8;
inline constexpr std::uint32_t kSignatureBusyPauseMs = 5000;
inline constexpr std::uint8_t kSignatureBusy = 1;
inline constexpr std::uint8_t kSignaturePassed = 2;
inline constexpr std::uint8_t kSignatureFailed = 4;
// Written at the tag after a failed check: the first two bytes spoil the tag; the other two
// are all ones, which leaves the flash bytes after the tag (the configuration block's first
// bytes) as they are.
inline constexpr std::array<std::uint8_t, 4> kSignatureFailPattern{0x00, 0x00, 0xFF, 0xFF};
// Force update flag A: these four flash bytes are cleared after the update.
inline constexpr std::uint32_t kForceUpdateAddress = 0x1010;

// ---- EEPROM ----
inline constexpr std::uint32_t kEepPiece = 8;          // bytes per command
inline constexpr std::uint32_t kEep8EraseSize = 64;    // what the 8-bit update erases and checks
inline constexpr std::size_t kEepTagOffset = 1;        // 0xA5 at EEPROM address 1

// One register of the EEPROM's WP line and what lifting and restoring do to it.
struct EepWpRow {
  std::uint16_t reg;
  std::uint8_t liftSet, liftClear;
  std::uint8_t restoreSet, restoreClear;
};
// Read all four, then written in this order.
inline constexpr std::array<EepWpRow, 4> kEepWpTable{{
    {0xFEA0, 0x20, 0x00, 0x00, 0x20},
    {0xFEA6, 0x00, 0x20, 0x01, 0x00},
    {0xFEA1, 0x02, 0x00, 0x00, 0x02},
    {0xFEA7, 0x00, 0x02, 0x01, 0x00},
}};

// ---- the 16 KiB image of chips that emulate OTP in flash ----
inline constexpr std::size_t kSimOtpImageSize = 0x4000;
inline constexpr std::size_t kSimOtpTable = 0x3F60;       // 160 bytes cleared to 0
inline constexpr std::size_t kSimOtpTableSize = 160;
inline constexpr std::size_t kSimOtpCodeOffset = 15;      // header and the two leading items

// Rearranges an EEPROM-style image (configuration block at 0) into the flash layout of an
// OTP-emulating chip: a code block made of the small cache code item, a configuration block
// with the other items, and the block table. False, with the image unchanged, when it cannot
// be done soundly (no block, a small cache code item anywhere but right after the header and
// the two leading items, a walk that runs out of the block, blocks that would not fit, no
// item after the leading ones).
// chipCode is the image's (kNoChipCode: taken from the block header).
bool RearrangeSimulatedOtpImage(std::vector<std::uint8_t>& image, std::uint8_t chipCode);

}  // namespace drover
