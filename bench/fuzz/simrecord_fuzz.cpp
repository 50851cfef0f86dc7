// libFuzzer target of the simulator's device records ("devN.txt", sim/sim_record.*): the bus
// reads one before every transfer, and a record edited by hand (or written by an older tool)
// may hold anything. Whatever the text:
// - a record is refused or parsed; a parsed record written out and read again gives the same
//   text (nothing the writer produces is refused or read differently);
// - what the reader accepts keeps the bounds the bus relies on: the chip model, built over
//   memories of the sizes the record names and driven with control transfers from where the
//   record's state left off (an extension-unit data phase half done, a fail record, a reset
//   count), stays inside its memories and never answers more bytes than were asked for.
//
// Input: the record text, then optionally a line "--" and control transfers of 8 bytes each
// (bmRequestType, bRequest, wValue, wIndex, wLength; little-endian; bit 7 of bmRequestType
// is the direction; OUT data is a pattern). Memories beyond 1 MiB are not built (the record
// is still parsed and written back).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "sim/sim_chip.h"
#include "sim/sim_record.h"

namespace {

using namespace drover;
using namespace drover::sim;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::uint32_t kLargestBuilt = 0x100000;
constexpr std::size_t kMaxTransfers = 32;

// Memories kept for the whole run; each input starts them erased.
struct Store {
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kLargestBuilt);
  std::vector<std::uint8_t> eeprom = std::vector<std::uint8_t>(kLargestBuilt);
  std::vector<std::uint8_t> otp = std::vector<std::uint8_t>(kOtpSize);
  std::vector<std::uint8_t> regs = std::vector<std::uint8_t>(kRegsSize);
  std::vector<std::uint8_t> aux = std::vector<std::uint8_t>(kAuxSize);
};

void Drive(DeviceRecord& rec, std::span<const std::uint8_t> script) {
  const DeviceOptions& o = rec.options;
  const bool flash = o.memory == MemoryKind::Spi || o.memory == MemoryKind::Nor;
  const bool eeprom = o.memory == MemoryKind::Eeprom8 || o.memory == MemoryKind::Eeprom16;
  const bool otp = o.memory == MemoryKind::Otp || o.hasOtp;
  if ((flash && o.flashSize > kLargestBuilt) || (eeprom && o.eepromSize > kLargestBuilt)) return;
  static Store store;
  ChipMemories m;
  if (flash) {
    m.flash = std::span<std::uint8_t>(store.flash).first(o.flashSize);
    std::memset(m.flash.data(), 0xFF, m.flash.size());
  }
  if (eeprom) {
    m.eeprom = std::span<std::uint8_t>(store.eeprom).first(o.eepromSize);
    std::memset(m.eeprom.data(), 0xFF, m.eeprom.size());
  }
  if (otp) {
    m.otp = store.otp;
    std::memset(m.otp.data(), 0x00, m.otp.size());
  }
  m.regs = store.regs;
  m.aux = store.aux;
  // memset rather than a loop: the loop would be instrumented for coverage byte by byte.
  std::memset(store.regs.data(), 0, store.regs.size());
  std::memset(store.aux.data(), 0, store.aux.size());

  SimChip chip(rec.options, rec.chip, rec.faults, m);
  (void)chip.StatusRecord();
  (void)chip.ExtendedBlock();
  (void)chip.FindBootableCode();
  (void)chip.Tag();
  std::vector<std::uint8_t> buffer;
  for (std::size_t t = 0; t + 8 <= script.size() && t / 8 < kMaxTransfers; t += 8) {
    const std::uint8_t* s = script.data() + t;
    usb::UsbSetup setup;
    setup.bmRequestType = s[0];
    setup.bRequest = s[1];
    setup.wValue = static_cast<std::uint16_t>(s[2] | s[3] << 8);
    setup.wIndex = static_cast<std::uint16_t>(s[4] | s[5] << 8);
    const std::size_t length = static_cast<std::size_t>(s[6] | s[7] << 8) % 4097;
    const bool dirIn = s[0] & 0x80;
    buffer.assign(length, 0);
    if (!dirIn)
      for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i * 37 + t);
    const ChipReply r = chip.Control(setup, buffer, dirIn, 1000);
    Check(r.transferred <= length);
    if (r.resetType != 0) chip.CompleteReset(r.resetType);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A time-out fault of the record makes the chip wait out the transfer's time-out: on the
  // virtual clock, as everywhere in the simulation's tests.
  static const bool virtualTime = [] {
    SetClock(std::make_shared<VirtualClock>());
    return true;
  }();
  (void)virtualTime;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n--\n");
  const std::string text = input.substr(0, split);

  DeviceRecord rec;
  std::string error;
  if (!ParseRecord(text, rec, &error)) {
    Check(!error.empty());
    return 0;
  }
  // What the writer produces is read back the same.
  const std::string written = SerializeRecord(rec);
  DeviceRecord again;
  Check(ParseRecord(written, again, &error));
  Check(SerializeRecord(again) == written);

  std::span<const std::uint8_t> script;
  if (split != std::string::npos) script = std::span<const std::uint8_t>(data + split + 4, size - split - 4);
  Drive(rec, script);
  return 0;
}
