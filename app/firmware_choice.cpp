/*
 * Loads the firmware a run writes into a CDevFlow's file buffers: the named file, or else a
 * built-in resource for the flow's device identity with the IC type's default as fallback. The
 * returned FirmwareChoice says whether loading succeeded and why not.
 */
#include "app/firmware_choice.h"

#include "base/file_util.h"
#include "base/strfmt.h"
#include "engine/chip_family.h"
#include "engine/dev_flow.h"
#include "image/ic_type.h"
#include "resources/resource.h"

namespace drover {

std::string FirmwareNameOf(int resourceId) {
  for (const NameNumber& row : kFirmwareNames)
    if (row.number == resourceId) return std::string(row.name);
  // Resource numbers missing from kFirmwareNames still get a name, e.g. 42 gives "#42".
  return StrFormat("#%d", resourceId);
}

FirmwareChoice ChooseFirmware(const EngineContext& engine, CDevFlow& flow, const std::string& path) {
  FirmwareChoice choice;
  flow.m_strFwFile = path;
  if (!path.empty()) {
    choice.name = path;
    std::vector<std::uint8_t> data;
    if (!LoadFile(path, data)) {
      choice.whyNotLoaded = WhyNotLoadable(path);
      // A failed named file always carries a reason.
      if (choice.whyNotLoaded.empty()) choice.whyNotLoaded = "cannot be read";
      return choice;
    }
    flow.m_pFileData = std::move(data);
  } else {
    const CICTypeIni& ic = engine.IcType();
    int id = 0;
    std::span<const std::uint8_t> data;
    if (ic.FindFirmwareId(FirmwareNameFromIdentity(flow.m_strVidPidRev), id))
      data = res::FindResource(kFirmwareResourceType, id);
    // The identity's image is tried first; the IC type's default only when that finds nothing.
    if (data.empty() && ic.GetDefaultFirmwareId(id)) data = res::FindResource(kFirmwareResourceType, id);
    // Neither image found: loaded stays false and the buffers stay untouched.
    if (data.empty()) return choice;
    flow.m_pFileData.assign(data.begin(), data.end());
    choice.builtIn = true;
    choice.name = FirmwareNameOf(id);
    choice.version = BuiltInImageVersion(flow.m_pFileData).text;
  }
  // Both paths end with the copy refreshed and any image from an earlier load dropped.
  flow.m_pFileCopy = flow.m_pFileData;
  flow.m_pFileImage.reset();
  choice.loaded = true;
  return choice;
}

}  // namespace drover
