#pragma once
// Pure rules about the codec chip: its family from the two identity register bytes, the
// boot status texts, the two version slots of the status record and the version texts
// built from them, and the write-protect register pairs of the flash's WP line.
// Nothing here talks to a device; the device-flow layers feed these functions what they read.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/chip_rows.h"

namespace drover {

// Registers and records of the chip (addresses in the chip's memory map).
inline constexpr std::uint32_t kChipIdRegister = 0xFE21;      // 2 bytes (b0, b1)
inline constexpr std::uint32_t kBootStatusRegister = 0xC2A8;  // 1 byte
inline constexpr std::uint32_t kStatusRecordSize = 104;       // status pages from page 0
inline constexpr std::uint32_t kExtVersionPage = 128;         // extended version block
inline constexpr std::uint32_t kExtVersionSize = 32;

// Family value F = ((b1 & 0xF0) << 8) | (b0 & 0xF0).
constexpr std::uint16_t ChipFamily(std::uint8_t b0, std::uint8_t b1) {
  return static_cast<std::uint16_t>(((b1 & 0xF0) << 8) | (b0 & 0xF0));
}
// Chips that report their boot mode in the boot status register (their identity row says so).
bool IsBootStatusChip(std::uint8_t b0, std::uint8_t b1);
// The boot status register of a chip: 0xC2A6 for b0 = 0x10, b1 = 0x71, else 0xC2A8.
std::uint32_t BootStatusAddress(std::uint8_t b0, std::uint8_t b1);

// Boot status bytes: what the chip started from.
inline constexpr std::uint8_t kBootRom = 0;
inline constexpr std::uint8_t kBootSpi = 8;
inline constexpr std::uint8_t kBootRomOtp = 16;
inline constexpr std::uint8_t kBootSpiOtp = 24;
inline constexpr std::uint8_t kBootRomSpi = 32;
inline constexpr std::uint8_t kBootNotRead = 0xFF;  // shown as "Unknown"

// Device status text of a boot status byte ("ROM", "SPI", ..., "Unknown").
std::string_view BootStatusText(std::uint8_t bootStatus);
// The chip waits in its ROM for a download: plain ROM, or ROM with OTP code.
constexpr bool WaitsInRom(std::uint8_t bootStatus) { return bootStatus == kBootRom || bootStatus == kBootRomOtp; }
// These boot modes carry the version in the extended version block.
constexpr bool BootStatusHasExtVersion(std::uint8_t bootStatus) {
  return bootStatus == kBootRomOtp || bootStatus == kBootSpiOtp || bootStatus == kBootRomSpi;
}

// The status record carries two version slots: A at s[64..71], B at s[72..79].
inline constexpr std::size_t kSlotA = 64;
inline constexpr std::size_t kSlotB = 72;
// Offset of the chosen slot: B when the low nibble of s[64] is 0 and that of s[72] is
// neither 0 nor 0xB. status must hold kStatusRecordSize bytes.
std::size_t ChooseVersionSlot(std::span<const std::uint8_t> status);
// Version format from the chosen slot's first byte: high nibble 2 gives 1, 3 gives 2, else 0.
int VersionFormat(std::span<const std::uint8_t> status);
// Mode nibble of the chosen slot: 1 when the chip runs its downloaded code.
std::uint8_t SlotModeNibble(std::span<const std::uint8_t> status);
// Whether the device runs its downloaded code ("cache mode"): for F = 0 and F = 0x7010 the
// slot's mode nibble is 1; for every other family the boot status byte is not 0.
bool RunsDownloadedCode(std::uint8_t b0, std::uint8_t b1, std::span<const std::uint8_t> status,
                        std::uint8_t bootStatus);

// The version read from a device: text, the six numbers, and the extended text.
struct VersionInfo {
  std::string text;
  std::array<std::uint16_t, 6> numbers{};
  std::string textEx;
};
// Builds the version from the status record s (104 bytes), the extended block t (32 bytes,
// read only when the boot status asks for it) and the boot status byte. With withIds the
// texts carry "-VID%04X&&PID%04X" of vid and pid (the quick read and the version refresh).
VersionInfo BuildVersion(std::span<const std::uint8_t> status, std::span<const std::uint8_t> ext,
                         std::uint8_t bootStatus, bool withIds, std::uint16_t vid, std::uint16_t pid);
// The eight status version bytes kept after a download.
std::array<std::uint8_t, 8> StatusVersionBytes(std::span<const std::uint8_t> status);

// The six numbers and text of an image version from the 8 bytes e0..e7.
struct ImageVersion {
  std::array<std::uint16_t, 6> numbers{};
  std::string text;
};
ImageVersion DecodeImageVersion(std::span<const std::uint8_t> e);
// The version a built-in image carries (its bytes e0..e7 sit where its length puts them); bytes
// an image too short to hold them does not have read as zero.
ImageVersion BuiltInImageVersion(std::span<const std::uint8_t> image);

// How the write-protect registers of a chip are found (its identity row, base/chip_rows.h).
WpKind WriteProtectKind(std::uint8_t b0, std::uint8_t b1);
// The pair of a chip of kind Fixed (raw identity bytes b0, b1).
WpPass WpFixedPass(std::uint8_t b0, std::uint8_t b1);
// The 0x1010 chip: registers and values of the pair question, and its passes.
inline constexpr std::uint16_t kWp1010SelectReg = 0x051B;
inline constexpr std::uint8_t kWp1010SelectAsk = 0x29;
inline constexpr std::uint8_t kWp1010SelectDone = 0x15;
inline constexpr std::uint16_t kWp1010AnswerReg = 0x050F;
inline constexpr WpPass kWp1010First{0x050A, 0x0510, 0x80};
inline constexpr WpPass kWp1010Second{0x050C, 0x0512, 0x10};
// The answer read from 0x050F: two pairs when bits 6..5 equal 1.
constexpr bool Wp1010HasTwoPairs(std::uint8_t answer) { return ((answer >> 5) & 0x03) == 1; }
// Flash status register: value to unprotect, value to protect, write-in-progress bit.
inline constexpr std::uint8_t kSrUnprotect = 0x00;
inline constexpr std::uint8_t kSrProtect = 0x8C;
inline constexpr std::uint8_t kSrBusy = 0x01;

}  // namespace drover
