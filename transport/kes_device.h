#pragma once
// The current device of the process and the flat device access functions the engine calls:
// at most one opened codec device, its record and capabilities, its extension-unit and
// vendor-request transports, the resets that send the chip into another mode and wait for it
// to come back, and the raw command path used while no transport object exists.
//
// Every access function takes the engine's open-device handle (the DevInst that
// OpenDeviceByIndex answered) and its command flag word, and answers true when the command
// returned 0; false when it failed, when there is no current device, when the handle is not
// the current device's, or when no transport serves it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "transport/device_events.h"
#include "transport/enumeration.h"
#include "transport/ext_unit.h"
#include "transport/kes_reset.h"
#include "transport/vendor_request.h"

namespace drover {

// Command flag bits read by the transport.
inline constexpr std::uint32_t kCmdFlagKnownCaps = 0x01;  // reset: use the known capabilities
inline constexpr std::uint32_t kCmdFlagRoute = 0x20;      // use the extension-unit transport
inline constexpr std::uint32_t kCmdFlagDownload = 0x40;   // accepted, no effect here

inline constexpr std::uint32_t kResetTimeLimitMs = 15000;
inline constexpr std::uint32_t kStatusAreaSize = 104;  // 13 pages from page 0
inline constexpr std::uint32_t kOtpFailRecordSize = 19;

// An opened device: its own record and copy of the capability record.
class CCamDev {
 public:
  // Reopens the device from the source record's instance into its own record and copies the
  // source's capabilities (or queries them when it has none). Check Status() afterwards.
  explicit CCamDev(const DeviceRecord& source);
  virtual ~CCamDev() = default;
  CCamDev(const CCamDev&) = delete;
  CCamDev& operator=(const CCamDev&) = delete;

  std::uint32_t Status() const { return m_dwStatus; }  // 0 when the reopen succeeded
  DeviceRecord& Record() { return m_record; }
  const DeviceRecord& Record() const { return m_record; }
  const CapabilityRecord* Capabilities() const { return m_record.pCapabilities.get(); }

 protected:
  DeviceRecord m_record;
  std::uint32_t m_dwStatus = 0;
};

// A device with its transports and the removal event.
class CKesCam final : public CCamDev {
 public:
  explicit CKesCam(const DeviceRecord& source);
  ~CKesCam() override;

  // Sets the removal event. The transport's own device events do it when the device leaves
  // its port; the dialog may call it too, and a second signal for one departure does nothing.
  virtual void SignalRemoval();
  CEvent& RemovalEvent() { return m_removal; }

  // Rebuilds both transports from the record's capability record (queried when missing).
  void RebuildTransports();
  CExtUnit* ExtUnit() { return m_pExtUnit.get(); }
  CVendorRequestV2* VendorReq() { return m_pVendor.get(); }

  // The transport choice: the vendor-request transport when the capabilities report it and
  // it exists, else the extension unit; with the route flag the extension unit.
  CVendorCmdCommon* Choose(std::uint32_t flags);
  // The extension-unit transport only (nullptr without a unit or readable capabilities).
  CExtUnit* ExtUnitOnly();

 private:
  std::unique_ptr<CExtUnit> m_pExtUnit;
  std::unique_ptr<CVendorRequestV2> m_pVendor;
  CEvent m_removal{true, false};
  // Sets the removal event when the backend reports the device leaving its port; goes before
  // the event.
  std::unique_ptr<CDepartureWatch> m_departure;
};

// ---- open and close ----
// Opens candidate n as the current device and answers its device instance, or 0. With a
// current device it answers the remembered instance and does nothing else.
DevInst OpenDeviceByIndex(std::uint32_t n);
// Opens a candidate as the current device for a survey: without the open's one-byte write
// and without taking the port's job lock (the survey holds it shared). 0 when a device is
// already current or the candidate cannot be used.
DevInst OpenDeviceForSurvey(const CandidateEntry& entry);
// Destroys the current device, if any. Always true.
bool CloseCurrentDevice();
// The current device object (nullptr when none); for the engine's diagnostics and tests.
CCamDev* CurrentDevice();
// Device instance of the current device (0 when none).
DevInst CurrentDeviceInstance();
// Number of candidates (low 8 bits); 0 when none or on error.
std::uint8_t GetDeviceCount();

// ---- identity of the current device ----
bool GetDeviceIds(std::uint16_t& vid, std::uint16_t& pid, std::uint16_t& rev);
bool GetDeviceIdsAndManufacturer(std::uint16_t& vid, std::uint16_t& pid, std::uint16_t& rev,
                                 std::string& manufacturer);
// Only without a current device: opens candidate 0 for the question and closes it again;
// with a device open the result is left unchanged (false).
bool GetManufacturerString(std::string& manufacturer);
bool GetSerialNumberString(std::string& serial);
bool GetDeviceName(std::string& name);
// The current device's USB device instance ID ("" when none), e.g. for the removal match.
std::string GetDevicePath();
// Bus address (port) and parent hub instance of a device instance.
bool GetBusAddressAndParentHub(DevInst inst, std::uint32_t& busAddress, DevInst& hubInst);

// ---- device access functions ----
[[nodiscard]] bool KesGetDevStatus(DevInst h, std::uint32_t flags, std::span<std::uint8_t> buffer104);
[[nodiscard]] bool KesGetDevStatusFrom(DevInst h, std::uint32_t flags, std::uint32_t page, std::span<std::uint8_t> buffer);
[[nodiscard]] bool KesReadMem(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<std::uint8_t> buffer);
[[nodiscard]] bool KesWriteMem(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<const std::uint8_t> data);
[[nodiscard]] bool KesEraseFlash(DevInst h, std::uint32_t flags);
[[nodiscard]] bool KesWriteFlash(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<const std::uint8_t> data);
[[nodiscard]] bool KesNorFlashWriteTag(DevInst h, std::uint32_t flags);
[[nodiscard]] bool KesSpiRead(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<std::uint8_t> buffer);
[[nodiscard]] bool KesSpiWrite(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<const std::uint8_t> data);
[[nodiscard]] bool KesSpiReadSr(DevInst h, std::uint32_t flags, std::uint8_t& value);
[[nodiscard]] bool KesSpiWriteSr(DevInst h, std::uint32_t flags, std::uint8_t value);
[[nodiscard]] bool KesSpiEraseChip(DevInst h, std::uint32_t flags, std::uint32_t timeoutMs);
// Block size 0x10000; the route flag is not honoured.
[[nodiscard]] bool KesSpiEraseBlock(DevInst h, std::uint32_t flags, std::uint32_t address, bool wait);
[[nodiscard]] bool KesSpiWriteTag(DevInst h, std::uint32_t flags);
[[nodiscard]] bool KesEep8Erase(DevInst h, std::uint32_t flags, std::uint32_t size);
[[nodiscard]] bool KesEep8Read(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<std::uint8_t> buffer);
[[nodiscard]] bool KesEep8Write(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<const std::uint8_t> data);
[[nodiscard]] bool KesEep8WriteTag(DevInst h, std::uint32_t flags);
// The EEPROM-16 functions use the extension unit only.
[[nodiscard]] bool KesEep16Fill(DevInst h, std::uint32_t flags, std::uint32_t size);  // size bytes of 0xFF from 0
[[nodiscard]] bool KesEep16Read(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<std::uint8_t> buffer);
[[nodiscard]] bool KesEep16Write(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<const std::uint8_t> data);
[[nodiscard]] bool KesEep16WriteTag(DevInst h, std::uint32_t flags);
// Extension unit only; size in/out.
[[nodiscard]] bool KesChangeDataControlSize(DevInst h, std::uint32_t flags, std::uint32_t& size);
// OTP: extension unit only.
[[nodiscard]] bool KesOtpRead(DevInst h, std::uint32_t flags, std::uint32_t address, std::span<std::uint8_t> buffer);
[[nodiscard]] bool KesOtpPrgmFailAddr(DevInst h, std::uint32_t flags, std::span<std::uint8_t> record19);
[[nodiscard]] bool KesOtpWrite(DevInst h, std::uint32_t flags, std::uint32_t address, std::uint16_t param,
                 std::span<const std::uint8_t> data);
// Restart into the ROM without waiting for the device.
[[nodiscard]] bool KesResetToRom(DevInst h, std::uint32_t flags);
[[nodiscard]] bool KesCommand10(DevInst h, std::uint32_t flags, std::uint8_t argument);
[[nodiscard]] bool KesReadByte06(DevInst h, std::uint32_t flags, std::uint8_t& value);
[[nodiscard]] bool KesVendorCtl70Out(DevInst h, std::uint32_t flags, std::uint32_t argument);
[[nodiscard]] bool KesVendorCtl70In(DevInst h, std::uint32_t flags, std::uint8_t value, std::span<std::uint8_t> buffer,
                      std::uint32_t& count);
// Sets the current device's removal event (any thread).
[[nodiscard]] bool KesSignalRemoval(DevInst h);

// ---- resets with wait ----
// Type 7 (update firmware, with a mode value), type 9 (restart), type 10 (restart through
// vendor requests). On success the transports are rebuilt and outInst receives the device
// instance. On failure the current device is destroyed and the candidate at the same location
// path, if any, becomes current (its instance, or 0, goes to outInst): a failed reset never
// hands the run another device. A device that comes back without a usable transport is no
// longer current either (outInst 0), so the next open finds it afresh.
[[nodiscard]] bool KesResetToUpdateFW(std::uint16_t value, std::uint32_t flags, std::uint32_t waitTimeMs, DevInst& outInst);
[[nodiscard]] bool KesResetToRomWait(std::uint32_t flags, std::uint32_t waitTimeMs, DevInst& outInst);
[[nodiscard]] bool KesResetToRomByVendor(std::uint32_t flags, std::uint32_t waitTimeMs, DevInst& outInst);


}  // namespace drover
