/*
 * Runs a vendor command protocol over a device's extension unit: each command is a block sent with
 * SetCmd, followed for most by a data phase moved in chunks of m_dwDataCtrlSize. CExtUnitBase
 * builds each operation from a command row (which fields the block carries, its diagnostic texts)
 * and routes it through SendCommand, InPhase/OutPhase or ChunkIn/ChunkOut, while CExtUnit supplies
 * those primitives as class requests on the bound DeviceRecord. Public operations take m_lock
 * first; SendCommand, InPhase, OutPhase, ChunkIn and ChunkOut do not take it themselves. Failures
 * go to ReportError where they occur, and m_scratch is shared by chunk transfers and status reads.
 */
#include "transport/ext_unit.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "base/debug_channel.h"
#include "base/strfmt.h"

namespace drover {
namespace {

using Fields = CmdFields;
using Number = CmdNumber;
using Command = ExtCommand;
using namespace ext_cmd;  // the command rows

// Range transfers longer than kMaxSingle, the largest 16-bit length, are split into kRangePiece
// pieces; kLongPiece is the piece size of the long I2C forms.
constexpr std::uint32_t kRangePiece = 0x8000;
constexpr std::uint32_t kMaxSingle = 0xFFFF;
constexpr std::uint32_t kLongPiece = 64;


// Formats a diagnostic with its one number conversion ("%X", "%x" or "%02X"), or the text
// alone when it has none. The texts are fixed tables, never outside input.
std::string WithNumber(const char* text, std::uint32_t number) {
  // Only the first '%' is formatted and the rest is appended as it stands; a '%' followed by
  // neither "02X" nor "x" is treated as "%X" and consumes two characters, e.g. "at %X" with 0x1F
  // gives "at 1F".
  const char* pct = std::strchr(text, '%');
  if (!pct) return text;
  std::string out(text, pct);
  const char* rest;
  if (std::strncmp(pct, "%02X", 4) == 0) {
    out += StrFormat("%02X", number);
    rest = pct + 4;
  } else if (std::strncmp(pct, "%x", 2) == 0) {
    out += StrFormat("%x", number);
    rest = pct + 2;
  } else {
    out += StrFormat("%X", number);
    rest = pct + 2;
  }
  return out + rest;
}

bool IsFailure(std::uint32_t rc) { return rc != 0; }

// A data phase of `total` bytes in chunks of n: whole(at) moves each whole chunk, last(at,
// rest) the shorter rest. On a failure done holds the bytes moved before the failing chunk.
template <class Whole, class Last>
std::uint32_t MoveInChunks(std::uint32_t total, std::uint32_t n, std::uint32_t& done, const ProgressCallback& progress,
                           Whole whole, Last last) {
  done = 0;
  std::uint32_t at = 0;
  // With total 1000 and n 256: whole(0), whole(256), whole(512), then last(768, 232); progress
  // hears 256 three times, then 232. A failure in whole(512) leaves done at 512, and a total of 0
  // moves nothing and succeeds.
  for (; at + n <= total; at += n) {
    if (const std::uint32_t rc = whole(at)) {
      done = at;
      return rc;
    }
    if (progress) progress(n);
  }
  const std::uint32_t rest = total - at;
  if (rest != 0) {
    if (const std::uint32_t rc = last(at, rest)) {
      done = at;
      return rc;
    }
    if (progress) progress(rest);
  }
  done = total;
  return 0;
}

}  // namespace

// The unit ID is sent with every class request CExtUnit makes.
CExtUnitBase::CExtUnitBase(std::uint8_t unitId) : m_lock(kVendorCmdLockName), m_byUnitId(unitId) {}

CExtUnitBase::~CExtUnitBase() = default;

std::string CExtUnitBase::DataText(const Command& c, std::uint32_t address, std::uint16_t param,
                                   std::uint32_t done) const {
  // The slave is the low byte of param, and done is the bytes moved before the failure:
  // AddressPlusDone with address 0x1000 and done 0x40 shows 1040, Address16PlusDone with 0x12345
  // and 0x40 shows 2385.
  std::uint32_t n = 0;
  switch (c.number) {
    case Number::AddressPlusDone: n = address + done; break;
    case Number::Done: n = done; break;
    case Number::Slave: n = param & 0xFF; break;
    case Number::SlavePlusDone: n = (param & 0xFF) + done; break;
    case Number::Address16PlusDone: n = (address & 0xFFFF) + done; break;
  }
  return WithNumber(c.dataText, n);
}

void CExtUnitBase::ReportError(const std::string& operationName, std::uint32_t errorCode) {
  // Stays 0xFF unless the device's status can be read below.
  m_byLastStatus = 0xFF;
  std::string text;
  if (errorCode == kVcmdDeviceGone) {
    // The device has left the bus: nothing more is sent to it.
    text = operationName + "Device not connected";
  } else {
    // Status shares m_scratch with chunk transfers, so this overwrites what a chunk left there;
    // the first byte is the device's status code.
    std::span<std::uint8_t> status(m_scratch.data(), 8);
    std::fill(status.begin(), status.end(), 0);
    // GetStatus and the abort go straight to the primitives rather than through SendCommand, so
    // their own failures do not call ReportError again.
    const std::uint32_t rc = GetStatus(status);
    if (rc == 0) {
      text = operationName + StrFormat(" error %x, %s", errorCode, VcmdStatusText(status[0]));
      m_byLastStatus = status[0];
    } else {
      text = operationName + StrFormat(" error %x, and fail to get err_code %x", errorCode, rc);
    }
    // The command has failed whatever the abort answers.
    static_cast<void>(SetCmd(kAbortBlock));
  }
  // The stored diagnostic lacks the newline that is added only for debug output.
  m_strLastDiagnostic = text;
  OutputDebugString(text.empty() || text.back() != '\n' ? text + "\n" : text);
}

std::uint32_t CExtUnitBase::SendCommand(const Command& c, std::uint32_t address, std::uint32_t length,
                                        std::uint16_t param) {
  // Address and length are cut to 16 bits; only ALAhi also carries the address's upper half, in
  // the param slot, so 0x12345 goes as 0x2345 and 0x0001. SL puts the slave byte in the address
  // slot, and A8P sends a fixed 8 as length with the real length as param.
  const auto a = static_cast<std::uint16_t>(address);
  const auto l = static_cast<std::uint16_t>(length);
  std::uint32_t rc = 0;
  switch (c.fields) {
    case Fields::None: rc = SetCmd(c.preset); break;
    case Fields::A: rc = SetCmd(c.preset, a); break;
    case Fields::AL: rc = SetCmd(c.preset, a, l); break;
    case Fields::ALAhi: rc = SetCmd(c.preset, a, l, static_cast<std::uint16_t>(address >> 16)); break;
    case Fields::ALP: rc = SetCmd(c.preset, a, l, param); break;
    case Fields::SL: rc = SetCmd(c.preset, static_cast<std::uint16_t>(param & 0xFF), l); break;
    case Fields::A8P: rc = SetCmd(c.preset, a, 8, l); break;
  }
  // SendCommand reports its own failure, so callers return its code without reporting again.
  if (IsFailure(rc)) ReportError(c.setCmdText, rc);
  return rc;
}

std::uint32_t CExtUnitBase::InPhase(const Command& c, std::uint32_t address, std::uint16_t param,
                                    std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  // The buffer size becomes the command's 16-bit length, so callers keep buffers at or below
  // kMaxSingle.
  if (const std::uint32_t rc = SendCommand(c, address, static_cast<std::uint32_t>(buffer.size()), param)) return rc;
  std::uint32_t done = 0;
  const std::uint32_t rc = progress ? GetData(buffer, done, progress) : GetData(buffer, done);
  // The number shown comes from DataText with the bytes received before the failing chunk.
  if (IsFailure(rc)) ReportError(DataText(c, address, param, done), rc);
  return rc;
}

std::uint32_t CExtUnitBase::OutPhase(const Command& c, std::uint32_t address, std::uint16_t param,
                                     std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  if (const std::uint32_t rc = SendCommand(c, address, static_cast<std::uint32_t>(data.size()), param)) return rc;
  std::uint32_t done = 0;
  const std::uint32_t rc = progress ? SetData(data, done, progress) : SetData(data, done);
  if (IsFailure(rc)) ReportError(DataText(c, address, param, done), rc);
  return rc;
}

std::uint32_t CExtUnitBase::RangeIn(const Command& c, std::uint32_t address, std::span<std::uint8_t> buffer,
                                    const ProgressCallback& progress) {
  // A lock that cannot be taken fails with kVcmdLockFailed before anything is sent.
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  std::size_t at = 0;
  // The last piece always ends up between 1 and 0xFFFF bytes: 0x18000 bytes go as 0x8000 at 0,
  // 0x8000 at 0x8000 and a final 0x8000 at 0x10000, and exactly 0x10000 bytes go as two 0x8000
  // pieces. Each recursive piece is short enough to reach InPhase directly.
  while (buffer.size() - at > kMaxSingle) {
    // Each piece is a command of its own, taking the (re-entrant) lock again.
    const std::uint32_t rc = RangeIn(c, address + static_cast<std::uint32_t>(at), buffer.subspan(at, kRangePiece), progress);
    if (rc) return rc;
    at += kRangePiece;
  }
  // An empty buffer sends no command; piece addresses advance by bytes and range commands always
  // carry param 0.
  if (at == buffer.size()) return 0;
  return InPhase(c, address + static_cast<std::uint32_t>(at), 0, buffer.subspan(at), progress);
}

std::uint32_t CExtUnitBase::RangeOut(const Command& c, std::uint32_t address, std::span<const std::uint8_t> data,
                                     const ProgressCallback& progress) {
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  std::size_t at = 0;
  // Split exactly as in RangeIn.
  while (data.size() - at > kMaxSingle) {
    const std::uint32_t rc = RangeOut(c, address + static_cast<std::uint32_t>(at), data.subspan(at, kRangePiece), progress);
    if (rc) return rc;
    at += kRangePiece;
  }
  if (at == data.size()) return 0;
  return OutPhase(c, address + static_cast<std::uint32_t>(at), 0, data.subspan(at), progress);
}

std::uint32_t CExtUnitBase::SingleIn(const Command& c, std::uint32_t address, std::uint16_t param,
                                     std::span<std::uint8_t> buffer) {
  // One command carries a 16-bit length; a longer buffer would silently be cut.
  if (buffer.size() > kMaxSingle) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  // The size check comes before the lock; an empty buffer takes the lock but sends nothing.
  if (buffer.empty()) return 0;
  return InPhase(c, address, param, buffer, {});
}

std::uint32_t CExtUnitBase::SingleOut(const Command& c, std::uint32_t address, std::uint16_t param,
                                      std::span<const std::uint8_t> data) {
  if (data.size() > kMaxSingle) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  if (data.empty()) return 0;
  return OutPhase(c, address, param, data, {});
}

std::uint32_t CExtUnitBase::ChunkIn(const Command& c, std::uint32_t address, std::uint32_t length,
                                    std::uint16_t param, std::span<std::uint8_t> out, std::uint32_t number) {
  // One chunk is all this command's data phase carries: a device that agreed to a chunk
  // smaller than the answer would leave the rest of the caller's buffer as if it were data.
  if (out.size() > m_dwDataCtrlSize) return kVcmdInvalidArg;
  // length is the command's own field and may differ from out.size(), as GetDevStatus sends 8 for
  // a shorter last page.
  if (const std::uint32_t rc = SendCommand(c, address, length, param)) return rc;
  // The whole chunk is read into zeroed scratch and only out.size() bytes are copied, so the
  // caller's buffer never gets more than it holds.
  std::fill(m_scratch.begin(), m_scratch.end(), 0);
  const std::uint32_t rc = GetDataChunk(std::span<std::uint8_t>(m_scratch.data(), m_dwDataCtrlSize));
  if (IsFailure(rc)) {
    // Chunk diagnostics show the caller's number, an address or slave, not a byte count.
    ReportError(WithNumber(c.dataText, number), rc);
    return rc;
  }
  std::copy_n(m_scratch.begin(), out.size(), out.begin());
  return 0;
}

std::uint32_t CExtUnitBase::ChunkOut(const Command& c, std::uint32_t address, std::uint32_t length,
                                     std::uint16_t param, std::span<const std::uint8_t> data, std::uint32_t number) {
  if (data.size() > m_dwDataCtrlSize) return kVcmdInvalidArg;  // would be cut short
  if (const std::uint32_t rc = SendCommand(c, address, length, param)) return rc;
  std::fill(m_scratch.begin(), m_scratch.end(), 0);
  // The data is padded with zeros to a full chunk.
  std::copy_n(data.begin(), data.size(), m_scratch.begin());
  const std::uint32_t rc = SetDataChunk(std::span<const std::uint8_t>(m_scratch.data(), m_dwDataCtrlSize));
  if (IsFailure(rc)) ReportError(WithNumber(c.dataText, number), rc);
  return rc;
}

std::uint32_t CExtUnitBase::NoData(const Command& c, std::uint32_t address, std::uint32_t length,
                                   std::uint16_t param) {
  // Wrappers that pass a value hand it in as the address field.
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  return SendCommand(c, address, length, param);
}

std::uint32_t CExtUnitBase::EepErase(const Command& c, std::uint32_t size) {
  // All size bytes are built in memory at once; a size of 0 sends nothing.
  std::vector<std::uint8_t> ones(size, 0xFF);
  // The erase is a write of 0xFF bytes from address 0, split like every range write; the
  // high address half goes with each piece so that an erase past 64 KiB reaches the end.
  return RangeOut(c, 0, ones, {});
}

// ---- the common operations ----

std::uint32_t CExtUnitBase::GetDevStatus(std::uint32_t firstPage, std::span<std::uint8_t> buffer) {
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  // Page numbers go in the address field with a command length of 8; a 20-byte buffer from page 2
  // reads pages 2, 3 and 4 and keeps 8, 8 and 4 bytes.
  for (std::size_t at = 0, page = firstPage; at < buffer.size(); at += 8, ++page) {
    const std::size_t n = std::min<std::size_t>(8, buffer.size() - at);
    const std::uint32_t rc = ChunkIn(kGetDevStatus, static_cast<std::uint32_t>(page), 8, 0, buffer.subspan(at, n), 0);
    if (rc) return rc;
  }
  return 0;
}

std::uint32_t CExtUnitBase::ResetToUpdateFW(std::uint16_t value) { return NoData(kResetToUpdateFW, value); }
std::uint32_t CExtUnitBase::ResetToUpdateFW2(std::uint16_t value) { return NoData(kResetToUpdateFW2, value); }
std::uint32_t CExtUnitBase::ResetToRom() { return NoData(kResetToRom); }

std::uint32_t CExtUnitBase::ReadIMem(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kReadIMem, address, buffer, progress);
}
std::uint32_t CExtUnitBase::ReadMem(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kReadMem, address, buffer, progress);
}
std::uint32_t CExtUnitBase::WriteMem(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  return RangeOut(kWriteMem, address, data, progress);
}
std::uint32_t CExtUnitBase::ReadCode(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kReadCode, address, buffer, progress);
}

std::uint32_t CExtUnitBase::ReadPhy(std::uint32_t address, std::span<std::uint8_t> buffer) {
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  // One command per byte, whose address also labels any diagnostic; a failure stops the loop with
  // earlier bytes already in buffer.
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const auto a = address + static_cast<std::uint32_t>(i);
    if (const std::uint32_t rc = ChunkIn(kReadPhy, a, 1, 0, buffer.subspan(i, 1), a)) return rc;
  }
  return 0;
}

std::uint32_t CExtUnitBase::WritePhy(std::uint32_t address, std::span<const std::uint8_t> data) {
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  // As in ReadPhy; bytes before a failure have already reached the device.
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto a = address + static_cast<std::uint32_t>(i);
    if (const std::uint32_t rc = ChunkOut(kWritePhy, a, 1, 0, data.subspan(i, 1), a)) return rc;
  }
  return 0;
}

std::uint32_t CExtUnitBase::EraseFlash() { return NoData(kEraseFlash); }
std::uint32_t CExtUnitBase::NorFlash_Read(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kNorRead, address, buffer, progress);
}
std::uint32_t CExtUnitBase::WriteFlash(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  return RangeOut(kWriteFlash, address, data, progress);
}
std::uint32_t CExtUnitBase::NorFlash_WriteTag() { return NoData(kNorWriteTag); }

std::uint32_t CExtUnitBase::SPI_SF_ReadID(std::span<std::uint8_t> id) {
  // Exactly 8 ID bytes go to the front of id; a shorter span is refused before the lock.
  if (id.size() < 8) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  return ChunkIn(kSpiReadId, 0, 0, 0, id.first(8), 0);
}

// The byte argument is not used; this is a plain range read.
std::uint32_t CExtUnitBase::SPI_SF_Read(std::uint32_t address, std::span<std::uint8_t> buffer, std::uint8_t,
                                        const ProgressCallback& progress) {
  return RangeIn(kSpiRead, address, buffer, progress);
}
std::uint32_t CExtUnitBase::SPI_SF_Write(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  return RangeOut(kSpiWrite, address, data, progress);
}

std::uint32_t CExtUnitBase::SPI_SF_ReadSr(std::uint8_t& value) {
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  std::uint8_t b = 0;
  const std::uint32_t rc = ChunkIn(kSpiReadSr, 0, 0, 0, std::span<std::uint8_t>(&b, 1), 0);
  // value is left unchanged when the read fails.
  if (rc == 0) value = b;
  return rc;
}

std::uint32_t CExtUnitBase::SPI_SF_WriteSr(std::uint8_t value) {
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  return ChunkOut(kSpiWriteSr, 0, 0, 0, std::span<const std::uint8_t>(&value, 1), 0);
}

// The argument is not used.
std::uint32_t CExtUnitBase::SPI_SF_EraseChip(std::uint32_t) { return NoData(kSpiEraseChip); }

std::uint32_t CExtUnitBase::SPI_SF_EraseSector(std::uint32_t address, std::uint32_t sectorSize) {
  // A zero size is refused and the address must be a whole multiple of it: 0x2000 with 0x1000
  // passes, 0x2800 does not. The command goes with length 0.
  if (sectorSize == 0 || address % sectorSize != 0) return kVcmdInvalidArg;
  return NoData(kSpiEraseSector, address, 0);
}

std::uint32_t CExtUnitBase::SPI_SF_WriteTag() { return NoData(kSpiWriteTag); }

std::uint32_t CExtUnitBase::I2C_EEP8_Erase(std::uint32_t size) { return EepErase(kEep8Write, size); }
std::uint32_t CExtUnitBase::I2C_EEP8_Read(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kEep8Read, address, buffer, progress);
}
std::uint32_t CExtUnitBase::I2C_EEP8_Write(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  return RangeOut(kEep8Write, address, data, progress);
}
std::uint32_t CExtUnitBase::I2C_EEP8_WriteTag() {
  // One byte at EEPROM address 1, written as a range write.
  const std::uint8_t tag = 0xA5;
  return I2C_EEP8_Write(1, std::span<const std::uint8_t>(&tag, 1));
}
std::uint32_t CExtUnitBase::I2C_EEP16_Erase(std::uint32_t size) { return EepErase(kEep16Write, size); }
std::uint32_t CExtUnitBase::I2C_EEP16_Read(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress) {
  return RangeIn(kEep16Read, address, buffer, progress);
}
std::uint32_t CExtUnitBase::I2C_EEP16_Write(std::uint32_t address, std::span<const std::uint8_t> data, const ProgressCallback& progress) {
  return RangeOut(kEep16Write, address, data, progress);
}
std::uint32_t CExtUnitBase::I2C_EEP16_WriteTag() {
  const std::uint8_t tag = 0xA5;
  return I2C_EEP16_Write(1, std::span<const std::uint8_t>(&tag, 1));
}

std::uint32_t CExtUnitBase::I2CReadSlave(std::uint8_t slave, std::span<std::uint8_t> buffer) {
  // The slave forms carry one chunk at most.
  if (buffer.size() > m_dwDataCtrlSize) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  // The slave goes both in the param field and as the diagnostic number; the command length is the
  // buffer size.
  return ChunkIn(kI2CReadSlave, 0, static_cast<std::uint32_t>(buffer.size()), slave, buffer, slave);
}

std::uint32_t CExtUnitBase::I2CRead(std::uint8_t mode, std::uint32_t address, std::uint16_t& value) {
  std::uint8_t b[2] = {0, 0};
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  // Two bytes are always read; mode 1 keeps the first byte only, other modes the little-endian
  // pair, e.g. {0x34, 0x12} gives 0x1234. value is unchanged on failure.
  const std::uint32_t rc = InPhase(kI2CRead, address, 0, std::span<std::uint8_t>(b, 2), {});
  if (rc == 0) value = mode == 1 ? b[0] : static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return rc;
}

std::uint32_t CExtUnitBase::I2CWriteSlave(std::uint8_t slave, std::span<const std::uint8_t> data) {
  if (data.size() > m_dwDataCtrlSize) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  return ChunkOut(kI2CWriteSlave, 0, static_cast<std::uint32_t>(data.size()), slave, data, slave);
}

std::uint32_t CExtUnitBase::I2CWrite(std::uint8_t mode, std::uint32_t address, std::uint16_t value) {
  // Two bytes go out in every mode; mode 1 sends a zero second byte, other modes the value
  // little-endian.
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(value),
                             mode == 1 ? std::uint8_t{0} : static_cast<std::uint8_t>(value >> 8)};
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  return OutPhase(kI2CWrite, address, 0, std::span<const std::uint8_t>(b, 2), {});
}

std::uint32_t CExtUnitBase::I2CGenRead(std::uint8_t slave, std::span<std::uint8_t> buffer) {
  // One command with the slave in param, limited to kMaxSingle bytes by SingleIn.
  return SingleIn(kI2CGenRead, 0, slave, buffer);
}
std::uint32_t CExtUnitBase::I2CGenWrite(std::uint8_t slave, std::span<const std::uint8_t> data) {
  return SingleOut(kI2CGenWrite, 0, slave, data);
}

std::uint32_t CExtUnitBase::I2CRandomRead(std::uint8_t slave, std::span<std::uint8_t> buffer) {
  if (buffer.size() > m_dwDataCtrlSize) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  return ChunkIn(kI2CRandomRead, 0, static_cast<std::uint32_t>(buffer.size()), slave, buffer, slave);
}

std::uint32_t CExtUnitBase::I2CRandomWrite(std::uint8_t slave, std::span<const std::uint8_t> data) {
  if (data.size() > m_dwDataCtrlSize) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  return ChunkOut(kI2CRandomWrite, 0, static_cast<std::uint32_t>(data.size()), slave, data, slave);
}

std::uint32_t CExtUnitBase::I2CSuperRead(std::uint8_t slave, std::span<std::uint8_t> buffer) {
  return SingleIn(kI2CSuperRead, 0, slave, buffer);
}
std::uint32_t CExtUnitBase::I2CSuperWrite(std::uint8_t slave, std::span<const std::uint8_t> data) {
  return SingleOut(kI2CSuperWrite, 0, slave, data);
}

std::uint32_t CExtUnitBase::I2CLongRead(std::uint8_t slave, std::uint16_t address, std::span<std::uint8_t> buffer) {
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  std::uint32_t a = address;
  // The address advances by each piece: 150 bytes at 0x10 read 64 at 0x10, 64 at 0x50 and 22 at
  // 0x90; a failure returns with earlier pieces already copied.
  for (std::size_t at = 0; at < buffer.size();) {
    const std::size_t n = std::min<std::size_t>(kLongPiece, buffer.size() - at);
    // Each piece lands in an intermediate buffer and reaches the caller only once read whole.
    std::array<std::uint8_t, kLongPiece> piece{};
    const std::uint32_t rc = InPhase(kI2CLongRead, a, slave, std::span<std::uint8_t>(piece.data(), n), {});
    if (rc) return rc;
    std::copy_n(piece.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
    a += static_cast<std::uint32_t>(n);
  }
  return 0;
}

// The third argument is not used.
std::uint32_t CExtUnitBase::I2CLongWrite(std::uint8_t slave, std::uint16_t address, std::uint16_t,
                                         std::span<const std::uint8_t> data) {
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  std::uint32_t a = address;
  std::size_t at = 0;
  // Full pieces go out while more than 64 bytes remain, so the final command carries 1 to 64
  // bytes.
  while (data.size() - at > kLongPiece) {
    const std::uint32_t rc = OutPhase(kI2CLongWrite, a, slave, data.subspan(at, kLongPiece), {});
    if (rc) return rc;
    at += kLongPiece;
    a += kLongPiece;
  }
  if (at == data.size()) return 0;
  const std::size_t rest = data.size() - at;
  // The final command carries the address masked to 15 bits when pieces went before it or
  // it is shorter than a full piece; a single full piece keeps its address.
  const std::uint32_t field = (at > 0 || rest < kLongPiece) ? (a & 0x7FFF) : a;
  // 100 bytes at 0x8010 send 64 at 0x8010, then 36 at 0x0050; 10 bytes at 0x8010 go to 0x0010;
  // exactly 64 bytes at 0x8010 keep 0x8010.
  return OutPhase(kI2CLongWrite, field, slave, data.subspan(at), {});
}

std::uint32_t CExtUnitBase::OTPWrite(std::uint32_t address, std::uint16_t param, std::span<const std::uint8_t> data) {
  // The status starts at 0 and is set by ReportError on a command failure; an oversized buffer
  // returns with it still 0.
  m_byLastStatus = 0;
  if (data.size() > kMaxSingle) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) {
    m_byLastStatus = 0xFF;
    return kVcmdLockFailed;
  }
  if (data.empty()) return 0;
  return OutPhase(kOtpWrite, address, param, data, {});
}

std::uint32_t CExtUnitBase::OTPRead(std::uint32_t address, std::span<std::uint8_t> buffer) {
  return SingleIn(kOtpRead, address, 0, buffer);
}
std::uint32_t CExtUnitBase::OTPBlankCheck(std::uint32_t address, std::span<std::uint8_t> buffer) {
  return SingleIn(kOtpBlankCheck, address, 0, buffer);
}

std::uint32_t CExtUnitBase::OTPAllBlankCheck(std::uint32_t address, std::span<std::uint8_t> buffer) {
  if (buffer.size() > kMaxSingle) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  // Unlike SingleIn, an empty buffer still sends the command with length 0, and its empty data
  // phase succeeds at once.
  if (const std::uint32_t rc = SendCommand(kOtpAllBlankCheck, address, static_cast<std::uint32_t>(buffer.size()), 0)) return rc;
  std::uint32_t done = 0;
  const std::uint32_t rc = GetData(buffer, done);
  if (rc) ReportError(DataText(kOtpAllBlankCheck, address, 0, done), rc);
  return rc;
}

std::uint32_t CExtUnitBase::OTPPrgmFailAddr(std::span<std::uint8_t> buffer) {
  return SingleIn(kOtpPrgmFailAddr, 0, 0, buffer);
}

bool CExtUnitBase::DevQualify() {
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return false;
  std::array<std::uint8_t, 8> answer{};
  if (ChunkIn(kDevQualify, 0, 0, 0, answer, 0) != 0) return false;
  // The same signature QueryCapabilities looks for in the status pages.
  return answer == kQualifySignature;
}

std::uint32_t CExtUnitBase::OTPTestDec(std::uint32_t address, std::span<std::uint8_t> buffer) {
  if (buffer.size() > kMaxSingle) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  if (buffer.empty()) return 0;
  // Only negative codes (the 0x8007xxxx family) end this command as failures.
  const std::uint32_t rc = InPhase(kOtpTestDec, address, 0, buffer, {});
  // Positive nonzero codes count as success, though InPhase has already reported them.
  return static_cast<std::int32_t>(rc) < 0 ? rc : 0;
}

std::uint32_t CExtUnitBase::OTPWriteST(std::uint32_t address, std::uint16_t param, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxSingle) return kVcmdInvalidArg;
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return kVcmdLockFailed;
  if (data.empty()) return 0;
  const std::uint32_t rc = OutPhase(kOtpWriteST, address, param, data, {});
  // Same rule as OTPTestDec.
  return static_cast<std::int32_t>(rc) < 0 ? rc : 0;
}

// ---- CExtUnit: the primitives over class requests ----

CExtUnit::CExtUnit(const DeviceRecord& record, std::uint8_t unitId) : CExtUnitBase(unitId), m_record(record) {}

std::uint32_t CExtUnit::Class(std::uint8_t requestType, std::uint8_t request, std::uint8_t selector,
                              std::span<std::uint8_t> buffer, bool dirIn) {
  std::uint32_t got = 0;
  // Each request names this unit and the record's interface with kExtUnitTimeoutMs; system errors
  // are mapped into the vendor code space.
  const std::uint32_t e = ClassRequest(m_record.ref, requestType, request, selector, m_byUnitId,
                                       m_record.byInterfaceNumber, buffer, dirIn, &got, kExtUnitTimeoutMs);
  if (e != 0) return VcmdFromSystemError(e);
  // A short answer would leave stale bytes in the caller's buffer as if they were data.
  if (dirIn && got != buffer.size()) return VcmdFromSystemError(kErrBadLength);
  return 0;
}

std::uint32_t CExtUnit::SendBlock(const CmdBlock& block) {
  // Class takes a writable span, so the block is sent from a local copy.
  CmdBlock copy = block;
  return Class(kReqTypeClassOut, kUacSetCur, kSelectorCommand, copy, false);
}

std::uint32_t CExtUnit::SetCmd(const CmdBlock& preset, std::uint16_t address, std::uint16_t length, std::uint16_t param) {
  // Address, length and param go little-endian at bytes 2, 4 and 6; the shorter overloads keep the
  // preset's bytes where no value is given.
  CmdBlock b = preset;
  WriteLE16(b, 2, address);
  WriteLE16(b, 4, length);
  WriteLE16(b, 6, param);
  return SendBlock(b);
}
std::uint32_t CExtUnit::SetCmd(const CmdBlock& preset, std::uint16_t address, std::uint16_t length) {
  CmdBlock b = preset;
  WriteLE16(b, 2, address);
  WriteLE16(b, 4, length);
  return SendBlock(b);
}
std::uint32_t CExtUnit::SetCmd(const CmdBlock& preset, std::uint16_t address) {
  CmdBlock b = preset;
  WriteLE16(b, 2, address);
  return SendBlock(b);
}
std::uint32_t CExtUnit::SetCmd(const CmdBlock& preset) { return SendBlock(preset); }

std::uint32_t CExtUnit::GetStatus(std::span<std::uint8_t> status) {
  if (status.size() < 8) return kVcmdInvalidArg;
  // Only the first 8 bytes are requested; a shorter span is refused.
  return Class(kReqTypeClassIn, kUacGetCur, kSelectorCommand, status.first(8), true);
}

std::uint32_t CExtUnit::GetDataChunk(std::span<std::uint8_t> buffer) {
  if (buffer.size() < m_dwDataCtrlSize) return kVcmdInvalidArg;
  // Exactly one chunk moves; a larger span uses only its front.
  return Class(kReqTypeClassIn, kUacGetCur, kSelectorData, buffer.first(m_dwDataCtrlSize), true);
}

std::uint32_t CExtUnit::SetDataChunk(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < m_dwDataCtrlSize) return kVcmdInvalidArg;
  // Only one chunk's worth of bytes is copied and sent.
  std::vector<std::uint8_t> copy(buffer.begin(), buffer.begin() + m_dwDataCtrlSize);
  return Class(kReqTypeClassOut, kUacSetCur, kSelectorData, copy, false);
}

std::uint32_t CExtUnit::GetData(std::span<std::uint8_t> buffer, std::uint32_t& done, const ProgressCallback& progress) {
  const std::uint32_t n = m_dwDataCtrlSize;
  // Only the low 16 bits of the size are moved, e.g. 0x10010 bytes would move 0x10; the callers
  // above keep data phases within kMaxSingle.
  const std::uint32_t total = static_cast<std::uint32_t>(buffer.size() & 0xFFFF);
  return MoveInChunks(
      total, n, done, progress, [&](std::uint32_t at) { return GetDataChunk(buffer.subspan(at, n)); },
      [&](std::uint32_t at, std::uint32_t rest) -> std::uint32_t {
        // A short last piece is read as a full chunk into scratch, and only rest bytes reach
        // buffer.
        std::fill_n(m_scratch.begin(), n, 0);
        if (const std::uint32_t rc = GetDataChunk(std::span<std::uint8_t>(m_scratch.data(), n))) return rc;
        std::copy_n(m_scratch.begin(), rest, buffer.begin() + at);
        return 0;
      });
}

std::uint32_t CExtUnit::GetData(std::span<std::uint8_t> buffer, std::uint32_t& done) {
  return GetData(buffer, done, ProgressCallback{});
}

std::uint32_t CExtUnit::SetData(std::span<const std::uint8_t> data, std::uint32_t& done, const ProgressCallback& progress) {
  const std::uint32_t n = m_dwDataCtrlSize;
  // As in GetData, only the low 16 bits of the size are sent.
  const std::uint32_t total = static_cast<std::uint32_t>(data.size() & 0xFFFF);
  return MoveInChunks(
      total, n, done, progress, [&](std::uint32_t at) { return SetDataChunk(data.subspan(at, n)); },
      [&](std::uint32_t at, std::uint32_t rest) {
        // The last chunk goes out whole: the remaining data bytes followed by zero bytes.
        std::fill_n(m_scratch.begin(), n, 0);
        std::copy_n(data.begin() + at, rest, m_scratch.begin());
        return SetDataChunk(std::span<const std::uint8_t>(m_scratch.data(), n));
      });
}

std::uint32_t CExtUnit::SetData(std::span<const std::uint8_t> data, std::uint32_t& done) {
  return SetData(data, done, ProgressCallback{});
}

bool CExtUnit::ChangeDataControlSize(std::uint32_t& size) {
  // The size already in use succeeds without any request.
  if (size == m_dwDataCtrlSize) return true;
  // Every chunk passes through the 1024-byte scratch buffer: a larger (or zero) size is
  // refused before anything is sent.
  if (size == 0 || size > kScratchSize) {
    size = m_dwDataCtrlSize;
    return false;
  }
  CSyncOperate lock(&m_lock);
  if (!lock.Proceed()) return false;
  // The new size goes in the command's length field.
  if (const std::uint32_t rc = SetCmd(kChangeSizePreset, 0, static_cast<std::uint16_t>(size), 0)) {
    size = m_dwDataCtrlSize;
    ReportError("ChangeDataControlSize SetCmd", rc);
    return false;
  }
  std::uint32_t got = 0;
  std::span<std::uint8_t> reply(m_scratch.data(), 2);
  // The device's size is read back as a 2-byte little-endian length on the data selector; any
  // other reply length fails, and both failures are reported under the same name.
  std::uint32_t e = ClassRequest(m_record.ref, kReqTypeClassIn, kUacGetLen, kSelectorData, m_byUnitId,
                                 m_record.byInterfaceNumber, reply, true, &got, kExtUnitTimeoutMs);
  if (e == 0 && got != 2) e = kErrBadLength;
  if (e != 0) {
    size = m_dwDataCtrlSize;
    ReportError("ChangeDataControlSize SetCmd", e);
    return false;
  }
  const std::uint32_t reported = ReadLE16(reply, 0);
  if (reported == size) {
    m_dwDataCtrlSize = reported;
    return true;
  }
  // The device works with the size it reports; one that does not fit the scratch buffer is
  // clamped, and a zero size (which would stall every transfer) keeps the current one.
  if (reported != 0) m_dwDataCtrlSize = std::min<std::uint32_t>(reported, kScratchSize);
  size = m_dwDataCtrlSize;
  return false;
}

}  // namespace drover
