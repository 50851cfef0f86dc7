/*
 * Keeps one current device in a process-wide slot, opens it from the candidates
 * EnumerateAudioDevices lists, and routes each exported Kes access call to the device's
 * vendor-request transport or its extension-unit transport. Each access call resolves the caller's
 * handle against the slot under a mutex, picks a transport from the route flag and the capability
 * record, and reports true only when the command returns 0. Resets go through ResetAndReopen: it
 * picks a command path from known capabilities or by probing, sends the reset, releases the
 * record, waits for the device to leave, and finds it again by location path, all within one time
 * limit. The raw namespace holds stand-alone command forms that work on a bare DeviceRecord
 * without transport objects; its extension-unit forms run under the raw path lock.
 */
#include "transport/kes_device.h"

#include <algorithm>
#include <mutex>

#include "base/bytes.h"
#include "base/chip_rows.h"
#include "base/debug_channel.h"
#include "base/strfmt.h"
#include "transport/named_lock.h"
#include "transport/port_lock.h"
#include "transport/transport_service.h"

namespace drover {
namespace {

constexpr std::uint16_t kOpenPokeAddress = 0xC3BA;
constexpr std::uint16_t kChipIdAddress = 0xFE21;
constexpr std::uint16_t kResetPrepAddress = 0xFF92;
constexpr std::uint32_t kNotReadyPauseMs = 300;
constexpr std::uint32_t kNoCandidatePauseMs = 200;
constexpr std::uint32_t kNoRootHubPauseMs = 500;
constexpr std::uint32_t kAnswerPauseMs = 300;
constexpr std::uint32_t kSlowChipExtraMs = 2000;
// Block size that KesSpiEraseBlock always passes, whatever the caller's address.
constexpr std::uint32_t kBlockEraseSize = 0x10000;

// The current device. The worker thread opens, uses and closes it; the dialog thread only
// signals its removal event, under the lock.
std::mutex g_currentLock;
// Owned here; the transports inside refer to its record. g_currentInst is 0 whenever the slot is
// empty, and a handle of 0 never matches in CurrentFor.
std::unique_ptr<CKesCam> g_current;
DevInst g_currentInst = 0;

// Returns the raw pointer after the lock is released; the result stays usable only while no other
// call replaces the slot.
CKesCam* Current() {
  std::lock_guard<std::mutex> g(g_currentLock);
  return g_current.get();
}

// The current device when the caller's handle names it.
CKesCam* CurrentFor(DevInst h) {
  std::lock_guard<std::mutex> g(g_currentLock);
  if (!g_current || h == 0 || h != g_currentInst) return nullptr;
  return g_current.get();
}

// The previous device is moved into old under the lock and destroyed when the function returns,
// after the lock is released, so its teardown and transport traffic never run while the mutex is
// held. The instance is stored only when a device is present, keeping the "0 means empty" rule.
void SetCurrent(std::unique_ptr<CKesCam> dev, DevInst inst) {
  std::unique_ptr<CKesCam> old;
  {
    std::lock_guard<std::mutex> g(g_currentLock);
    old = std::move(g_current);
    g_current = std::move(dev);
    g_currentInst = g_current ? inst : 0;
  }
}

// Default uses Choose with the caller's flags; DefaultNoRoute drops the route flag first; Own
// prefers the vendor transport without looking at capabilities; ExtOnly takes the extension unit
// only when capabilities list one.
enum class Rule { Default, DefaultNoRoute, Own, ExtOnly };

CVendorCmdCommon* Pick(CKesCam& dev, std::uint32_t flags, Rule rule) {
  switch (rule) {
    case Rule::Default: return dev.Choose(flags);
    case Rule::DefaultNoRoute: return dev.Choose(flags & ~kCmdFlagRoute);
    case Rule::Own:
      if (flags & kCmdFlagRoute) return dev.ExtUnit();
      // Without the route flag, falls back to the extension unit when no vendor transport exists,
      // even if that is also null.
      return dev.VendorReq() ? static_cast<CVendorCmdCommon*>(dev.VendorReq()) : dev.ExtUnit();
    case Rule::ExtOnly: return dev.ExtUnitOnly();
  }
  return nullptr;
}

template <typename F>
bool With(DevInst h, std::uint32_t flags, Rule rule, F&& f) {
  // The whole result is false for a stale or zero handle, a missing transport, or any nonzero
  // status from f, so callers cannot tell these cases apart.
  CKesCam* dev = CurrentFor(h);
  if (!dev) return false;
  CVendorCmdCommon* t = Pick(*dev, flags, rule);
  return t != nullptr && f(*t) == 0;
}

template <typename F>
bool WithExt(DevInst h, F&& f) {
  CKesCam* dev = CurrentFor(h);
  if (!dev) return false;
  CExtUnit* t = dev->ExtUnitOnly();
  return t != nullptr && f(*t) == 0;
}

// Commands only the vendor-request form has: they go out when the default choice is it.
template <typename F>
bool WithVendorDefault(DevInst h, std::uint32_t flags, F&& f) {
  CKesCam* dev = CurrentFor(h);
  if (!dev) return false;
  // The route flag is stripped so the choice is the capability-based default; the command runs
  // only if that default is the vendor transport itself.
  CVendorCmdCommon* t = dev->Choose(flags & ~kCmdFlagRoute);
  return t != nullptr && t == dev->VendorReq() && f(*dev->VendorReq()) == 0;
}

}  // namespace

// ---- device objects ----

CCamDev::CCamDev(const DeviceRecord& source) {
  // Opens its own record from the source's opened instance; on failure m_dwStatus stays nonzero
  // and no capabilities are set.
  m_dwStatus = OpenDeviceRecord(source.strOpenedInstance, m_record);
  if (m_dwStatus != 0) return;
  if (source.pCapabilities) {
    // Copies the source's capabilities into a new object instead of sharing the pointer, so later
    // changes to either record do not reach the other.
    m_record.pCapabilities = std::make_shared<CapabilityRecord>(*source.pCapabilities);
  } else {
    QueryCapabilities(m_record, false);
  }
}

CKesCam::CKesCam(const DeviceRecord& source) : CCamDev(source) {
  if (m_dwStatus == 0) RebuildTransports();
}

CKesCam::~CKesCam() {
  // The transports refer to the record; they go first.
  m_pExtUnit.reset();
  m_pVendor.reset();
}

void CKesCam::SignalRemoval() { m_removal.Set(); }

// Drops both transports before rereading capabilities, so after a reset no transport keeps a unit
// id or path from the old enumeration.
void CKesCam::RebuildTransports() {
  m_pExtUnit.reset();
  m_pVendor.reset();
  // Capabilities are queried again only when missing and the record is valid; an existing record
  // is reused as is.
  if (!m_record.pCapabilities && m_record.IsValid()) QueryCapabilities(m_record, false);
  const CapabilityRecord* caps = m_record.pCapabilities.get();
  if (!caps) return;
  if (caps->bHasExtensionUnit) m_pExtUnit = std::make_unique<CExtUnit>(m_record, caps->byExtensionUnitId);
  if (caps->bVendorRequests) m_pVendor = std::make_unique<CVendorRequestV2>(m_record);
}

// The route flag forces the extension unit even when none exists (null result). Otherwise the
// vendor transport wins when both are present, and each choice needs its capability bit and its
// object.
CVendorCmdCommon* CKesCam::Choose(std::uint32_t flags) {
  if (flags & kCmdFlagRoute) return m_pExtUnit.get();
  const CapabilityRecord* caps = Capabilities();
  if (!caps) return nullptr;
  if (caps->bVendorRequests && m_pVendor) return m_pVendor.get();
  if (caps->bHasExtensionUnit && m_pExtUnit) return m_pExtUnit.get();
  return nullptr;
}

CExtUnit* CKesCam::ExtUnitOnly() {
  const CapabilityRecord* caps = Capabilities();
  return caps && caps->bHasExtensionUnit ? m_pExtUnit.get() : nullptr;
}

// ---- open and close ----

namespace {

DevInst OpenCandidate(const CandidateEntry& entry, bool survey) {
  // A job holds its device's port before it opens the device; a survey holds it shared
  // itself and never writes.
  if (!survey && !TakeJobPortLock(entry.locationPath)) return 0;
  // Probe record used only to test the device; the lasting record is opened by CKesCam's base
  // constructor, and temp is released right after that.
  DeviceRecord temp;
  if (OpenDeviceRecord(entry.functionInstance, temp) != 0) return 0;
  if (!survey) {
    // The chip expects this one-byte write as soon as a host opens it; its outcome does not
    // matter (a device without vendor requests simply refuses it).
    CVendorRequestV2 poke(temp);
    const std::uint8_t zero = 0;
    poke.WriteMem(kOpenPokeAddress, std::span<const std::uint8_t>(&zero, 1));
  }
  // A device whose capabilities cannot be read, or are not marked accepted, is dropped here before
  // any CKesCam is built.
  if (!QueryCapabilities(temp, false) || !temp.pCapabilities->bAccepted) return 0;
  auto dev = std::make_unique<CKesCam>(temp);
  temp.Release();
  // Checked again on the device's own record, since it was opened and queried separately from
  // temp.
  if (dev->Status() != 0 || !dev->Capabilities() || !dev->Capabilities()->bAccepted) return 0;
  const DevInst inst = DevInstFromId(dev->Record().strDeviceInstance);
  SetCurrent(std::move(dev), inst);
  return inst;
}

}  // namespace

// If a device is already current its instance is returned whatever n is; index n counts only when
// the slot is empty.
DevInst OpenDeviceByIndex(std::uint32_t n) {
  {
    std::lock_guard<std::mutex> g(g_currentLock);
    if (g_current) return g_currentInst;
  }
  std::vector<CandidateEntry> list;
  // An index at or beyond the list size, or an enumeration failure, returns 0 and opens nothing.
  if (EnumerateAudioDevices(list) != 0 || n >= list.size()) return 0;
  return OpenCandidate(list[n], false);
}

DevInst OpenDeviceForSurvey(const CandidateEntry& entry) {
  {
    std::lock_guard<std::mutex> g(g_currentLock);
    // A survey never replaces an open device; it returns 0 instead.
    if (g_current) return 0;
  }
  return OpenCandidate(entry, true);
}

bool CloseCurrentDevice() {
  SetCurrent(nullptr, 0);
  return true;
}

CCamDev* CurrentDevice() { return Current(); }

DevInst CurrentDeviceInstance() {
  std::lock_guard<std::mutex> g(g_currentLock);
  return g_currentInst;
}

std::uint8_t GetDeviceCount() {
  std::vector<CandidateEntry> list;
  if (EnumerateAudioDevices(list) != 0) return 0;
  // The count is cut to its low 8 bits: 257 candidates report 1.
  return static_cast<std::uint8_t>(list.size() & 0xFF);
}

// ---- identity ----

bool GetDeviceIds(std::uint16_t& vid, std::uint16_t& pid, std::uint16_t& rev) {
  CKesCam* dev = Current();
  if (!dev || !dev->Capabilities()) return false;
  vid = dev->Capabilities()->Vid();
  pid = dev->Capabilities()->Pid();
  rev = dev->Capabilities()->Rev();
  return true;
}

bool GetDeviceIdsAndManufacturer(std::uint16_t& vid, std::uint16_t& pid, std::uint16_t& rev,
                                 std::string& manufacturer) {
  if (!GetDeviceIds(vid, pid, rev)) return false;
  CKesCam* dev = Current();
  // Current() is read again; the earlier GetDeviceIds call confirmed a device with capabilities
  // was present.
  return ReadStringDescriptor(dev->Record(), dev->Capabilities()->ManufacturerIndex(), manufacturer) == 0;
}

bool GetManufacturerString(std::string& manufacturer) {
  // Works only when no device is open: it opens device 0, reads the string, and always closes it
  // again, so a device already in use is not disturbed.
  if (Current()) return false;
  if (OpenDeviceByIndex(0) == 0) return false;
  CKesCam* dev = Current();
  std::string text;
  const bool ok = dev && dev->Capabilities() &&
                  ReadStringDescriptor(dev->Record(), dev->Capabilities()->ManufacturerIndex(), text) == 0;
  CloseCurrentDevice();
  if (ok) manufacturer = text;
  return ok;
}

bool GetSerialNumberString(std::string& serial) {
  CKesCam* dev = Current();
  if (!dev || !dev->Capabilities()) return false;
  return ReadStringDescriptor(dev->Record(), dev->Capabilities()->SerialIndex(), serial) == 0;
}

bool GetDeviceName(std::string& name) {
  CKesCam* dev = Current();
  if (!dev) return false;
  name = dev->Record().strName;
  return true;
}

std::string GetDevicePath() {
  CKesCam* dev = Current();
  return dev ? dev->Record().strDeviceInstance : std::string();
}

bool GetBusAddressAndParentHub(DevInst inst, std::uint32_t& busAddress, DevInst& hubInst) {
  // Outputs are zeroed first, so every failure leaves busAddress 0 and hubInst 0.
  busAddress = 0;
  hubInst = 0;
  const std::string id = DevInstId(inst);
  if (id.empty()) return false;
  std::string hub;
  if (GetBusAddressAndHub(id, busAddress, hub) != 0) return false;
  hubInst = DevInstFromId(hub);
  return true;
}

// ---- access functions ----

bool KesGetDevStatus(DevInst h, std::uint32_t flags, std::span<std::uint8_t> buffer104) {
  // A buffer smaller than kStatusAreaSize is refused; a larger one is passed trimmed to that size,
  // and page 0 is always read.
  if (buffer104.size() < kStatusAreaSize) return false;
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.GetDevStatus(0, buffer104.first(kStatusAreaSize)); });
}
bool KesGetDevStatusFrom(DevInst h, std::uint32_t flags, std::uint32_t page, std::span<std::uint8_t> buffer) {
  return With(h, flags, Rule::Own, [&](CVendorCmdCommon& t) { return t.GetDevStatus(page, buffer); });
}
bool KesReadMem(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<std::uint8_t> buffer) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.ReadMem(address, buffer); });
}
bool KesWriteMem(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<const std::uint8_t> data) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.WriteMem(address, data); });
}
bool KesEraseFlash(DevInst h, std::uint32_t flags) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.EraseFlash(); });
}
bool KesWriteFlash(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<const std::uint8_t> data) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.WriteFlash(address, data); });
}
bool KesNorFlashWriteTag(DevInst h, std::uint32_t flags) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.NorFlash_WriteTag(); });
}
bool KesSpiRead(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<std::uint8_t> buffer) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.SPI_SF_Read(address, buffer, 0); });
}
bool KesSpiWrite(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<const std::uint8_t> data) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.SPI_SF_Write(address, data); });
}
bool KesSpiReadSr(DevInst h, std::uint32_t flags, std::uint8_t& value) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.SPI_SF_ReadSr(value); });
}
bool KesSpiWriteSr(DevInst h, std::uint32_t flags, std::uint8_t value) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.SPI_SF_WriteSr(value); });
}
bool KesSpiEraseChip(DevInst h, std::uint32_t flags, std::uint32_t timeoutMs) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.SPI_SF_EraseChip(timeoutMs); });
}
bool KesSpiEraseBlock(DevInst h, std::uint32_t flags, std::uint32_t address, bool wait) {
  // The route flag is ignored here, and the block size is always kBlockEraseSize.
  return With(h, flags, Rule::DefaultNoRoute,
              [&](CVendorCmdCommon& t) { return t.SPI_SF_EraseBlock(address, kBlockEraseSize, wait); });
}
bool KesSpiWriteTag(DevInst h, std::uint32_t flags) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.SPI_SF_WriteTag(); });
}
bool KesEep8Erase(DevInst h, std::uint32_t flags, std::uint32_t size) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.I2C_EEP8_Erase(size); });
}
bool KesEep8Read(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<std::uint8_t> buffer) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.I2C_EEP8_Read(address, buffer); });
}
bool KesEep8Write(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<const std::uint8_t> data) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.I2C_EEP8_Write(address, data); });
}
bool KesEep8WriteTag(DevInst h, std::uint32_t flags) {
  return With(h, flags, Rule::Default, [&](CVendorCmdCommon& t) { return t.I2C_EEP8_WriteTag(); });
}
bool KesEep16Fill(DevInst h, std::uint32_t, std::uint32_t size) {
  // The flags are ignored; the fill is a 16-bit-address EEPROM write of size 0xFF bytes from
  // address 0, through the extension unit only.
  const std::vector<std::uint8_t> ones(size, 0xFF);
  return WithExt(h, [&](CExtUnit& t) { return t.I2C_EEP16_Write(0, ones); });
}
bool KesEep16Read(DevInst h, std::uint32_t, std::uint32_t address, std::span<std::uint8_t> buffer) {
  return WithExt(h, [&](CExtUnit& t) { return t.I2C_EEP16_Read(address, buffer); });
}
bool KesEep16Write(DevInst h, std::uint32_t, std::uint32_t address, std::span<const std::uint8_t> data) {
  return WithExt(h, [&](CExtUnit& t) { return t.I2C_EEP16_Write(address, data); });
}
bool KesEep16WriteTag(DevInst h, std::uint32_t) {
  return WithExt(h, [&](CExtUnit& t) { return t.I2C_EEP16_WriteTag(); });
}
bool KesChangeDataControlSize(DevInst h, std::uint32_t, std::uint32_t& size) {
  // The bool result becomes 0 for accepted and 1 for refused, so WithExt's "returns 0" test
  // applies; size still receives the value negotiated.
  return WithExt(h, [&](CExtUnit& t) { return t.ChangeDataControlSize(size) ? 0u : 1u; });
}
bool KesOtpRead(DevInst h, std::uint32_t, std::uint32_t address, std::span<std::uint8_t> buffer) {
  return WithExt(h, [&](CExtUnit& t) { return t.OTPRead(address, buffer); });
}
bool KesOtpPrgmFailAddr(DevInst h, std::uint32_t, std::span<std::uint8_t> record19) {
  // Only the first kOtpFailRecordSize bytes are filled; a shorter buffer is refused before any
  // traffic.
  if (record19.size() < kOtpFailRecordSize) return false;
  return WithExt(h, [&](CExtUnit& t) { return t.OTPPrgmFailAddr(record19.first(kOtpFailRecordSize)); });
}
bool KesOtpWrite(DevInst h, std::uint32_t, std::uint32_t address, std::uint16_t param, std::span<const std::uint8_t> data) {
  return WithExt(h, [&](CExtUnit& t) { return t.OTPWrite(address, param, data); });
}
bool KesResetToRom(DevInst h, std::uint32_t flags) {
  return With(h, flags, Rule::DefaultNoRoute, [&](CVendorCmdCommon& t) { return t.ResetToRom(); });
}
bool KesCommand10(DevInst h, std::uint32_t flags, std::uint8_t argument) {
  return WithVendorDefault(h, flags, [&](CVendorRequestV2& t) { return t.Command10(argument); });
}
bool KesReadByte06(DevInst h, std::uint32_t flags, std::uint8_t& value) {
  return WithVendorDefault(h, flags, [&](CVendorRequestV2& t) { return t.ReadByte06(value); });
}
bool KesVendorCtl70Out(DevInst h, std::uint32_t flags, std::uint32_t argument) {
  return With(h, flags, Rule::DefaultNoRoute, [&](CVendorCmdCommon& t) { return t.VendorCtl70Out(argument); });
}
bool KesVendorCtl70In(DevInst h, std::uint32_t flags, std::uint8_t value, std::span<std::uint8_t> buffer,
                      std::uint32_t& count) {
  return With(h, flags, Rule::DefaultNoRoute, [&](CVendorCmdCommon& t) { return t.VendorCtl70In(value, buffer, count); });
}

bool KesSignalRemoval(DevInst h) {
  std::lock_guard<std::mutex> g(g_currentLock);
  // A zero handle means "whatever device is current"; a nonzero one must match. The lock keeps the
  // device from being swapped out of the slot during the signal.
  if (!g_current || (h != 0 && h != g_currentInst)) return false;
  g_current->SignalRemoval();
  return true;
}

// ---- resets ----

namespace {

bool ResetCurrent(std::uint8_t type, std::uint16_t value, std::uint32_t flags, std::uint32_t waitTimeMs,
                  DevInst& outInst) {
  CKesCam* dev = Current();
  std::uint32_t rc = usb::kErrInvalidParameter;
  if (dev) {
    KnownCapabilities known;
    const KnownCapabilities* pKnown = nullptr;
    const CapabilityRecord* caps = dev->Capabilities();
    // Type 7 always probes the device again; the other types reuse the recorded unit id and path
    // bits only when the caller sets kCmdFlagKnownCaps.
    if (type != 7 && (flags & kCmdFlagKnownCaps) && caps) {
      known.byExtensionUnitId = caps->byExtensionUnitId;
      known.bVendorRequests = caps->bVendorRequests;
      known.bOneByteProbe = caps->bOneByteProbe;
      pKnown = &known;
    }
    rc = ResetAndReopen(dev->Record(), value, type, pKnown, (flags & kCmdFlagRoute) != 0, kResetTimeLimitMs,
                        &dev->RemovalEvent(), waitTimeMs);
  }
  // On any failure, including no current device, the current device is closed and device 0 is
  // opened in its place; outInst gets that instance, which is 0 if nothing opened.
  if (rc != 0) {
    OutputDebugString(StrFormat("Reset type %u failed with %u; reopening the first device\n",
                                static_cast<unsigned>(type), static_cast<unsigned>(rc)));
    CloseCurrentDevice();
    outInst = OpenDeviceByIndex(0);
    return false;
  }
  // The record now belongs to the reopened device, so transports are built again from it; with no
  // usable default transport the call fails but the device stays current.
  dev->RebuildTransports();
  if (!dev->Choose(0)) return false;
  const DevInst inst = DevInstFromId(dev->Record().strDeviceInstance);
  {
    std::lock_guard<std::mutex> g(g_currentLock);
    // The instance can change across a reset, so the slot's handle is updated and older handles
    // stop matching.
    g_currentInst = inst;
  }
  outInst = inst;
  return true;
}

}  // namespace

bool KesResetToUpdateFW(std::uint16_t value, std::uint32_t flags, std::uint32_t waitTimeMs, DevInst& outInst) {
  return ResetCurrent(7, value, flags, waitTimeMs, outInst);
}
bool KesResetToRomWait(std::uint32_t flags, std::uint32_t waitTimeMs, DevInst& outInst) {
  return ResetCurrent(9, 0, flags, waitTimeMs, outInst);
}
bool KesResetToRomByVendor(std::uint32_t flags, std::uint32_t waitTimeMs, DevInst& outInst) {
  return ResetCurrent(10, 0, flags, waitTimeMs, outInst);
}

std::uint32_t ResetAndReopen(DeviceRecord& record, std::uint16_t v, std::uint8_t t, const KnownCapabilities* known,
                             bool forceExtUnit, std::uint32_t timeLimitMs, CEvent* removal, std::uint32_t waitTimeMs) {
  if (!record.IsValid()) return usb::kErrInvalidParameter;
  IClock& clock = Clock();
  auto backend = UsbBackend();
  if (!backend) return kErrPathNotFound;

  // Path choice.
  std::uint8_t unitId = 0;
  bool vendor = false;
  bool oneByte = false;
  // Type 10 always takes the vendor path with unit id 0, so forceExtUnit has no effect on it.
  if (t == 10) {
    vendor = true;
  } else if (known) {
    unitId = known->byExtensionUnitId;
    vendor = known->bVendorRequests;
    oneByte = known->bOneByteProbe;
  } else {
    std::array<std::uint8_t, 9> head{};
    std::vector<std::uint8_t> config;
    // Reads the 9-byte configuration header first; its total length at offset 2 sizes the second
    // read. A failed second read leaves config empty, so no extension unit is found.
    if (GetDescriptor(record.ref, kDescConfiguration, 0, 0, head) == 0 && ReadLE16(head, 2) >= head.size()) {
      config.assign(ReadLE16(head, 2), 0);
      if (GetDescriptor(record.ref, kDescConfiguration, 0, 0, config) != 0) config.clear();
    }
    std::array<std::uint8_t, 32> status{};
    // Four 8-byte status pages fill the 32-byte array; the vendor path is taken when the signature
    // appears at offset 24.
    vendor = raw::VendorStatusPages(record, 4, status) == 0 &&
             std::equal(kQualifySignature.begin(), kQualifySignature.end(), status.begin() + 24);
    if (!vendor) {
      std::uint8_t b = 0;
      // The one-byte query is tried only when the status pages did not match; success selects the
      // alternate reset request on the extension-unit path.
      oneByte = raw::VendorQuery06(record, 0, b) == 0;
    }
    bool qualified = false;
    const int unit = FindExtensionUnit(config);
    if (unit >= 0) {
      unitId = static_cast<std::uint8_t>(unit);
      qualified = raw::ExtQualify(record, unitId);
    }
    // A device found neither by status pages nor by qualifying an extension unit fails here before
    // any reset traffic.
    if (!vendor && !qualified) return kVcmdFail;
  }
  // Forcing the extension unit needs a nonzero unit id; with none found the vendor choice stands.
  if (forceExtUnit && unitId > 0) vendor = oneByte = false;
  const bool extPath = !vendor;
  std::uint16_t m = v;
  // On the plain extension-unit path modes 0 and 1 swap (v 0 sends m 1, v 1 sends m 0); other
  // values pass through, and the other paths send v unchanged.
  if (extPath && !oneByte && v != 2) {
    if (v == 0) m = 1;
    else if (v == 1) m = 0;
  }

  // Preparation: the chip identity decides an extra settling time after the reset.
  bool slowChip = false;
  if (t != 10) {
    std::array<std::uint8_t, 2> id{};
    const std::uint8_t one = 0x01;
    if (vendor) {
      // The chip id and the one-byte write are best effort: their status codes are not checked,
      // and a failed read leaves id zeroed for the row lookup.
      raw::VendorReadMem(record, kChipIdAddress, id);
      raw::VendorWriteMem(record, kResetPrepAddress, std::span<const std::uint8_t>(&one, 1));
    } else {
      raw::ExtReadMem(record, unitId, kChipIdAddress, id);
      raw::ExtWriteMem(record, unitId, kResetPrepAddress, std::span<const std::uint8_t>(&one, 1));
    }
    // This check keeps only the high nibble of the second byte.
    slowChip = ChipIdRowOf(id[0], static_cast<std::uint8_t>(id[1] & 0xF0)).slowRestart;
  } else {
    // From here type 10 is sent as type 9, so on the vendor path it becomes request 0x22 in
    // VendorReset.
    t = 9;
  }

  // The reset, repeated while the device is not ready; those pauses count against the limit.
  std::uint64_t spent = 0;
  for (;;) {
    std::uint32_t rc;
    // Type 9 always goes out with mode 0 here.
    if (extPath && !oneByte) rc = raw::ExtReset(record, unitId, t, t == 9 ? 0 : m);
    else if (extPath) rc = raw::VendorAltReset(record, t, m);
    else rc = raw::VendorReset(record, t, m);
    if (rc == 0) break;
    if (rc != usb::kErrNotReady) return rc;
    // The pause is taken only if it still fits: with a 1000 ms limit, pauses at 300, 600 and 900
    // ms are allowed, and the fourth not-ready answer returns a timeout.
    if (spent + kNotReadyPauseMs > timeLimitMs) return usb::kErrTimeout;
    clock.Sleep(kNotReadyPauseMs);
    spent += kNotReadyPauseMs;
  }

  // Copied before Release because the rediscovery below compares every candidate against it.
  const std::string oldLocation = record.strLocationPath;
  // From here every failure returns with the caller's record released; it is filled again only on
  // success.
  record.Release();

  // Let the device leave the bus.
  if (m != 2 && m != 5) {
    if (removal) {
      // The event is reset before waiting, so only a removal signalled from now on ends the wait
      // early; without one the full waitTimeMs passes.
      removal->Reset();
      clock.WaitForEvent(*removal, waitTimeMs);
    } else {
      clock.Sleep(waitTimeMs);
    }
    if (slowChip) clock.Sleep(kSlowChipExtraMs);
  }

  // Rediscovery by location path. The whole search, its pauses and the time the opens take,
  // stays within the limit.
  const std::uint64_t searchStart = clock.NowMs();
  // Time already spent in not-ready pauses counts toward the same limit as the search.
  auto exceeded = [&] { return spent + (clock.NowMs() - searchStart) > timeLimitMs; };
  DeviceRecord found;
  bool accepted = false;
  while (!accepted) {
    if (exceeded()) return usb::kErrTimeout;
    std::vector<CandidateEntry> list;
    const std::uint32_t rc = EnumerateAudioDevices(list);
    if (rc != 0) {
      clock.Sleep(kNoCandidatePauseMs);
      continue;
    }
    bool restart = false;
    for (std::size_t i = 0; i < list.size() && !accepted && !restart; ++i) {
      if (exceeded()) return usb::kErrTimeout;
      DeviceRecord temp;
      const std::uint32_t orc = OpenDeviceRecord(list[i].functionInstance, temp);
      // A not-found open pauses longer and restarts from a fresh enumeration, since later entries
      // of this list may be out of date.
      if (orc == usb::kErrNotFound) {
        clock.Sleep(kNoRootHubPauseMs);
        restart = true;
        continue;
      }
      if (orc != 0) continue;
      // Containment is tested both ways, so a location path that got longer or shorter across the
      // reset still matches.
      const bool same = LocationPathContains(temp.strLocationPath, oldLocation) ||
                        LocationPathContains(oldLocation, temp.strLocationPath);
      if (!same) continue;
      usb::UsbNode n;
      const bool nameReadable = backend->GetNode(temp.strDeviceInstance, n) == 0 && !n.objectName.empty();
      // Outside modes 2 and 5, a match also needs a readable nonempty object name for its
      // instance; without one it is skipped and searched for again.
      if (m == 2 || m == 5 || nameReadable) {
        found = std::move(temp);
        accepted = true;
      }
    }
    // A full pass without a match pauses before enumerating again; a restart has already paused.
    if (!accepted && !restart) clock.Sleep(kNoCandidatePauseMs);
  }

  // Wait until the device answers.
  for (;;) {
    std::uint32_t rc;
    if (extPath && !oneByte) {
      std::array<std::uint8_t, 8> page{};
      rc = raw::ExtGetDevStatus(found, unitId, 0, page);
    } else {
      std::uint8_t b = 0;
      // The query uses the caller's v, not the mapped m, and v 2 is sent as 1.
      rc = raw::VendorQuery06(found, v == 2 ? 1 : v, b);
    }
    // Only "not connected" keeps waiting; any other result, error or not, ends the wait and the
    // reset counts as done.
    if (rc != usb::kErrDeviceNotConnected) break;
    if (exceeded()) return usb::kErrTimeout;
    clock.Sleep(kAnswerPauseMs);
  }
  record = std::move(found);
  return 0;
}

// ---- raw command path ----

namespace raw {
namespace {

constexpr std::uint32_t kRawChunk = 8;

std::uint32_t SetBlock(const DeviceRecord& r, std::uint8_t unit, CmdBlock block) {
  // The unit id and interface number both go into the request's index; the 8-byte block is the
  // whole payload.
  return ClassRequest(r.ref, kReqTypeClassOut, kUacSetCur, kSelectorCommand, unit, r.byInterfaceNumber, block, false);
}

// After a failed phase: read the status block, then abort the command.
void Recover(const DeviceRecord& r, std::uint8_t unit) {
  std::array<std::uint8_t, 8> status{};
  // The status read is only part of the recovery order; its content and result are discarded
  // before the abort block goes out.
  ClassRequest(r.ref, kReqTypeClassIn, kUacGetCur, kSelectorCommand, unit, r.byInterfaceNumber, status, true);
  SetBlock(r, unit, kAbortBlock);
}

// Byte 0 stays 0, byte 1 holds op, the address goes into bytes 2..3 and the length into 4..5,
// little-endian; bytes 6..7 stay 0.
CmdBlock Block(std::uint8_t op, std::uint16_t a, std::uint16_t l) {
  CmdBlock b{0x00, op, 0, 0, 0, 0, 0, 0};
  WriteLE16(b, 2, a);
  WriteLE16(b, 4, l);
  return b;
}

// Reads data in 8-byte chunks, the last one asked with the remaining length.
std::uint32_t ReadChunks(const DeviceRecord& r, std::uint8_t unit, std::span<std::uint8_t> buffer) {
  for (std::size_t at = 0; at < buffer.size(); at += kRawChunk) {
    // A 20-byte buffer is read as 8, 8 and 4 bytes.
    const std::size_t n = std::min<std::size_t>(kRawChunk, buffer.size() - at);
    std::uint32_t got = 0;
    const std::uint32_t rc = ClassRequest(r.ref, kReqTypeClassIn, kUacGetCur, kSelectorData, unit, r.byInterfaceNumber,
                                          buffer.subspan(at, n), true, &got);
    if (rc) return rc;
    // A short transfer stops the read with kErrBadLength instead of leaving a gap in the buffer.
    if (got != n) return kErrBadLength;
  }
  return 0;
}

}  // namespace

bool ExtQualify(const DeviceRecord& record, std::uint8_t unitId) {
  CSyncOperate lock(RawPathLock());
  // The same layout as Block with op 0xD0, address 0 and length 8.
  if (SetBlock(record, unitId, {0x00, 0xD0, 0, 0, 8, 0, 0, 0}) != 0) {
    Recover(record, unitId);
    return false;
  }
  std::array<std::uint8_t, 8> answer{};
  if (ReadChunks(record, unitId, answer) != 0) {
    Recover(record, unitId);
    return false;
  }
  // A signature mismatch returns false without recovery, since both phases completed.
  return answer == kQualifySignature;
}

std::uint32_t ExtGetDevStatus(const DeviceRecord& record, std::uint8_t unitId, std::uint16_t page,
                              std::span<std::uint8_t> buffer8) {
  // Only the first 8 bytes of a larger buffer are filled.
  if (buffer8.size() < 8) return usb::kErrInvalidParameter;
  CSyncOperate lock(RawPathLock());
  std::uint32_t rc = SetBlock(record, unitId, Block(0xCD, page, 8));
  if (rc == 0) rc = ReadChunks(record, unitId, buffer8.first(8));
  if (rc) Recover(record, unitId);
  return rc;
}

std::uint32_t ExtReadMem(const DeviceRecord& record, std::uint8_t unitId, std::uint16_t address,
                         std::span<std::uint8_t> buffer) {
  // The length field holds 16 bits, so larger requests are refused before the lock is taken.
  if (buffer.size() > 0xFFFF) return usb::kErrInvalidParameter;
  CSyncOperate lock(RawPathLock());
  std::uint32_t rc = SetBlock(record, unitId, Block(0xC2, address, static_cast<std::uint16_t>(buffer.size())));
  if (rc == 0) rc = ReadChunks(record, unitId, buffer);
  if (rc) Recover(record, unitId);
  return rc;
}

std::uint32_t ExtWriteMem(const DeviceRecord& record, std::uint8_t unitId, std::uint16_t address,
                          std::span<const std::uint8_t> data) {
  if (data.size() > 0xFFFF) return usb::kErrInvalidParameter;
  CSyncOperate lock(RawPathLock());
  std::uint32_t rc = SetBlock(record, unitId, Block(0x82, address, static_cast<std::uint16_t>(data.size())));
  // The chunk loop stops at the first failure, and one recovery follows for the whole command.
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

std::uint32_t ExtReset(const DeviceRecord& record, std::uint8_t unitId, std::uint8_t type, std::uint16_t mode) {
  CSyncOperate lock(RawPathLock());
  CmdBlock b{0x00, type, 0, 0, 0, 0, 0, 0};
  // The mode goes into bytes 2..3, but type 9 always sends 0 there.
  WriteLE16(b, 2, type == 9 ? 0 : mode);
  const std::uint32_t rc = SetBlock(record, unitId, b);
  // A device that has already disconnected gets no status read or abort.
  if (rc && rc != usb::kErrDeviceNotConnected) Recover(record, unitId);
  return rc;
}

std::uint32_t VendorStatusPages(const DeviceRecord& record, std::uint32_t pages, std::span<std::uint8_t> buffer) {
  // Page p fills bytes p*8 to p*8+7; a buffer smaller than pages*8 is refused.
  if (buffer.size() < pages * 8) return usb::kErrInvalidParameter;
  for (std::uint32_t p = 0; p < pages; ++p) {
    std::uint32_t got = 0;
    const std::uint32_t rc =
        VendorRequest(record.ref, kReqTypeVendorIn, 0x07, static_cast<std::uint16_t>(p), 0, buffer.subspan(p * 8, 8), true, &got);
    if (rc) return rc;
    // A short page fails the whole read with kVcmdFail, unlike the kErrBadLength of the other raw
    // reads.
    if (got != 8) return kVcmdFail;
  }
  return 0;
}

std::uint32_t VendorReadMem(const DeviceRecord& record, std::uint16_t address, std::span<std::uint8_t> buffer) {
  std::uint32_t got = 0;
  // The address goes into the request's index and the value is 0; a short transfer returns
  // kErrBadLength.
  const std::uint32_t rc = VendorRequest(record.ref, kReqTypeVendorIn, 0x25, 0, address, buffer, true, &got);
  if (rc) return rc;
  return got == buffer.size() ? 0 : kErrBadLength;
}

std::uint32_t VendorWriteMem(const DeviceRecord& record, std::uint16_t address, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  return VendorRequest(record.ref, kReqTypeVendorOut, 0x24, 0, address, copy, false);
}

std::uint32_t VendorReset(const DeviceRecord& record, std::uint8_t type, std::uint16_t mode) {
  std::uint8_t request;
  // Only reset types 7, 8 and 9 have a request here; any other type returns kVcmdInvalidArg
  // without traffic.
  switch (type) {
    case 7: request = 0x20; break;
    case 8: request = 0x21; break;
    case 9: request = 0x22; break;
    default: return kVcmdInvalidArg;
  }
  return VendorRequest(record.ref, kReqTypeVendorOut, request, mode, 0, {}, false);
}

std::uint32_t VendorQuery06(const DeviceRecord& record, std::uint16_t value, std::uint8_t& out) {
  std::uint8_t b = 0;
  std::uint32_t got = 0;
  const std::uint32_t rc = VendorRequest(record.ref, kReqTypeVendorIn, 0x06, value, 0, std::span<std::uint8_t>(&b, 1), true, &got);
  if (rc) return rc;
  if (got != 1) return kErrBadLength;
  // out changes only on a complete one-byte answer.
  out = b;
  return 0;
}

std::uint32_t VendorAltReset(const DeviceRecord& record, std::uint8_t type, std::uint16_t mode) {
  // Unlike VendorReset, one request carries every type, in the index, with the mode in the value.
  return VendorRequest(record.ref, kReqTypeVendorOut, 0x01, mode, type, {}, false);
}

}  // namespace raw

}  // namespace drover
