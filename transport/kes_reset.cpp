#include "transport/kes_reset.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/chip_rows.h"
#include "transport/control_transfer.h"
#include "transport/device_events.h"
#include "transport/ext_unit.h"
#include "transport/named_lock.h"
#include "transport/transport_service.h"
#include "transport/vendor_request.h"

namespace drover {
namespace {

constexpr std::uint16_t kChipIdAddress = 0xFE21;
// The chip's own preparation for a reset: 0x01 here before the reset request.
constexpr std::uint16_t kResetPrepAddress = 0xFF92;
constexpr std::uint8_t kResetPrepValue = 0x01;
constexpr std::uint32_t kNotReadyPauseMs = 300;
constexpr std::uint32_t kNoCandidatePauseMs = 200;
constexpr std::uint32_t kNoRootHubPauseMs = 500;
constexpr std::uint32_t kAnswerPauseMs = 300;
// The 0xB013/0xB014 chips settle this long after they come back from a restart.
constexpr std::uint32_t kSlowChipExtraMs = 2000;
// Status pages the probe reads: the signature sits at bytes 24..31.
constexpr std::uint32_t kProbePages = 4;
constexpr std::size_t kProbeSignatureAt = 24;

// The way the reset reaches the chip (step 2).
struct ResetPath {
  std::uint8_t unitId = 0;
  bool vendor = false;   // the vendor-request path
  bool oneByte = false;  // on the extension-unit path: the one-byte query answered
  bool ExtUnit() const { return !vendor; }
  // The extension unit's own blocks (the raw path), without vendor requests at all.
  bool ExtBlocks() const { return !vendor && !oneByte; }
};

// The time limit of a reset, measured on the clock from the reset request on, however the
// time is spent: the retries of the request, the wait for the device to leave, the search for
// it and its first answer.
class TimeLimit {
 public:
  TimeLimit(IClock& clock, std::uint32_t limitMs) : m_clock(clock), m_startMs(clock.NowMs()), m_limitMs(limitMs) {}
  std::uint64_t Elapsed() const { return m_clock.NowMs() - m_startMs; }
  bool Exceeded() const { return Elapsed() >= m_limitMs; }
  std::uint32_t Remaining() const { return Exceeded() ? 0 : static_cast<std::uint32_t>(m_limitMs - Elapsed()); }
  bool AllowsPause(std::uint32_t ms) const { return Elapsed() + ms <= m_limitMs; }

 private:
  IClock& m_clock;
  const std::uint64_t m_startMs;
  const std::uint32_t m_limitMs;
};

// The same device after a reset: one location path contains the other (ignoring case).
bool SamePlace(const std::string& a, const std::string& b) {
  return LocationPathContains(a, b) || LocationPathContains(b, a);
}

// Step 2 without known capabilities: probe the device on the raw path. The vendor-request
// status signature or the extension unit's qualification must answer.
std::uint32_t ProbePath(const DeviceRecord& record, ResetPath& path) {
  std::array<std::uint8_t, 9> head{};
  std::vector<std::uint8_t> config;
  if (GetDescriptor(record.ref, kDescConfiguration, 0, 0, head) == 0 && ReadLE16(head, 2) >= head.size()) {
    config.assign(ReadLE16(head, 2), 0);
    if (GetDescriptor(record.ref, kDescConfiguration, 0, 0, config) != 0) config.clear();
  }
  std::array<std::uint8_t, kProbePages * 8> status{};
  path.vendor = raw::VendorStatusPages(record, kProbePages, status) == 0 &&
                std::equal(kQualifySignature.begin(), kQualifySignature.end(), status.begin() + kProbeSignatureAt);
  if (!path.vendor) {
    std::uint8_t b = 0;
    path.oneByte = raw::VendorQuery06(record, 0, b) == 0;
  }
  bool qualified = false;
  const int unit = FindExtensionUnit(config);
  if (unit >= 0) {
    path.unitId = static_cast<std::uint8_t>(unit);
    qualified = raw::ExtQualify(record, path.unitId);
  }
  return path.vendor || qualified ? 0 : kVcmdFail;
}

std::uint32_t ChoosePath(const DeviceRecord& record, ResetType t, const KnownCapabilities* known, bool forceExtUnit,
                         ResetPath& path) {
  if (t == ResetType::RestartByVendor) {
    path.vendor = true;
  } else if (known) {
    path.unitId = known->byExtensionUnitId;
    path.vendor = known->bVendorRequests;
    path.oneByte = known->bOneByteProbe;
  } else if (const std::uint32_t rc = ProbePath(record, path)) {
    return rc;
  }
  if (forceExtUnit && path.unitId > 0) path.vendor = path.oneByte = false;
  return 0;
}

// The mode sent with the reset: the extension unit's blocks count modes 0 and 1 the other way
// round.
std::uint16_t ModeOnWire(const ResetPath& path, std::uint16_t v) {
  if (!path.ExtBlocks() || v == kResetModeQuick) return v;
  if (v == kResetModeSpi) return kResetModeNor;
  if (v == kResetModeNor) return kResetModeSpi;
  return v;
}

// Step 4: reads the chip identity and writes the chip's reset preparation byte. Answers
// whether the chip needs its extra settling time after the reset.
bool PrepareChip(const DeviceRecord& record, const ResetPath& path) {
  std::array<std::uint8_t, 2> id{};
  const std::uint8_t prep = kResetPrepValue;
  const std::span<const std::uint8_t> prepByte(&prep, 1);
  // Neither answer decides the reset: an unreadable identity only means no extra settling,
  // and a chip that missed the preparation still takes the reset request.
  if (path.vendor) {
    static_cast<void>(raw::VendorReadMem(record, kChipIdAddress, id));
    static_cast<void>(raw::VendorWriteMem(record, kResetPrepAddress, prepByte));
  } else {
    static_cast<void>(raw::ExtReadMem(record, path.unitId, kChipIdAddress, id));
    static_cast<void>(raw::ExtWriteMem(record, path.unitId, kResetPrepAddress, prepByte));
  }
  // This check keeps only the high nibble of the second byte.
  return ChipIdRowOf(id[0], static_cast<std::uint8_t>(id[1] & 0xF0)).slowRestart;
}

// Step 5: the reset request, repeated while the device is not ready.
std::uint32_t SendReset(const DeviceRecord& record, const ResetPath& path, ResetType t, std::uint16_t m,
                        TimeLimit& limit) {
  for (;;) {
    std::uint32_t rc;
    if (path.ExtBlocks()) rc = raw::ExtReset(record, path.unitId, t, m);
    else if (path.ExtUnit()) rc = raw::VendorAltReset(record, t, m);
    else rc = raw::VendorReset(record, t, m);
    if (rc != usb::kErrNotReady) return rc;
    if (!limit.AllowsPause(kNotReadyPauseMs)) return usb::kErrTimeout;
    Clock().Sleep(kNotReadyPauseMs);
  }
}

// Step 7: lets the device leave the bus. The removal event was armed before the reset request
// went out, so a departure reported while the request was still in flight ends the wait at
// once; a device that ignores the reset ends it after the wait time.
void WaitForDeparture(CEvent* removal, std::uint32_t waitTimeMs, bool slowChip) {
  IClock& clock = Clock();
  if (removal) {
    static_cast<void>(clock.WaitForEvent(*removal, waitTimeMs));  // either way the wait is over
  } else {
    clock.Sleep(waitTimeMs);
  }
  // The chip settling, not a wait for the bus: it stays whatever the events say.
  if (slowChip) clock.Sleep(kSlowChipExtraMs);
}

// Step 8: finds the device again at the same location path, within what is left of the
// limit. An arrival on the bus starts the next pass at once (one pass however many arrivals
// came during the last one); without arrivals the pauses of the fixed rule apply, so a
// backend that reports nothing still finds the device.
std::uint32_t Rediscover(usb::IUsbBackend& backend, const std::string& oldLocation, std::uint16_t m, TimeLimit& limit,
                         CArrivalWait& arrivals, DeviceRecord& found) {
  auto pause = [&](std::uint32_t ms) { static_cast<void>(arrivals.Wait(std::min(ms, limit.Remaining()))); };
  for (;;) {
    if (limit.Exceeded()) return usb::kErrTimeout;
    std::vector<CandidateEntry> list;
    if (EnumerateAudioDevices(list) != 0) {
      pause(kNoCandidatePauseMs);
      continue;
    }
    bool restart = false;
    for (std::size_t i = 0; i < list.size() && !restart; ++i) {
      if (limit.Exceeded()) return usb::kErrTimeout;
      // A candidate listed at another port is not opened at all: the search sends nothing to
      // devices it is not looking for, however many passes it takes.
      if (!list[i].locationPath.empty() && !SamePlace(list[i].locationPath, oldLocation)) continue;
      DeviceRecord temp;
      const std::uint32_t orc = OpenDeviceRecord(list[i].functionInstance, temp);
      if (orc == usb::kErrNotFound) {
        pause(kNoRootHubPauseMs);
        restart = true;
        continue;
      }
      if (orc != 0) continue;
      if (!SamePlace(temp.strLocationPath, oldLocation)) continue;
      usb::UsbNode n;
      const bool nameReadable = backend.GetNode(temp.strDeviceInstance, n) == 0 && !n.objectName.empty();
      if (ResetModeSkipsDeparture(m) || nameReadable) {
        found = std::move(temp);
        return 0;
      }
    }
    if (!restart) pause(kNoCandidatePauseMs);
  }
}

// Step 9: waits until the device found again answers.
std::uint32_t WaitForAnswer(const DeviceRecord& found, const ResetPath& path, std::uint16_t v, TimeLimit& limit) {
  for (;;) {
    std::uint32_t rc;
    if (path.ExtBlocks()) {
      std::array<std::uint8_t, 8> page{};
      rc = raw::ExtGetDevStatus(found, path.unitId, 0, page);
    } else {
      std::uint8_t b = 0;
      rc = raw::VendorQuery06(found, v == kResetModeQuick ? 1 : v, b);
    }
    // Only a device not connected yet is waited for; any other answer means it is back.
    if (rc != usb::kErrDeviceNotConnected) return 0;
    if (limit.Exceeded()) return usb::kErrTimeout;
    Clock().Sleep(std::min(kAnswerPauseMs, limit.Remaining()));
  }
}

}  // namespace

std::uint32_t ResetAndReopen(DeviceRecord& record, std::uint16_t v, ResetType t, const KnownCapabilities* known,
                             bool forceExtUnit, std::uint32_t timeLimitMs, CEvent* removal, std::uint32_t waitTimeMs) {
  // Step 1.
  if (!record.IsValid()) return usb::kErrInvalidParameter;
  auto backend = UsbBackend();
  if (!backend) return kErrPathNotFound;

  ResetPath path;
  if (const std::uint32_t rc = ChoosePath(record, t, known, forceExtUnit, path)) return rc;
  const std::uint16_t m = ModeOnWire(path, v);

  bool slowChip = false;
  if (t == ResetType::RestartByVendor) t = ResetType::Restart;
  else slowChip = PrepareChip(record, path);

  // Armed before the request: the device may leave while the request is still in flight.
  const bool waitsForDeparture = !ResetModeSkipsDeparture(m);
  std::optional<CDepartureWatch> departure;
  if (removal && waitsForDeparture) {
    removal->Reset();
    departure.emplace(record.strLocationPath, *removal);
  }
  CArrivalWait arrivals;

  TimeLimit limit(Clock(), timeLimitMs);
  if (const std::uint32_t rc = SendReset(record, path, t, m, limit)) return rc;

  // Step 6: the old handle is of no use once the device restarts.
  const std::string oldLocation = record.strLocationPath;
  record.Release();

  if (waitsForDeparture) WaitForDeparture(removal, waitTimeMs, slowChip);
  departure.reset();

  DeviceRecord found;
  if (const std::uint32_t rc = Rediscover(*backend, oldLocation, m, limit, arrivals, found)) return rc;
  if (const std::uint32_t rc = WaitForAnswer(found, path, v, limit)) return rc;
  // Step 10.
  record = std::move(found);
  return 0;
}

// ---- raw command path ----

namespace raw {
namespace {

constexpr std::uint32_t kRawChunk = 8;

std::uint32_t SetBlock(const DeviceRecord& r, std::uint8_t unit, CmdBlock block) {
  return ClassRequest(r.ref, kReqTypeClassOut, kUacSetCur, kSelectorCommand, unit, r.byInterfaceNumber, block, false);
}

// After a failed phase: read the status block, then abort the command. Both are best effort:
// the command has failed whatever they answer.
void Recover(const DeviceRecord& r, std::uint8_t unit) {
  std::array<std::uint8_t, 8> status{};
  static_cast<void>(
      ClassRequest(r.ref, kReqTypeClassIn, kUacGetCur, kSelectorCommand, unit, r.byInterfaceNumber, status, true));
  static_cast<void>(SetBlock(r, unit, ext_cmd::kAbortBlock));
}

CmdBlock Block(const ExtCommand& c, std::uint16_t a, std::uint16_t l) {
  CmdBlock b = c.preset;
  WriteLE16(b, 2, a);
  WriteLE16(b, 4, l);
  return b;
}

// Reads data in 8-byte chunks, the last one asked with the remaining length.
std::uint32_t ReadChunks(const DeviceRecord& r, std::uint8_t unit, std::span<std::uint8_t> buffer) {
  for (std::size_t at = 0; at < buffer.size(); at += kRawChunk) {
    const std::size_t n = std::min<std::size_t>(kRawChunk, buffer.size() - at);
    std::uint32_t got = 0;
    const std::uint32_t rc = ClassRequest(r.ref, kReqTypeClassIn, kUacGetCur, kSelectorData, unit, r.byInterfaceNumber,
                                          buffer.subspan(at, n), true, &got);
    if (rc) return rc;
    if (got != n) return kErrBadLength;
  }
  return 0;
}

std::uint32_t Vendor(const DeviceRecord& r, const VendorRequestDesc& d, std::uint16_t value, std::uint16_t index,
                     std::span<std::uint8_t> buffer, std::uint32_t* got = nullptr) {
  return VendorRequest(r.ref, d.requestType, d.request, value, index, buffer, (d.requestType & 0x80) != 0, got,
                       d.timeoutMs);
}

}  // namespace

bool ExtQualify(const DeviceRecord& record, std::uint8_t unitId) {
  CSyncOperate lock(RawPathLock());
  if (SetBlock(record, unitId, ext_cmd::kDevQualify.preset) != 0) {
    Recover(record, unitId);
    return false;
  }
  std::array<std::uint8_t, 8> answer{};
  if (ReadChunks(record, unitId, answer) != 0) {
    Recover(record, unitId);
    return false;
  }
  return answer == kQualifySignature;
}

std::uint32_t ExtGetDevStatus(const DeviceRecord& record, std::uint8_t unitId, std::uint16_t page,
                              std::span<std::uint8_t> buffer8) {
  if (buffer8.size() < 8) return usb::kErrInvalidParameter;
  CSyncOperate lock(RawPathLock());
  std::uint32_t rc = SetBlock(record, unitId, Block(ext_cmd::kGetDevStatus, page, 8));
  if (rc == 0) rc = ReadChunks(record, unitId, buffer8.first(8));
  if (rc) Recover(record, unitId);
  return rc;
}

std::uint32_t ExtReadMem(const DeviceRecord& record, std::uint8_t unitId, std::uint16_t address,
                         std::span<std::uint8_t> buffer) {
  if (buffer.size() > 0xFFFF) return usb::kErrInvalidParameter;
  CSyncOperate lock(RawPathLock());
  std::uint32_t rc =
      SetBlock(record, unitId, Block(ext_cmd::kReadMem, address, static_cast<std::uint16_t>(buffer.size())));
  if (rc == 0) rc = ReadChunks(record, unitId, buffer);
  if (rc) Recover(record, unitId);
  return rc;
}

std::uint32_t ExtWriteMem(const DeviceRecord& record, std::uint8_t unitId, std::uint16_t address,
                          std::span<const std::uint8_t> data) {
  if (data.size() > 0xFFFF) return usb::kErrInvalidParameter;
  CSyncOperate lock(RawPathLock());
  std::uint32_t rc =
      SetBlock(record, unitId, Block(ext_cmd::kWriteMem, address, static_cast<std::uint16_t>(data.size())));
  for (std::size_t at = 0; rc == 0 && at < data.size(); at += kRawChunk) {
    const std::size_t n = std::min<std::size_t>(kRawChunk, data.size() - at);
    std::vector<std::uint8_t> chunk(data.begin() + static_cast<std::ptrdiff_t>(at),
                                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
    // This path passes the class IN request type with the direction out; the direction
    // flag decides what goes on the wire.
    rc = ClassRequest(record.ref, kReqTypeClassIn, kUacSetCur, kSelectorData, unitId, record.byInterfaceNumber, chunk,
                      false);
  }
  if (rc) Recover(record, unitId);
  return rc;
}

std::uint32_t ExtReset(const DeviceRecord& record, std::uint8_t unitId, ResetType type, std::uint16_t mode) {
  const ExtCommand* c = ExtResetCommand(type);
  if (!c) return usb::kErrInvalidParameter;
  CSyncOperate lock(RawPathLock());
  CmdBlock b = c->preset;
  WriteLE16(b, 2, type == ResetType::Restart ? 0 : mode);
  const std::uint32_t rc = SetBlock(record, unitId, b);
  // A device that has already left takes no recovery traffic.
  if (rc && rc != usb::kErrDeviceNotConnected) Recover(record, unitId);
  return rc;
}

std::uint32_t VendorStatusPages(const DeviceRecord& record, std::uint32_t pages, std::span<std::uint8_t> buffer) {
  if (buffer.size() < pages * 8) return usb::kErrInvalidParameter;
  for (std::uint32_t p = 0; p < pages; ++p) {
    std::uint32_t got = 0;
    const std::uint32_t rc =
        Vendor(record, vendor_cmd::kGetDevStatus, static_cast<std::uint16_t>(p), 0, buffer.subspan(p * 8, 8), &got);
    if (rc) return rc;
    if (got != 8) return kVcmdFail;
  }
  return 0;
}

std::uint32_t VendorReadMem(const DeviceRecord& record, std::uint16_t address, std::span<std::uint8_t> buffer) {
  std::uint32_t got = 0;
  const std::uint32_t rc = Vendor(record, vendor_cmd::kReadMem, 0, address, buffer, &got);
  if (rc) return rc;
  return got == buffer.size() ? 0 : kErrBadLength;
}

std::uint32_t VendorWriteMem(const DeviceRecord& record, std::uint16_t address, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  return Vendor(record, vendor_cmd::kWriteMem, 0, address, copy);
}

std::uint32_t VendorReset(const DeviceRecord& record, ResetType type, std::uint16_t mode) {
  // The restart through vendor requests has become a plain restart by the time it is sent.
  const VendorRequestDesc* d = type == ResetType::RestartByVendor ? nullptr : VendorResetRequest(type);
  if (!d) return kVcmdInvalidArg;
  return Vendor(record, *d, mode, 0, {});
}

std::uint32_t VendorQuery06(const DeviceRecord& record, std::uint16_t value, std::uint8_t& out) {
  std::uint8_t b = 0;
  std::uint32_t got = 0;
  const std::uint32_t rc = Vendor(record, vendor_cmd::kReadByte06, value, 0, std::span<std::uint8_t>(&b, 1), &got);
  if (rc) return rc;
  if (got != 1) return kErrBadLength;
  out = b;
  return 0;
}

std::uint32_t VendorAltReset(const DeviceRecord& record, ResetType type, std::uint16_t mode) {
  return Vendor(record, vendor_cmd::kAltReset, mode, static_cast<std::uint16_t>(type), {});
}

}  // namespace raw

}  // namespace drover
