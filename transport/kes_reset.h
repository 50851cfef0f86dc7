#pragma once
// The reset that sends the chip into another firmware mode and waits until its device has left
// the bus and come back, and the raw command path it (and the open) use while no transport
// object exists for the device.
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "transport/command_tables.h"
#include "transport/enumeration.h"

namespace drover {

// Capabilities the caller already knows (skips the probe).
struct KnownCapabilities {
  std::uint8_t byExtensionUnitId = 0;
  bool bVendorRequests = false;
  bool bOneByteProbe = false;
};

// Sends reset type t with mode v to the record's device, releases it, waits for it to leave
// (removal event or waitTimeMs) and finds it again by location path within timeLimitMs as a
// whole. On 0 the record holds the rediscovered device. Errors: 87 invalid record,
// 0x80004005 probe failed, 1460 time limit, else the failing request's error.
[[nodiscard]] std::uint32_t ResetAndReopen(DeviceRecord& record, std::uint16_t v, ResetType t,
                                           const KnownCapabilities* known, bool forceExtUnit,
                                           std::uint32_t timeLimitMs, CEvent* removal, std::uint32_t waitTimeMs);

// ---- raw command path (no transport object; the extension-unit form takes the lock
// "ICOperateSyncUac_2022" and proceeds even without it). Answers are system error codes. ----
namespace raw {
[[nodiscard]] bool ExtQualify(const DeviceRecord& record, std::uint8_t unitId);
[[nodiscard]] std::uint32_t ExtGetDevStatus(const DeviceRecord& record, std::uint8_t unitId, std::uint16_t page,
                                            std::span<std::uint8_t> buffer8);
[[nodiscard]] std::uint32_t ExtReadMem(const DeviceRecord& record, std::uint8_t unitId, std::uint16_t address,
                                       std::span<std::uint8_t> buffer);
[[nodiscard]] std::uint32_t ExtWriteMem(const DeviceRecord& record, std::uint8_t unitId, std::uint16_t address,
                                        std::span<const std::uint8_t> data);
// The reset block: type in byte 1, the mode in bytes 2..3 (0 for a restart).
[[nodiscard]] std::uint32_t ExtReset(const DeviceRecord& record, std::uint8_t unitId, ResetType type,
                                     std::uint16_t mode);
[[nodiscard]] std::uint32_t VendorStatusPages(const DeviceRecord& record, std::uint32_t pages,
                                              std::span<std::uint8_t> buffer);
[[nodiscard]] std::uint32_t VendorReadMem(const DeviceRecord& record, std::uint16_t address,
                                          std::span<std::uint8_t> buffer);
[[nodiscard]] std::uint32_t VendorWriteMem(const DeviceRecord& record, std::uint16_t address,
                                           std::span<const std::uint8_t> data);
[[nodiscard]] std::uint32_t VendorReset(const DeviceRecord& record, ResetType type, std::uint16_t mode);
[[nodiscard]] std::uint32_t VendorQuery06(const DeviceRecord& record, std::uint16_t value, std::uint8_t& out);
// The reset as request 0x01 (wValue the mode, wIndex the type).
[[nodiscard]] std::uint32_t VendorAltReset(const DeviceRecord& record, ResetType type, std::uint16_t mode);
}  // namespace raw

}  // namespace drover
