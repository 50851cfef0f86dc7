#pragma once
// The command tables of the two vendor-command forms, kept in one place so that every sender
// (the transports, the raw path used while a device is opened or reset, the capability probe)
// takes the opcode, preset block and diagnostic texts from the same row. The chip decides what
// an opcode means; these rows only say what goes on the wire.
#include <cstdint>

#include "transport/vendor_cmd.h"

namespace drover {

// ---- extension-unit form: a command block to the command control, then the data phase ----

// Which fields of the preset a command overwrites: A address bits 0..15, L length, Ahi address
// bits 16..31, P parameter, S slave address (in bytes 2..3), A8P address, length 8 and the
// real length as parameter.
enum class CmdFields { None, A, AL, ALAhi, ALP, SL, A8P };
// The number a data-phase diagnostic carries.
enum class CmdNumber { AddressPlusDone, Done, Slave, SlavePlusDone, Address16PlusDone };

struct ExtCommand {
  const char* setCmdText;
  const char* dataText;  // printf-like with at most one number conversion
  CmdBlock preset;
  CmdFields fields;
  CmdNumber number;
};

namespace ext_cmd {
using F = CmdFields;
using N = CmdNumber;
inline constexpr ExtCommand kGetDevStatus{"GetDevStatus SetCmd", "GetDevStatus GetData", {0x00, 0xCD, 0, 0, 8, 0, 0, 0}, F::AL, N::AddressPlusDone};
inline constexpr ExtCommand kResetToUpdateFW{"ResetToUpdateFW SetCmd", "", {0x00, 0x07, 0, 0, 0, 0, 0, 0}, F::A, N::AddressPlusDone};
inline constexpr ExtCommand kResetToUpdateFW2{"ResetToUpdateFW SetCmd", "", {0x00, 0x08, 0, 0, 0, 0, 0, 0}, F::A, N::AddressPlusDone};
inline constexpr ExtCommand kResetToRom{"ResetToRom SetCmd", "", {0x00, 0x09, 0, 0, 0, 0, 0, 0}, F::None, N::AddressPlusDone};
inline constexpr ExtCommand kReadIMem{"ReadIMem SetCmd", "ReadIMem GetData 0x%X", {0x00, 0xC1, 0, 0, 0, 0, 0, 0}, F::AL, N::AddressPlusDone};
inline constexpr ExtCommand kReadMem{"ReadMem SetCmd", "ReadMem GetData 0x%X", {0x00, 0xC2, 0, 0, 0, 0, 0, 0}, F::AL, N::AddressPlusDone};
inline constexpr ExtCommand kWriteMem{"WriteMem SetCmd", "WriteMem SetData 0x%X", {0x00, 0x82, 0, 0, 0, 0, 0, 0}, F::AL, N::AddressPlusDone};
inline constexpr ExtCommand kReadCode{"ReadCode SetCmd", "ReadCode GetData 0x%X", {0x00, 0xC3, 0, 0, 0, 0, 0, 0}, F::AL, N::AddressPlusDone};
inline constexpr ExtCommand kReadPhy{"ReadPhy SetCmd", "ReadPhy GetData 0x%X", {0x00, 0xCC, 0, 0, 1, 0, 0, 0}, F::A, N::AddressPlusDone};
inline constexpr ExtCommand kWritePhy{"WritePhy SetCmd", "WritePhy SetData 0x%X", {0x00, 0x8C, 0, 0, 1, 0, 0, 0}, F::A, N::AddressPlusDone};
inline constexpr ExtCommand kEraseFlash{"EraseFlash SetCmd", "", {0x00, 0x04, 0, 0, 0, 0, 0, 0}, F::None, N::AddressPlusDone};
inline constexpr ExtCommand kNorRead{"NorFlash_Read SetCmd", "NorFlash_Read GetData 0x%X", {0x00, 0xC5, 0, 0, 0, 0, 0, 0}, F::AL, N::AddressPlusDone};
inline constexpr ExtCommand kWriteFlash{"WriteFlash SetCmd", "WriteFlash", {0x00, 0x85, 0, 0, 0, 0, 0, 0}, F::AL, N::AddressPlusDone};
inline constexpr ExtCommand kNorWriteTag{"NorFlash_WriteTag SetCmd", "", {0x00, 0x06, 0, 0, 0, 0, 0, 0}, F::None, N::AddressPlusDone};
inline constexpr ExtCommand kSpiReadId{"SPI_SF_ReadID SetCmd failed", "SPI_SF_ReadID GetData", {0x02, 0xC1, 0, 0, 8, 0, 0, 0}, F::None, N::AddressPlusDone};
inline constexpr ExtCommand kSpiRead{"SPI_SF_Read SetCmd", "SPI_SF_Read GetData 0x%X", {0x02, 0xC2, 0, 0, 0, 0, 0, 0}, F::ALAhi, N::AddressPlusDone};
inline constexpr ExtCommand kSpiWrite{"SPI_SF_Write SetCmd", "SPI_SF_Write", {0x02, 0x82, 0, 0, 0, 0, 0, 0}, F::ALAhi, N::AddressPlusDone};
inline constexpr ExtCommand kSpiReadSr{"SPI_SF_ReadSr SetCmd", "SPI_SF_ReadSr GetData", {0x02, 0xC3, 0, 0, 1, 0, 0, 0}, F::None, N::AddressPlusDone};
inline constexpr ExtCommand kSpiWriteSr{"SPI_SF_WriteSr SetCmd", "SPI_SF_WriteSr", {0x02, 0x83, 0, 0, 1, 0, 0, 0}, F::None, N::AddressPlusDone};
inline constexpr ExtCommand kSpiEraseChip{"SPI_SF_EraseChip SetCmd", "", {0x02, 0x04, 0, 0, 0, 0, 0, 0}, F::None, N::AddressPlusDone};
inline constexpr ExtCommand kSpiEraseSector{"SPI_SF_EraseSector SetCmd", "", {0x02, 0x05, 0, 0, 0, 0, 0, 0}, F::ALAhi, N::AddressPlusDone};
inline constexpr ExtCommand kSpiWriteTag{"SPI_SF_WriteTag SetCmd", "", {0x02, 0x13, 0, 0, 0, 0, 0, 0}, F::None, N::AddressPlusDone};
inline constexpr ExtCommand kEep8Read{"I2C_EEP8_Read SetCmd", "I2C_EEP8_Read GetData 0x%X", {0x02, 0xCB, 0, 0, 0, 0, 0, 0}, F::ALAhi, N::AddressPlusDone};
inline constexpr ExtCommand kEep8Write{"I2C_EEP8_Write SetCmd", "I2C_EEP8_Write SetData 0x%X", {0x02, 0x8B, 0, 0, 0, 0, 0, 0}, F::ALAhi, N::AddressPlusDone};
inline constexpr ExtCommand kEep16Read{"I2C_EEP16_Read SetCmd", "I2C_EEP16_Read GetData 0x%X", {0x02, 0xD1, 0, 0, 0, 0, 0, 0}, F::ALAhi, N::AddressPlusDone};
inline constexpr ExtCommand kEep16Write{"I2C_EEP16_Write SetCmd", "I2C_EEP16_Write SetData 0x%X", {0x02, 0x91, 0, 0, 0, 0, 0, 0}, F::ALAhi, N::AddressPlusDone};
inline constexpr ExtCommand kI2CReadSlave{"I2CRead SetCmd", "I2CRead GetData SlaveAddr=0x%02X", {0x00, 0xEA, 0, 0, 0, 0, 0, 0}, F::SL, N::Slave};
inline constexpr ExtCommand kI2CRead{"I2CRead SetCmd", "I2CRead GetData 0x%X", {0x00, 0xCA, 0, 0, 2, 0, 0, 0}, F::ALAhi, N::AddressPlusDone};
inline constexpr ExtCommand kI2CWriteSlave{"I2CWrite SetCmd", "I2CWrite SetData SlaveAddr=0x%02X", {0x00, 0xAA, 0, 0, 0, 0, 0, 0}, F::SL, N::Slave};
inline constexpr ExtCommand kI2CWrite{"I2CWrite SetCmd", "I2CWrite SetData 0x%X", {0x00, 0x8A, 0, 0, 2, 0, 0, 0}, F::ALAhi, N::AddressPlusDone};
inline constexpr ExtCommand kI2CGenRead{"I2CGenRead SetCmd", "I2CGenRead GetData Addr=0x%02X", {0x00, 0xEA, 0, 0, 0, 0, 0, 0}, F::SL, N::Done};
inline constexpr ExtCommand kI2CGenWrite{"I2CGenWrite", "I2CGenWrite SetData Addr=0x%02X", {0x00, 0xAA, 0, 0, 0, 0, 0, 0}, F::SL, N::Done};
inline constexpr ExtCommand kI2CRandomRead{"I2CRandomRead SetCmd", "I2CRandomRead GetData SlaveAddr=0x%02X", {0x00, 0xF1, 0, 0, 0, 0, 0, 0}, F::SL, N::Slave};
inline constexpr ExtCommand kI2CRandomWrite{"I2CRandomWrite", "I2CRandomWrite SetData SlaveAddr=0x%02X", {0x00, 0xB1, 0, 0, 0, 0, 0, 0}, F::SL, N::Slave};
inline constexpr ExtCommand kI2CSuperRead{"I2CSuperRead SetCmd", "I2CSuperRead GetData SlaveAddr=0x%02X", {0x00, 0xF2, 0x08, 0, 0, 0, 0, 0}, F::SL, N::SlavePlusDone};
inline constexpr ExtCommand kI2CSuperWrite{"I2CSuperWrite", "I2CSuperWrite SetData SlaveAddr=0x%02X", {0x00, 0xB2, 0x08, 0, 0, 0, 0, 0}, F::SL, N::SlavePlusDone};
inline constexpr ExtCommand kI2CLongRead{"I2CLongRead", "I2CLongRead GetData 0x%x", {0x00, 0xF0, 0, 0, 0, 0, 0, 0}, F::ALP, N::AddressPlusDone};
inline constexpr ExtCommand kI2CLongWrite{"I2CLongWrite", "I2CLongWrite SetData 0x%x", {0x00, 0xB0, 0, 0, 0, 0, 0, 0}, F::ALP, N::AddressPlusDone};
inline constexpr ExtCommand kOtpWrite{"OTPWrite SetCmd", "OTPWrite SetData 0x%X", {0x02, 0x97, 0, 0, 0, 0, 0, 0}, F::ALP, N::Done};
inline constexpr ExtCommand kOtpRead{"OTPRead SetCmd", "OTPRead GetData 0x%X", {0x02, 0xD7, 0, 0, 0, 0, 0, 0}, F::AL, N::Done};
inline constexpr ExtCommand kOtpBlankCheck{"OTPBlankCheck SetCmd", "OTPBlankCheck GetData 0x%X", {0x02, 0xD8, 0, 0, 0, 0, 0, 0}, F::AL, N::Done};
inline constexpr ExtCommand kOtpAllBlankCheck{"OTPAllBlankCheck SetCmd", "OTPAllBlankCheck GetData 0x%X", {0x02, 0xDF, 0, 0, 8, 0, 0, 0}, F::A8P, N::Done};
inline constexpr ExtCommand kOtpPrgmFailAddr{"OTPPrgmFailAddr SetCmd", "OTPPrgmFailAddr GetData 0x%X", {0x02, 0xDC, 0, 0, 0x13, 0, 0, 0}, F::None, N::Done};
inline constexpr ExtCommand kDevQualify{"DevQualify SetCmd", "DevQualify GetData", {0x00, 0xD0, 0, 0, 8, 0, 0, 0}, F::None, N::AddressPlusDone};
inline constexpr ExtCommand kOtpTestDec{"OTPTestDec SetCmd", "OTPTestDec GetData 0x%x", {0x02, 0xD9, 0, 0, 0, 0, 0, 0}, F::AL, N::Address16PlusDone};
inline constexpr ExtCommand kOtpWriteST{"OTPWriteST SetCmd", "OTPWriteST SetData 0x%x", {0x02, 0x9A, 0, 0, 0, 0, 0, 0}, F::ALP, N::Address16PlusDone};
inline constexpr CmdBlock kChangeSizePreset{0x00, 0x16, 0, 0, 0, 0, 0, 0};
// Ends a command the chip is still in after a failed phase.
inline constexpr CmdBlock kAbortBlock = {0xFF, 0, 0, 0, 0, 0, 0, 0};
}  // namespace ext_cmd

// ---- vendor-request form: one vendor control request per command piece ----

inline constexpr std::uint8_t kReqTypeVendorOut = 0x40;
inline constexpr std::uint8_t kReqTypeVendorIn = 0xC0;
inline constexpr std::uint32_t kVendorRequestTimeoutMs = 5000;

// A fixed request descriptor: requestType, request code, timeout.
struct VendorRequestDesc {
  std::uint8_t requestType;
  std::uint8_t request;
  std::uint32_t timeoutMs;
};

namespace vendor_cmd {
inline constexpr std::uint32_t kT = kVendorRequestTimeoutMs;
inline constexpr VendorRequestDesc kGetDevStatus{kReqTypeVendorIn, 0x07, kT};
inline constexpr VendorRequestDesc kResetToUpdateFW{kReqTypeVendorOut, 0x20, kT};
inline constexpr VendorRequestDesc kResetToUpdateFW2{kReqTypeVendorOut, 0x21, kT};
inline constexpr VendorRequestDesc kResetToRom{kReqTypeVendorOut, 0x22, kT};
inline constexpr VendorRequestDesc kReadIMem{kReqTypeVendorIn, 0x23, kT};
inline constexpr VendorRequestDesc kWriteMem{kReqTypeVendorOut, 0x24, kT};
inline constexpr VendorRequestDesc kReadMem{kReqTypeVendorIn, 0x25, kT};
inline constexpr VendorRequestDesc kReadCode{kReqTypeVendorIn, 0x26, kT};
inline constexpr VendorRequestDesc kReadPhy{kReqTypeVendorIn, 0x27, kT};
inline constexpr VendorRequestDesc kWritePhy{kReqTypeVendorOut, 0x28, kT};
inline constexpr VendorRequestDesc kEraseFlash{kReqTypeVendorOut, 0x29, kT};
inline constexpr VendorRequestDesc kWriteFlash{kReqTypeVendorOut, 0x2A, kT};
inline constexpr VendorRequestDesc kNorRead{kReqTypeVendorIn, 0x2B, kT};
inline constexpr VendorRequestDesc kNorWriteTag{kReqTypeVendorOut, 0x2C, kT};
inline constexpr VendorRequestDesc kSpiReadId{kReqTypeVendorIn, 0x2D, kT};
inline constexpr VendorRequestDesc kSpiRead{kReqTypeVendorIn, 0x2E, kT};
inline constexpr VendorRequestDesc kSpiWrite{kReqTypeVendorOut, 0x2F, kT};
inline constexpr VendorRequestDesc kSpiReadSr{kReqTypeVendorIn, 0x30, kT};
inline constexpr VendorRequestDesc kSpiWriteSr{kReqTypeVendorOut, 0x31, kT};
inline constexpr VendorRequestDesc kSpiEraseChip{kReqTypeVendorOut, 0x32, kT};
inline constexpr VendorRequestDesc kSpiEraseSector{kReqTypeVendorOut, 0x33, kT};
inline constexpr VendorRequestDesc kSpiWriteTag{kReqTypeVendorOut, 0x34, kT};
inline constexpr VendorRequestDesc kSpiEraseBlock{kReqTypeVendorOut, 0x35, kT};
inline constexpr VendorRequestDesc kSpiEraseBlockPoll{kReqTypeVendorIn, 0x36, kT};
inline constexpr VendorRequestDesc kEep8Read{kReqTypeVendorIn, 0x35, kT};
inline constexpr VendorRequestDesc kEep8Write{kReqTypeVendorOut, 0x36, kT};
inline constexpr VendorRequestDesc kEep16Read{kReqTypeVendorIn, 0x37, kT};
inline constexpr VendorRequestDesc kEep16Write{kReqTypeVendorOut, 0x38, kT};
inline constexpr VendorRequestDesc kEepNRead{kReqTypeVendorIn, 0x39, kT};
inline constexpr VendorRequestDesc kEepNWrite{kReqTypeVendorOut, 0x3A, kT};
inline constexpr VendorRequestDesc kI2CGenRead{kReqTypeVendorIn, 0x3D, kT};
inline constexpr VendorRequestDesc kI2CGenWrite{kReqTypeVendorOut, 0x3E, kT};
inline constexpr VendorRequestDesc kI2CRead{kReqTypeVendorIn, 0x50, kT};
inline constexpr VendorRequestDesc kI2CWrite{kReqTypeVendorOut, 0x51, kT};
inline constexpr VendorRequestDesc kI2CRandomWrite{kReqTypeVendorOut, 0x58, kT};
inline constexpr VendorRequestDesc kI2CRandomRead{kReqTypeVendorIn, 0x59, kT};
inline constexpr VendorRequestDesc kVendorCtl70Out{kReqTypeVendorOut, 0x70, kT};
inline constexpr VendorRequestDesc kVendorCtl70In{kReqTypeVendorIn, 0x70, kT};
// The one-byte query: the check-state query of a running chip, and the probe that tells a
// chip answering vendor requests at all.
inline constexpr VendorRequestDesc kReadByte06{kReqTypeVendorIn, 0x06, kT};
inline constexpr VendorRequestDesc kCommand10{kReqTypeVendorOut, 0x10, kT};
// The reset as a vendor request on a chip reached through its extension unit (wValue the
// mode, wIndex the reset type); used only on the raw path.
inline constexpr VendorRequestDesc kAltReset{kReqTypeVendorOut, 0x01, kT};
}  // namespace vendor_cmd

// ---- resets ----

// The reset types of the chip's reset commands. RestartByVendor is the host's own choice of
// path (vendor requests); on the wire it is a Restart.
enum class ResetType : std::uint8_t { UpdateFirmware = 7, UpdateFirmware2 = 8, Restart = 9, RestartByVendor = 10 };

// Reset modes the host treats specially. The chip's modes 0 and 1 are swapped on the raw
// extension-unit path (the block form counts them the other way round); in modes 2 and 5 the
// chip restarts without the host waiting for it to leave the bus, and the device found again
// on the same port is taken without reading its object name.
inline constexpr std::uint16_t kResetModeSpi = 0;
inline constexpr std::uint16_t kResetModeNor = 1;
inline constexpr std::uint16_t kResetModeQuick = 2;
inline constexpr std::uint16_t kResetModeQuickNoNormalReset = 5;
constexpr bool ResetModeSkipsDeparture(std::uint16_t mode) {
  return mode == kResetModeQuick || mode == kResetModeQuickNoNormalReset;
}

// The extension-unit block and the vendor request of a reset type (Restart for the vendor
// path's own type); nullptr for a type the form has no command for.
constexpr const ExtCommand* ExtResetCommand(ResetType t) {
  switch (t) {
    case ResetType::UpdateFirmware: return &ext_cmd::kResetToUpdateFW;
    case ResetType::UpdateFirmware2: return &ext_cmd::kResetToUpdateFW2;
    case ResetType::Restart:
    case ResetType::RestartByVendor: return &ext_cmd::kResetToRom;
  }
  return nullptr;
}
constexpr const VendorRequestDesc* VendorResetRequest(ResetType t) {
  switch (t) {
    case ResetType::UpdateFirmware: return &vendor_cmd::kResetToUpdateFW;
    case ResetType::UpdateFirmware2: return &vendor_cmd::kResetToUpdateFW2;
    case ResetType::Restart:
    case ResetType::RestartByVendor: return &vendor_cmd::kResetToRom;
  }
  return nullptr;
}

}  // namespace drover
