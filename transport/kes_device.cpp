#include "transport/kes_device.h"

#include <algorithm>
#include <mutex>

#include "base/ignore_result.h"
#include "base/bytes.h"
#include "base/debug_channel.h"
#include "base/strfmt.h"
#include "transport/named_lock.h"
#include "transport/port_lock.h"
#include "transport/transport_service.h"

namespace drover {
namespace {

constexpr std::uint16_t kOpenPokeAddress = 0xC3BA;
constexpr std::uint32_t kBlockEraseSize = 0x10000;

// The current device. The worker thread opens, uses and closes it; the dialog thread only
// signals its removal event, under the lock.
std::mutex g_currentLock;
std::unique_ptr<CKesCam> g_current;
DevInst g_currentInst = 0;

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

void SetCurrent(std::unique_ptr<CKesCam> dev, DevInst inst) {
  std::unique_ptr<CKesCam> old;
  {
    std::lock_guard<std::mutex> g(g_currentLock);
    old = std::move(g_current);
    g_current = std::move(dev);
    g_currentInst = g_current ? inst : 0;
  }
}

enum class Rule { Default, DefaultNoRoute, Own, ExtOnly };

CVendorCmdCommon* Pick(CKesCam& dev, std::uint32_t flags, Rule rule) {
  switch (rule) {
    case Rule::Default: return dev.Choose(flags);
    case Rule::DefaultNoRoute: return dev.Choose(flags & ~kCmdFlagRoute);
    case Rule::Own:
      if (flags & kCmdFlagRoute) return dev.ExtUnit();
      return dev.VendorReq() ? static_cast<CVendorCmdCommon*>(dev.VendorReq()) : dev.ExtUnit();
    case Rule::ExtOnly: return dev.ExtUnitOnly();
  }
  return nullptr;
}

template <typename F>
bool With(DevInst h, std::uint32_t flags, Rule rule, F&& f) {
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
  CVendorCmdCommon* t = dev->Choose(flags & ~kCmdFlagRoute);
  return t != nullptr && t == dev->VendorReq() && f(*dev->VendorReq()) == 0;
}

}  // namespace

// ---- device objects ----

CCamDev::CCamDev(const DeviceRecord& source) {
  m_dwStatus = OpenDeviceRecord(source.strOpenedInstance, m_record);
  if (m_dwStatus != 0) return;
  if (source.pCapabilities) {
    m_record.pCapabilities = std::make_shared<CapabilityRecord>(*source.pCapabilities);
  } else {
    QueryCapabilities(m_record, false);
  }
}

CKesCam::CKesCam(const DeviceRecord& source) : CCamDev(source) {
  if (m_dwStatus != 0) return;
  RebuildTransports();
  // A reset brings the device back at the same port, so the watch holds for the object's life.
  m_departure = std::make_unique<CDepartureWatch>(m_record.strLocationPath, m_removal);
}

CKesCam::~CKesCam() {
  m_departure.reset();
  // The transports refer to the record; they go first.
  m_pExtUnit.reset();
  m_pVendor.reset();
}

void CKesCam::SignalRemoval() { m_removal.Set(); }

void CKesCam::RebuildTransports() {
  m_pExtUnit.reset();
  m_pVendor.reset();
  if (!m_record.pCapabilities && m_record.IsValid()) QueryCapabilities(m_record, false);
  const CapabilityRecord* caps = m_record.pCapabilities.get();
  if (!caps) return;
  if (caps->bHasExtensionUnit) m_pExtUnit = std::make_unique<CExtUnit>(m_record, caps->byExtensionUnitId);
  if (caps->bVendorRequests) m_pVendor = std::make_unique<CVendorRequestV2>(m_record);
}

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
  DeviceRecord temp;
  if (OpenDeviceRecord(entry.functionInstance, temp) != 0) return 0;
  if (!survey) {
    // The chip expects this one-byte write as soon as a host opens it; its outcome does not
    // matter (a device without vendor requests simply refuses it).
    CVendorRequestV2 poke(temp);
    const std::uint8_t zero = 0;
    static_cast<void>(poke.WriteMem(kOpenPokeAddress, std::span<const std::uint8_t>(&zero, 1)));
  }
  if (!QueryCapabilities(temp, false) || !temp.pCapabilities->bAccepted) return 0;
  auto dev = std::make_unique<CKesCam>(temp);
  temp.Release();
  if (dev->Status() != 0 || !dev->Capabilities() || !dev->Capabilities()->bAccepted) return 0;
  const DevInst inst = DevInstFromId(dev->Record().strDeviceInstance);
  SetCurrent(std::move(dev), inst);
  return inst;
}

// The candidate at the same place as a device that was reset, opened as the current device.
DevInst OpenDeviceAtLocation(const std::string& location) {
  if (location.empty()) return 0;
  std::vector<CandidateEntry> list;
  if (EnumerateAudioDevices(list) != 0) return 0;
  for (const CandidateEntry& e : list) {
    if (LocationPathContains(e.locationPath, location) || LocationPathContains(location, e.locationPath))
      return OpenCandidate(e, false);  // the job keeps its port
  }
  return 0;
}

}  // namespace

DevInst OpenDeviceByIndex(std::uint32_t n) {
  {
    std::lock_guard<std::mutex> g(g_currentLock);
    if (g_current) return g_currentInst;
  }
  std::vector<CandidateEntry> list;
  if (EnumerateAudioDevices(list) != 0 || n >= list.size()) return 0;
  return OpenCandidate(list[n], false);
}

DevInst OpenDeviceForSurvey(const CandidateEntry& entry) {
  {
    std::lock_guard<std::mutex> g(g_currentLock);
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
  return ReadStringDescriptor(dev->Record(), dev->Capabilities()->ManufacturerIndex(), manufacturer) == 0;
}

bool GetManufacturerString(std::string& manufacturer) {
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
  return WithExt(h, [&](CExtUnit& t) { return t.ChangeDataControlSize(size) ? 0u : 1u; });
}
bool KesOtpRead(DevInst h, std::uint32_t, std::uint32_t address, std::span<std::uint8_t> buffer) {
  return WithExt(h, [&](CExtUnit& t) { return t.OTPRead(address, buffer); });
}
bool KesOtpPrgmFailAddr(DevInst h, std::uint32_t, std::span<std::uint8_t> record19) {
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
  if (!g_current || (h != 0 && h != g_currentInst)) return false;
  g_current->SignalRemoval();
  return true;
}

// ---- resets ----

namespace {

bool ResetCurrent(ResetType type, std::uint16_t value, std::uint32_t flags, std::uint32_t waitTimeMs,
                  DevInst& outInst) {
  CKesCam* dev = Current();
  std::uint32_t rc = usb::kErrInvalidParameter;
  if (dev) {
    KnownCapabilities known;
    const KnownCapabilities* pKnown = nullptr;
    const CapabilityRecord* caps = dev->Capabilities();
    if (type != ResetType::UpdateFirmware && (flags & kCmdFlagKnownCaps) && caps) {
      known.byExtensionUnitId = caps->byExtensionUnitId;
      known.bVendorRequests = caps->bVendorRequests;
      known.bOneByteProbe = caps->bOneByteProbe;
      pKnown = &known;
    }
    rc = ResetAndReopen(dev->Record(), value, type, pKnown, (flags & kCmdFlagRoute) != 0, kResetTimeLimitMs,
                        &dev->RemovalEvent(), waitTimeMs);
  }
  if (rc != 0) {
    // Only the device that was reset may be taken up again: with several devices connected
    // the first candidate may be another one, which this run must never send commands to.
    const std::string location = dev ? dev->Record().strLocationPath : std::string();
    OutputDebugString(StrFormat("Reset type %u failed with %u; reopening the device at its port\n",
                                static_cast<unsigned>(type), static_cast<unsigned>(rc)));
    CloseCurrentDevice();
    outInst = OpenDeviceAtLocation(location);
    return false;
  }
  dev->RebuildTransports();
  if (!dev->Choose(0)) {
    // Back, but gone again while it was probed: drop it, so that the flow's handle (now 0)
    // and the transport agree and the next open looks for the device afresh.
    CloseCurrentDevice();
    outInst = 0;
    return false;
  }
  const DevInst inst = DevInstFromId(dev->Record().strDeviceInstance);
  {
    std::lock_guard<std::mutex> g(g_currentLock);
    g_currentInst = inst;
  }
  outInst = inst;
  return true;
}

}  // namespace

bool KesResetToUpdateFW(std::uint16_t value, std::uint32_t flags, std::uint32_t waitTimeMs, DevInst& outInst) {
  return ResetCurrent(ResetType::UpdateFirmware, value, flags, waitTimeMs, outInst);
}
bool KesResetToRomWait(std::uint32_t flags, std::uint32_t waitTimeMs, DevInst& outInst) {
  return ResetCurrent(ResetType::Restart, 0, flags, waitTimeMs, outInst);
}
bool KesResetToRomByVendor(std::uint32_t flags, std::uint32_t waitTimeMs, DevInst& outInst) {
  return ResetCurrent(ResetType::RestartByVendor, 0, flags, waitTimeMs, outInst);
}

}  // namespace drover
