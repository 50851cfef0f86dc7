#pragma once
// The identity fields of a flow (m_wVid, m_wPid, m_wRev, m_strManufacturer) are written on the
// worker thread while the dialog may read them on its own: the download posts its result
// before it reads the identity once more, and the dialog writes its result files on that
// result. Both sides go through these two functions, which share one lock.
#include <cstdint>
#include <string>

#include "engine/mp_config.h"

namespace drover {

struct DeviceIds {
  std::uint16_t vid = 0, pid = 0, rev = 0;
  std::string manufacturer;
};

// Reads the current device's vendor, product and release numbers (and, when asked, its
// manufacturer string) through the transport into the flow's fields; a failed read leaves
// them as the transport left them. Answers whether the read succeeded.
bool LoadDeviceIds(CMpConfig& flow, bool withManufacturer);

// A consistent copy of the flow's identity fields, safe while LoadDeviceIds runs elsewhere.
DeviceIds ReadDeviceIds(const CMpConfig& flow);

}  // namespace drover
