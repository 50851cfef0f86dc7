#pragma once
// Which firmware a run writes, the same rule in both modes: the file the operator named, or,
// only when no file is named, the built-in image for the device's identity (else the IC
// type's default image). A named file that cannot be loaded is a failure of its own; another
// image is never written in its place.
#include <string>

#include "engine/engine_context.h"

namespace drover {

class CDevFlow;

struct FirmwareChoice {
  bool loaded = false;       // the flow's file buffers hold the image
  bool builtIn = false;      // the image is a built-in one (no file was named)
  std::string name;          // the file as named, or the built-in image's name ("FFU_0B05_1996")
  std::string version;       // a built-in image's version text
  std::string whyNotLoaded;  // a named file: why it cannot be loaded ("No such file or directory")
};

// Loads path into the flow's file buffers (m_strFwFile, m_pFileData, m_pFileCopy); with an
// empty path the built-in image of the device the flow has open. The buffers stay as they were
// when nothing could be loaded.
FirmwareChoice ChooseFirmware(const EngineContext& engine, CDevFlow& flow, const std::string& path);

// The built-in image's name of a resource number ("FFU_0B05_1996"); "#N" when the name table
// has none.
std::string FirmwareNameOf(int resourceId);

}  // namespace drover
