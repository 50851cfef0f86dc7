/*
 * Implements the vendor-request form of the vendor command interface. Each operation picks a row
 * of vendor_cmd (request type, request code, timeout) and sends it as one or more vendor control
 * requests through Send. Send turns a system error into a transport status and refuses a short
 * read unless the caller takes the count. RangeIn and RangeOut split a buffer, put the address of
 * each piece into wValue and wIndex, and report progress after each piece. Most memory, flash and
 * EEPROM operations are thin wrappers over these two.
 */
#include "transport/vendor_request.h"

#include <algorithm>
#include <vector>

#include "base/clock.h"

namespace drover {
namespace {

// wLength is a 16-bit field, so one request carries at most 0xFFFF data bytes.
constexpr std::uint32_t kMaxRequest = 0xFFFF;
// A waited block erase polls up to 20 times, sleeping 500 ms before each poll but the first, which
// is at most 9.5 s of sleep.
constexpr std::uint32_t kEraseBlockPolls = 20;
constexpr std::uint32_t kEraseBlockPollMs = 500;

using namespace vendor_cmd;  // the request rows

constexpr std::uint16_t Low16(std::uint32_t v) { return static_cast<std::uint16_t>(v); }
// wValue of the SPI forms: address bits 16..23 in the high byte.
constexpr std::uint16_t SpiValue(std::uint32_t address, std::uint8_t low) {
  // Example: address 0x123456 with low 0x03 gives wValue 0x1203, and Low16 gives wIndex 0x3456;
  // bits above 23 are not sent.
  return static_cast<std::uint16_t>((((address >> 16) & 0xFF) << 8) | low);
}

}  // namespace

std::uint32_t CVendorRequestV2::Send(const VendorRequestDesc& desc, std::uint16_t value, std::uint16_t index,
                                     std::span<std::uint8_t> buffer, std::uint32_t* transferred) {
  // Bit 7 of the row's request type gives the direction, as in USB bmRequestType: set means device
  // to host, and the buffer is filled.
  const bool in = (desc.requestType & 0x80) != 0;
  std::uint32_t got = 0;
  const std::uint32_t e =
      VendorRequest(m_record.ref, desc.requestType, desc.request, value, index, buffer, in, &got, desc.timeoutMs);
  // The count is stored even when the transfer failed, so a caller taking it learns how much moved
  // before the error.
  if (transferred) *transferred = got;
  // Example: error 1167 becomes 0x8007048F, the kVcmdDeviceGone value.
  if (e != 0) return VcmdFromSystemError(e);
  // Only a caller that takes the count may accept a short answer; elsewhere the missing
  // bytes would pass for data.
  if (in && !transferred && got != buffer.size()) return VcmdFromSystemError(kErrBadLength);
  return 0;
}

std::uint32_t CVendorRequestV2::RangeIn(const VendorRequestDesc& desc, std::uint32_t address,
                                        std::span<std::uint8_t> buffer, const ProgressCallback& progress,
                                        std::uint8_t low, bool pieces) {
  // Forms sent without pieces must fit one request: more than 0xFFFF bytes is refused before any
  // traffic.
  if (!pieces && buffer.size() > kMaxRequest) return kVcmdInvalidArg;
  const std::size_t piece = pieces ? kVendorPiece : kMaxRequest;
  // An empty buffer sends nothing and answers 0. Without pieces, a 300-byte read at 0x10000 is one
  // request with wIndex 0x0000.
  for (std::size_t at = 0; at < buffer.size();) {
    const std::size_t n = std::min(piece, buffer.size() - at);
    const std::uint32_t a = address + static_cast<std::uint32_t>(at);
    const std::uint32_t rc = Send(desc, VendorValue(a, static_cast<std::uint32_t>(n), low), Low16(a), buffer.subspan(at, n));
    if (rc) return rc;
    // Progress is reported only after a piece succeeds. A failure stops the loop, and the pieces
    // before it have already moved.
    if (progress) progress(static_cast<std::uint32_t>(n));
    at += n;
  }
  return 0;
}

std::uint32_t CVendorRequestV2::RangeOut(const VendorRequestDesc& desc, std::uint32_t address,
                                         std::span<const std::uint8_t> data, const ProgressCallback& progress,
                                         std::uint8_t low, bool pieces) {
  if (!pieces && data.size() > kMaxRequest) return kVcmdInvalidArg;
  const std::size_t piece = pieces ? kVendorPiece : kMaxRequest;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min(piece, data.size() - at);
    const std::uint32_t a = address + static_cast<std::uint32_t>(at);
    // Each piece is copied because Send takes a mutable span, which a const input span cannot
    // give.
    std::vector<std::uint8_t> copy(data.begin() + static_cast<std::ptrdiff_t>(at),
                                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
    const std::uint32_t rc = Send(desc, VendorValue(a, static_cast<std::uint32_t>(n), low), Low16(a), copy);
    if (rc) return rc;
    if (progress) progress(static_cast<std::uint32_t>(n));
    at += n;
  }
  return 0;
}

std::uint32_t CVendorRequestV2::GetDevStatus(std::uint32_t firstPage, std::span<std::uint8_t> buffer) {
  // Each page is one request with the page's low byte in wValue. Example: 20 bytes from page 3
  // reads pages 3, 4 and 5, and keeps 4 bytes of the last.
  std::uint32_t page = firstPage;
  for (std::size_t at = 0; at < buffer.size(); at += 8, ++page) {
    // A last partial page is read whole and cut.
    std::uint8_t raw[8] = {};
    if (const std::uint32_t rc = Send(kGetDevStatus, static_cast<std::uint16_t>(page & 0xFF), 0, raw)) return rc;
    std::copy_n(raw, std::min<std::size_t>(8, buffer.size() - at), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return 0;
}

std::uint32_t CVendorRequestV2::ResetToUpdateFW(std::uint16_t value) {
  // Only the low byte of the mode value is sent, in wValue, with no data phase.
  return Send(kResetToUpdateFW, value & 0xFF, 0, {});
}
std::uint32_t CVendorRequestV2::ResetToUpdateFW2(std::uint16_t value) {
  return Send(kResetToUpdateFW2, value & 0xFF, 0, {});
}
std::uint32_t CVendorRequestV2::ResetToRom() { return Send(kResetToRom, 0, 0, {}); }

std::uint32_t CVendorRequestV2::ReadIMem(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kReadIMem, address, buffer, progress);
}
std::uint32_t CVendorRequestV2::ReadMem(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kReadMem, address, buffer, progress);
}
std::uint32_t CVendorRequestV2::WriteMem(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  return RangeOut(kWriteMem, address, data, progress);
}
std::uint32_t CVendorRequestV2::ReadCode(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kReadCode, address, buffer, progress);
}
std::uint32_t CVendorRequestV2::ReadPhy(std::uint32_t address, std::span<std::uint8_t> buffer) {
  return RangeIn(kReadPhy, address, buffer, {}, 0, false);
}
std::uint32_t CVendorRequestV2::WritePhy(std::uint32_t address, std::span<const std::uint8_t> data) {
  return RangeOut(kWritePhy, address, data, {}, 0, false);
}
std::uint32_t CVendorRequestV2::EraseFlash() { return Send(kEraseFlash, 0, 0, {}); }
std::uint32_t CVendorRequestV2::NorFlash_Read(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kNorRead, address, buffer, progress);
}
std::uint32_t CVendorRequestV2::WriteFlash(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  return RangeOut(kWriteFlash, address, data, progress);
}
std::uint32_t CVendorRequestV2::NorFlash_WriteTag() { return Send(kNorWriteTag, 0, 0, {}); }

std::uint32_t CVendorRequestV2::SPI_SF_ReadID(std::span<std::uint8_t> id) {
  // The buffer must hold at least 8 bytes. Only the first 8 are filled, and an answer shorter than
  // 8 is an error.
  if (id.size() < 8) return kVcmdInvalidArg;
  return Send(kSpiReadId, 0, 0, id.first(8));
}

std::uint32_t CVendorRequestV2::SPI_SF_Read(std::uint32_t address, std::span<std::uint8_t> buffer, std::uint8_t param,
                                            const ProgressCallback& progress) {
  // Always split into kVendorPiece requests, with param as the low byte of wValue. The address
  // bits 16..23 are taken afresh for each piece, so a read crossing a 64 KiB boundary addresses
  // each piece correctly.
  for (std::size_t at = 0; at < buffer.size();) {
    const std::size_t n = std::min<std::size_t>(kVendorPiece, buffer.size() - at);
    const std::uint32_t a = address + static_cast<std::uint32_t>(at);
    if (const std::uint32_t rc = Send(kSpiRead, SpiValue(a, param), Low16(a), buffer.subspan(at, n))) return rc;
    if (progress) progress(static_cast<std::uint32_t>(n));
    at += n;
  }
  return 0;
}

std::uint32_t CVendorRequestV2::SPI_SF_Write(std::uint32_t address, std::span<const std::uint8_t> data,
                                             const ProgressCallback& progress) {
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(kVendorPiece, data.size() - at);
    const std::uint32_t a = address + static_cast<std::uint32_t>(at);
    std::vector<std::uint8_t> copy(data.begin() + static_cast<std::ptrdiff_t>(at),
                                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Writes carry 0 as the low byte of wValue.
    if (const std::uint32_t rc = Send(kSpiWrite, SpiValue(a, 0), Low16(a), copy)) return rc;
    if (progress) progress(static_cast<std::uint32_t>(n));
    at += n;
  }
  return 0;
}

std::uint32_t CVendorRequestV2::SPI_SF_ReadSr(std::uint8_t& value) {
  std::uint8_t b = 0;
  // value is written only on success, so a failed read leaves the caller's byte as it was.
  const std::uint32_t rc = Send(kSpiReadSr, 0, 0, std::span<std::uint8_t>(&b, 1));
  if (rc == 0) value = b;
  return rc;
}
std::uint32_t CVendorRequestV2::SPI_SF_WriteSr(std::uint8_t value) {
  return Send(kSpiWriteSr, 0, 0, std::span<std::uint8_t>(&value, 1));
}
std::uint32_t CVendorRequestV2::SPI_SF_EraseChip(std::uint32_t timeoutMs) {
  // A row built from kSpiEraseChip's type and code with the caller's timeout in place of the row's
  // own.
  return Send({kSpiEraseChip.requestType, kSpiEraseChip.request, timeoutMs}, 0, 0, {});
}

std::uint32_t CVendorRequestV2::SPI_SF_EraseSector(std::uint32_t address, std::uint32_t sectorSize) {
  // Zero is refused before the modulo, which would otherwise divide by zero. Example with size
  // 0x1000: 0x3000 passes, while 0x3800 answers 0x80070057 and sends nothing.
  if (sectorSize == 0 || address % sectorSize != 0) return kVcmdInvalidArg;
  return Send(kSpiEraseSector, VendorValue(address, 0), Low16(address), {});
}

std::uint32_t CVendorRequestV2::SPI_SF_EraseBlock(std::uint32_t address, std::uint32_t blockSize, bool wait) {
  if (blockSize == 0 || address % blockSize != 0) return kVcmdInvalidArg;
  if (const std::uint32_t rc = Send(kSpiEraseBlock, VendorValue(address, 0), Low16(address), {})) return rc;
  if (!wait) return 0;
  for (std::uint32_t poll = 0; poll < kEraseBlockPolls; ++poll) {
    if (poll != 0) Clock().Sleep(kEraseBlockPollMs);
    std::uint8_t done = 0;
    // The first poll goes out at once. A non-zero byte ends the wait, and a poll that fails
    // answers its error at once.
    if (const std::uint32_t rc = Send(kSpiEraseBlockPoll, 0, 0, std::span<std::uint8_t>(&done, 1))) return rc;
    if (done != 0) return 0;
  }
  return 0;
}

std::uint32_t CVendorRequestV2::SPI_SF_WriteTag() { return Send(kSpiWriteTag, 0, 0, {}); }

std::uint32_t CVendorRequestV2::EepErase(const VendorRequestDesc& write, std::uint32_t size, std::uint8_t low) {
  // Erase is a range write of size bytes of 0xFF from address 0, split like any write. Size 0
  // sends nothing, and low passes through to each request.
  const std::vector<std::uint8_t> ones(size, 0xFF);
  return RangeOut(write, 0, ones, {}, low);
}
std::uint32_t CVendorRequestV2::EepWriteTag(const VendorRequestDesc& write, std::uint8_t low) {
  const std::uint8_t tag = 0xA5;
  return RangeOut(write, 1, std::span<const std::uint8_t>(&tag, 1), {}, low);
}

std::uint32_t CVendorRequestV2::I2C_EEP8_Erase(std::uint32_t size) { return EepErase(kEep8Write, size); }
std::uint32_t CVendorRequestV2::I2C_EEP8_Read(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kEep8Read, address, buffer, progress);
}
std::uint32_t CVendorRequestV2::I2C_EEP8_Write(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  return RangeOut(kEep8Write, address, data, progress);
}
std::uint32_t CVendorRequestV2::I2C_EEP8_WriteTag() { return EepWriteTag(kEep8Write); }

std::uint32_t CVendorRequestV2::I2C_EEP16_Erase(std::uint32_t size) { return EepErase(kEep16Write, size); }
std::uint32_t CVendorRequestV2::I2C_EEP16_Read(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kEep16Read, address, buffer, progress);
}
std::uint32_t CVendorRequestV2::I2C_EEP16_Write(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  return RangeOut(kEep16Write, address, data, progress);
}
std::uint32_t CVendorRequestV2::I2C_EEP16_WriteTag() { return EepWriteTag(kEep16Write); }

// The N-byte-address EEPROM: erase and tag use an address width of 3.
constexpr std::uint8_t kEepNDefaultWidth = 3;
// Erase and tag of the N-byte form pass width 3 as the low byte of wValue, while Write passes the
// caller's width.
std::uint32_t CVendorRequestV2::I2C_EEPN_Erase(std::uint32_t size) { return EepErase(kEepNWrite, size, kEepNDefaultWidth); }
std::uint32_t CVendorRequestV2::I2C_EEPN_Read(std::uint32_t address, std::span<std::uint8_t> buffer, std::uint8_t,
                                              const ProgressCallback& progress) {
  return RangeIn(kEepNRead, address, buffer, progress);
}
std::uint32_t CVendorRequestV2::I2C_EEPN_Write(std::uint32_t address, std::span<const std::uint8_t> data,
                                               std::uint8_t addressWidth, const ProgressCallback& progress) {
  return RangeOut(kEepNWrite, address, data, progress, addressWidth);
}
std::uint32_t CVendorRequestV2::I2C_EEPN_WriteTag() { return EepWriteTag(kEepNWrite, kEepNDefaultWidth); }

std::uint32_t CVendorRequestV2::I2CRead(std::uint8_t mode, std::uint32_t address, std::uint16_t& value) {
  std::uint8_t b[2] = {0, 0};
  // Address bits 16..19 go into the high byte of wValue and bits 0..15 into wIndex. Example:
  // 0x51234 gives wValue 0x0500 and wIndex 0x1234.
  const auto v = static_cast<std::uint16_t>(((address >> 16) & 0xF) << 8);
  const std::uint32_t rc = Send(kI2CRead, v, Low16(address), std::span<std::uint8_t>(b, 2));
  // Mode 1 keeps only the first byte; other modes read little-endian, so bytes 0x34, 0x12 give
  // 0x1234. value is untouched on failure.
  if (rc == 0) value = mode == 1 ? b[0] : static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return rc;
}

std::uint32_t CVendorRequestV2::I2CWrite(std::uint8_t mode, std::uint32_t address, std::uint16_t value) {
  // Two data bytes always go out. In mode 1 the second is 0, so 0x1234 sends 0x34, 0x00.
  std::uint8_t b[2] = {static_cast<std::uint8_t>(value),
                       mode == 1 ? std::uint8_t{0} : static_cast<std::uint8_t>(value >> 8)};
  const auto v = static_cast<std::uint16_t>(((address >> 16) & 0xF) << 8);
  return Send(kI2CWrite, v, Low16(address), std::span<std::uint8_t>(b, 2));
}

std::uint32_t CVendorRequestV2::I2CGenRead(std::uint8_t slave, std::span<std::uint8_t> buffer) {
  // The slave number takes the place of the memory address, and the transfer goes out as one
  // request of at most 0xFFFF bytes.
  return RangeIn(kI2CGenRead, slave, buffer, {}, 0, false);
}
std::uint32_t CVendorRequestV2::I2CGenWrite(std::uint8_t slave, std::span<const std::uint8_t> data) {
  return RangeOut(kI2CGenWrite, slave, data, {}, 0, false);
}
std::uint32_t CVendorRequestV2::I2CRandomRead(std::uint8_t slave, std::span<std::uint8_t> buffer) {
  return RangeIn(kI2CRandomRead, slave, buffer, {}, 0, false);
}
std::uint32_t CVendorRequestV2::I2CRandomWrite(std::uint8_t slave, std::span<const std::uint8_t> data) {
  return RangeOut(kI2CRandomWrite, slave, data, {}, 0, false);
}

// wValue is fixed at 5, with no data phase.
std::uint32_t CVendorRequestV2::VendorCtl70Out(std::uint32_t) { return Send(kVendorCtl70Out, 5, 0, {}); }

std::uint32_t CVendorRequestV2::VendorCtl70In(std::uint8_t value, std::span<std::uint8_t> buffer, std::uint32_t& count) {
  // count must fit both the buffer and one request. Passing &got lets a short answer succeed, and
  // count then holds the bytes received, even after a failure.
  if (count > buffer.size() || count > kMaxRequest) return kVcmdInvalidArg;
  std::uint32_t got = 0;
  const std::uint32_t rc = Send(kVendorCtl70In, value, 0, buffer.first(count), &got);
  count = got;
  return rc;
}

std::uint32_t CVendorRequestV2::ReadByte06(std::uint8_t& value) {
  std::uint8_t b = 0;
  // Same shape as SPI_SF_ReadSr: one byte in, copied to value only on success.
  const std::uint32_t rc = Send(kReadByte06, 0, 0, std::span<std::uint8_t>(&b, 1));
  if (rc == 0) value = b;
  return rc;
}

// The argument travels in wValue, with no data phase.
std::uint32_t CVendorRequestV2::Command10(std::uint8_t argument) { return Send(kCommand10, argument, 0, {}); }

}  // namespace drover
