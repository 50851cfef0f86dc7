#include "engine/device_ids.h"

#include <mutex>

#include "transport/kes_device.h"

namespace drover {
namespace {
// One lock for every flow: identity reads are rare and the copies short.
std::mutex g_identityLock;
}  // namespace

bool LoadDeviceIds(CMpConfig& flow, bool withManufacturer) {
  // The transport read runs on copies without the lock; the fields change only under it.
  std::uint16_t vid = flow.m_wVid, pid = flow.m_wPid, rev = flow.m_wRev;
  std::string manufacturer = flow.m_strManufacturer;
  const bool ok = withManufacturer ? GetDeviceIdsAndManufacturer(vid, pid, rev, manufacturer) : GetDeviceIds(vid, pid, rev);
  std::lock_guard<std::mutex> g(g_identityLock);
  flow.m_wVid = vid;
  flow.m_wPid = pid;
  flow.m_wRev = rev;
  if (withManufacturer) flow.m_strManufacturer = std::move(manufacturer);
  return ok;
}

DeviceIds ReadDeviceIds(const CMpConfig& flow) {
  std::lock_guard<std::mutex> g(g_identityLock);
  return DeviceIds{flow.m_wVid, flow.m_wPid, flow.m_wRev, flow.m_strManufacturer};
}

}  // namespace drover
