// CParseArg: device preparation, the IC-type search for the firmware file and the actions.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "app/firmware_choice.h"
#include "app/parse_arg.h"
#include "app/signal_stop.h"
#include "base/file_util.h"
#include "base/settings.h"
#include "base/status.h"
#include "base/strfmt.h"
#include "base/trace.h"
#include "engine/dev_flow.h"
#include "engine/chip_family.h"
#include "engine/devflow_factory.h"
#include "engine/update_rules.h"
#include "image/ic_type.h"
#include "resources/resource.h"
#include "transport/enumeration.h"
#include "transport/kes_device.h"
#include "transport/port_lock.h"

namespace drover {

namespace {


constexpr const char* kLoadFileFailText = "Load File Data Fail!\n";
constexpr const char* kGetIcInfoFailText = "Get IC Info Fail\n";

// Configuration block header: image kind byte, then the signature byte.
constexpr std::uint8_t kBlockSignature = 0xA5;
// The image kinds a firmware file for the command line may carry.
constexpr std::uint8_t kAcceptableKinds[] = {0x55, 0x12, 0x11, 0x40, 0x60};

enum class BlockLook { NoMarker, Acceptable, OtherKind };

// The block header at offset of the image; bytes beyond the image (or beyond the 2 MiB a work
// copy holds) are not there, so a header cut off by the end is no block.
BlockLook LookAtBlock(std::span<const std::uint8_t> image, std::size_t offset) {
  if (offset >= image.size()) return BlockLook::NoMarker;
  const std::size_t available = std::min(image.size() - offset, kSearchCopyLimit);
  if (available < 2) return BlockLook::NoMarker;
  const std::uint8_t kind = image[offset];
  if (image[offset + 1] != kBlockSignature) return BlockLook::NoMarker;
  const bool acceptable = std::find(std::begin(kAcceptableKinds), std::end(kAcceptableKinds), kind) !=
                          std::end(kAcceptableKinds);
  return acceptable ? BlockLook::Acceptable : BlockLook::OtherKind;
}

// Whether definition (with its ConfigAddress) sees an acceptable block in the image: at
// ConfigAddress, else at the image start.
bool BlockFits(std::span<const std::uint8_t> image, std::uint32_t configAddress) {
  if (image.size() < configAddress) {
    switch (LookAtBlock(image, 0)) {
      case BlockLook::NoMarker: return false;
      case BlockLook::Acceptable: return true;
      case BlockLook::OtherKind: break;  // the look at ConfigAddress decides
    }
  }
  BlockLook look = LookAtBlock(image, configAddress);
  if (look == BlockLook::NoMarker) look = LookAtBlock(image, 0);
  return look == BlockLook::Acceptable;
}

}  // namespace

bool CParseArg::LoadFileArgument(CDevFlow& flow, const std::string& path) {
  flow.m_strFwFile = path;
  std::vector<std::uint8_t> data;
  if (!LoadFile(path, data)) return false;
  flow.m_pFileData = std::move(data);
  flow.m_pFileCopy = flow.m_pFileData;
  flow.m_pFileImage.reset();
  return true;
}

bool CParseArg::FindFittingIcType(CDevFlow& flow) {
  EngineContext& engine = m_ctx.engine;
  if (!engine.pIcType) {
    engine.pIcType = std::make_unique<CICTypeIni>(engine.uIniType);
    engine.pIcType->BuildDefinitionList();
  }
  const std::size_t count = engine.pIcType->DefinitionCount();
  for (std::size_t i = 0; i < count; ++i) {
    // The image parse reads the active definition, so definition i becomes the active one.
    if (!engine.pIcType->SelectAndMatchRegisters(flow.m_byChipId[0], flow.m_byChipId[1], i)) continue;
    if (!BlockFits(flow.m_pFileData, engine.pIcType->ConfigAddress())) continue;
    if (!flow.m_pFileData.empty() && flow.DEV_ParseImage(flow.m_pFileData)) return true;
  }
  return false;
}

bool CParseArg::RecreateDeviceFlow() {
  TraceScope scope("CParseArg::RecreateDeviceFlow");
  const DevInst handle = m_ctx.pDevFlow ? m_ctx.pDevFlow->m_hDevice : 0;
  RecreateDevFlow(m_ctx.pDevFlow, m_ctx.engine, true, true);
  if (m_ctx.pDevFlow) return true;
  // No device-flow object serves this memory: nobody would close the device later.
  if (handle != 0) CloseCurrentDevice();
  TraceFail(scope, StrFormat("No device flow for memory type %u\n", m_ctx.engine.uMemoryType));
  SetLastStatus(kIdNotSupport);
  return false;
}

namespace {

// A device another run holds may be off the bus for that run's reset: it cannot be counted,
// and every device after it moves one number down until it is back. A run by number that
// found nothing says so, so that the operator waits or pins each run to its port.
void NoteHeldDevicesOffTheBus() {
  if (!GetPortPolicy().pinnedPort.empty()) return;
  std::vector<CandidateEntry> list;
  static_cast<void>(EnumerateAudioDevices(list));  // an empty bus leaves the list empty
  std::set<std::string> present;
  for (const CandidateEntry& e : list) present.insert(PortPathFromLocation(e.locationPath));
  for (const auto& [port, state] : PortsHeldByOtherJobs()) {
    if (present.count(port) != 0) continue;
    std::fprintf(stderr,
                 "drover: the device at port %s is off the bus while process %ld holds it (a reset, or unplugged); "
                 "device numbers (-d) count only the devices on the bus and are shifted until it is back: pin "
                 "each run with DROVER_PORT=PATH\n",
                 port.c_str(), state.holderPid);
  }
}

}  // namespace

int CParseArg::PrepareDevice() {
  TraceScope scope("CParseArg::PrepareDevice");
  OpenResultFile();
  if (LoadICTypeIni()) {
    m_ctx.pDevFlow->DEV_RefreshDeviceInfo();
    m_strDeviceInstance = GetDevicePath();
    SetLastStatus(0);
    return 1;
  }
  m_resultFile.Write("fail");
  m_resultFile.Close();
  Print(kGetIcInfoFailText);
  PrintPrompt();
  ReportFailure(false);
  return 0;
}

int CParseArg::LoadICTypeIni() {
  TraceScope scope("CParseArg::LoadICTypeIni");
  if (!m_ctx.pDevFlow) {
    TraceFail(scope, "No device flow\n");
    SetLastStatus(kIdNotSupport);
    return 0;
  }
  CDevFlow* flow = m_ctx.pDevFlow.get();

  // 1. The device.
  if (ConfigInt("CheckVIDPID_INI", 0) != 0) {
    if (!flow->DEV_OpenDeviceByVIDPID()) return 0;
  } else {
    if (m_iFirstDevice < 0) {
      // No index is tried at all; the run must still end as a failure.
      TraceFail(scope, StrFormat("Invalid device index %d\n", m_iFirstDevice));
      SetLastStatus(kIdDetectFail);
      return 0;
    }
    // Device numbers count every device on the bus, held by another run or not: "-d 1" must
    // not slide onto another device while the first one is busy.
    PortPolicy policy = GetPortPolicy();
    policy.keepNumbering = true;
    SetPortPolicy(policy);
    bool opened = false;
    for (std::int64_t i = m_iFirstDevice; i < static_cast<std::int64_t>(m_iFirstDevice) + 3 && i <= INT32_MAX; ++i) {
      if (flow->DEV_OpenDeviceByICIni(static_cast<int>(i))) {
        opened = true;
        break;
      }
    }
    if (!opened) {
      NoteHeldDevicesOffTheBus();
      return 0;
    }
  }

  // 2. Actions that need no firmware file.
  if (m_cAction == kActionVersion || m_cAction == kActionDumpSpi || m_cAction == kActionErase) return 1;
  if (m_cAction == kActionDumpOtp) {
    m_ctx.engine.uMemoryType = kMemoryOtp;
    return RecreateDeviceFlow() ? 1 : 0;
  }

  // 3. The firmware file, else (only when no file is named) the built-in image of the device.
  // A named file that cannot be loaded never lets another image be written in its place.
  const FirmwareChoice choice = ChooseFirmware(m_ctx.engine, *flow, m_strFileArg);
  const int loadResult = choice.loaded && !choice.builtIn ? 1 : 0;
  if (!choice.whyNotLoaded.empty()) {
    m_strCause = StrFormat("%s: %s", choice.name.c_str(), choice.whyNotLoaded.c_str());
    Note(m_strCause);
  } else if (choice.builtIn) {
    Note(StrFormat("no file named; %s the built-in image %s (version %s)",
                   m_cAction == kActionWrite ? "writing" : "taking", choice.name.c_str(), choice.version.c_str()));
  }
  if (!choice.loaded || flow->m_pFileData.size() < kMinimumImageSize) {
    if (loadResult) {
      m_strCause = StrFormat("%s: %zu bytes, shorter than any firmware image (at least %zu bytes)",
                             m_strFileArg.c_str(), flow->m_pFileData.size(), kMinimumImageSize);
      Note(m_strCause);
    }
    PostToDialog(UM_ERROR, kIdLoadFileFail, 0);
    TraceFail(scope, kLoadFileFailText);
    Print(kLoadFileFailText);
    return 0;
  }

  // 4. The IC type that fits the image.
  if (!FindFittingIcType(*flow)) {
    if (loadResult == 0) {
      // The built-in image fits no IC type either: a failure, not a quiet 0.
      TraceFail(scope, "No IC type fits the image\n");
      SetLastStatus(kIdWrongFirmware);
      m_strCause = StrFormat("no IC-type definition fits the chip (identity bytes 0x%02X 0x%02X) and the built-in image",
                             static_cast<unsigned>(flow->m_byChipId[0]), static_cast<unsigned>(flow->m_byChipId[1]));
    }
    return loadResult;
  }

  // 5. Another memory than SPI flash needs its own device-flow object.
  if (m_ctx.engine.uMemoryType != kMemorySpiFlash) {
    std::vector<std::uint8_t> image = flow->m_pFileData;
    if (!RecreateDeviceFlow()) {
      m_strCause = StrFormat("%s is an image for memory type %u, which this program does not write",
                             m_bFileNamed ? m_strFileArg.c_str() : "the built-in image",
                             static_cast<unsigned>(m_ctx.engine.uMemoryType));
      return 0;
    }
    flow = m_ctx.pDevFlow.get();
    if (!LoadFileArgument(*flow, flow->m_strFwFile)) {
      // The image came from the program itself: it goes over to the new object.
      flow->m_pFileData = std::move(image);
      flow->m_pFileCopy = flow->m_pFileData;
    }
  }
  return 1;
}

int CParseArg::Excute_Arg_Normal() {
  TraceScope scope("CParseArg::Excute_Arg_Normal");
  CDevFlow* flow = m_ctx.pDevFlow.get();
  if (flow) flow->m_dwCmdFlags = 0x40;

  const ActionRow* row = FindAction(m_cAction);
  if (row && !row->startText.empty()) Print(std::string(row->startText));

  if (m_cAction == kActionVersion) {
    Print(StrFormat("Current FW Version: %s!\r\n", flow ? flow->m_strFwVersion.c_str() : ""));
    PrintPrompt();
    return 0;
  }

  SetLastStatus(0);
  int result = 0;
  if (!flow || !row) {
    SetLastStatus(kIdNotSupport);
  } else {
    switch (m_cAction) {
      case kActionWrite: result = flow->DEV_Silence_WriteBin(m_strFileArg); break;
      case kActionVerify: result = flow->DEV_Silence_VerifyBin(m_strFileArg); break;
      case kActionErase: result = flow->DEV_Silence_Erase(1); break;
      case kActionDumpOtp:
      case kActionDumpSpi: result = flow->DEV_Silence_ReadBin(m_strFileArg); break;
      case kActionDetect:
        result = LoadFileArgument(*flow, m_strFileArg) ? 1 : 0;
        if (!result) {
          // Nothing else reports the missing file, and a failed run must not end as 0.
          PostToDialog(UM_ERROR, kIdLoadFileFail, 0);
          TraceFail(scope, kLoadFileFailText);
        } else {
          if (m_ctx.seams.reportOtpSpace) {
            // A report that could not read the OTP has no usage text to show: it fails.
            result = m_ctx.seams.reportOtpSpace(m_ctx, *flow) ? 1 : 0;
          } else {
            ReportNotBuilt("the OTP space report");
            result = 0;
          }
        }
        break;
      default: SetLastStatus(kIdNotSupport); break;
    }
  }

  if (result) {
    Print(std::string(row->passText));
    if (m_cAction == kActionDetect) Print(flow->m_strConnect + "\r\n");
  } else if (row && !row->failText.empty()) {
    Print(std::string(row->failText));
  }
  PrintPrompt();
  return result;
}

// ---- the reason line of a failed run ----

std::string OpenFailureCause(const DeviceOpenFailure& failure) {
  std::string what = failure.node.empty() ? std::string("a device") : "the device node " + failure.node;
  if (!failure.identity.empty()) what += " (" + failure.identity + ")";
  if (!failure.permissionDenied) return what + " could not be opened";
  return what + " could not be opened: permission denied; install the udev rule 70-drover.rules "
                "(then udevadm control --reload && udevadm trigger, and replug the device) or add the "
                "user to the group plugdev";
}

std::string StopStateText(std::uint32_t lastStep, std::uint32_t memoryType) {
  const bool otp = memoryType == kMemoryOtp;
  // Every update step runs with the chip in update mode and, on flash and EEPROM, with the
  // write protection lifted: both stay so until a later write or a power cycle.
  const std::string updateMode =
      otp ? "; the chip stays in update mode until it is written again or power-cycled"
          : "; write protection is lifted; the chip stays in update mode until it is written again or power-cycled";
  switch (lastStep) {
    case 0: return "the device's memory is untouched";
    case kIdStepErasing: return "the memory may be partly erased and holds no valid tag" + updateMode;
    case kIdStepCheckEmpty: return "the memory is erased and holds no valid tag" + updateMode;
    case kIdStepDownload:
      if (otp) return "an OTP block may be partly programmed and was not entered as valid" + updateMode;
      return "the memory is partly written and was never tagged" + updateMode;
    case kIdStepVerify: return "the memory is written but not verified, and was never tagged" + updateMode;
    case kIdStepWriteTag:
      return "the image is written and verified; its tag may be missing, so write it again" + updateMode;
    case kIdStepResetToCode:
      return "the image is written; the chip was not restarted into it: power-cycle it";
    case kIdStepRead: return "the device's memory is untouched (a read)" + updateMode;
    default: return "the memory may be partly changed and holds no valid tag" + updateMode;
  }
}

bool CParseArg::DeviceStillPresent() const {
  if (m_strDeviceInstance.empty()) return true;
  std::vector<CandidateEntry> candidates;
  if (EnumerateAudioDevices(candidates) != 0) return false;
  for (const CandidateEntry& c : candidates)
    if (c.deviceInstance == m_strDeviceInstance || c.functionInstance == m_strDeviceInstance) return true;
  return false;
}

std::string CParseArg::DescribeCause(std::uint32_t status) {
  const CDevFlow* flow = m_ctx.pDevFlow.get();
  const std::string file = m_bFileNamed ? m_strFileArg : std::string("the built-in image");
  std::optional<DeviceOpenFailure> openFailure;
  if (m_ctx.seams.lastOpenFailure) openFailure = m_ctx.seams.lastOpenFailure();

  switch (status) {
    case kIdWrongFirmware: {
      if (!flow) break;
      // The chip's identity bytes were never read (the device left or stopped answering while
      // they were asked for): the IC type the file was checked against is not the chip's.
      if (!flow->m_bChipIdRead) {
        if (!DeviceStillPresent())
          return "the device left the bus while its chip identity was read, so " + file +
                 " was checked against no IC type of its own; plug it in again and run again";
        return "the device did not answer the read of its chip identity, so " + file +
               " was checked against no IC type of its own; run again, and if it repeats check the device and its cable";
      }
      // The definition's file name ("VQ7330.INI") names the IC type.
      std::string ic = m_ctx.engine.IcType().SelectedName();
      if (const std::size_t dot = ic.rfind('.'); dot != std::string::npos) ic.resize(dot);
      return StrFormat("%s is for chip code %u; the device is a %s (chip code %u)", file.c_str(),
                       static_cast<unsigned>(flow->m_byChipCode), ic.c_str(),
                       static_cast<unsigned>(m_ctx.engine.IcType().ChipCode()));
    }
    case kIdParseFileFail:
      return file + " holds no configuration block this tool can read: it is not a firmware image";
    case kIdVidPidMismatch:
      if (flow && !flow->m_strVidPidRev.empty())
        return "the device found, " + flow->m_strVidPidRev + ", is not on the USB identity allow-list";
      if (openFailure) return OpenFailureCause(*openFailure);
      return "no device on the bus gave its USB identity: none could be opened or read (on real hardware "
             "check the access to /dev/bus/usb and the udev rule 70-drover.rules)";
    case kIdDetectFail:
      if (openFailure) return OpenFailureCause(*openFailure);
      return "no device was found on the bus";
    default: break;
  }
  if (!m_strDeviceInstance.empty() && !DeviceStillPresent()) {
    const std::string_view step = StatusText(m_uLastStep);
    return step.empty() ? std::string("the device left the bus")
                        : StrFormat("the device left the bus during \"%s\"", std::string(step).c_str());
  }
  if (m_uLastStep != 0) return StrFormat("in step \"%s\"", std::string(StatusText(m_uLastStep)).c_str());
  return std::string();
}

void CParseArg::ReportFailure(bool prepared) {
  if (const int signo = StopSignalNumber(); signo != 0) {
    std::string where = " during the preparation";
    if (prepared) {
      const std::string_view step = StatusText(m_uLastStep);
      where = step.empty() ? std::string() : StrFormat(" during \"%s\"", std::string(step).c_str());
    }
    Note(StrFormat("the run was stopped by %s%s: %s", StopSignalName(signo), where.c_str(),
                   StopStateText(prepared ? m_uLastStep.load() : 0, m_ctx.engine.uMemoryType).c_str()));
    return;
  }
  const std::uint32_t status = GetLastStatus();
  if (status == 0) return;
  const std::string_view text = StatusText(status);
  const std::string cause = m_strCause.empty() ? DescribeCause(status) : m_strCause;
  Note(StrFormat("%s (%u)%s%s", text.empty() ? "failure" : std::string(text).c_str(), status,
                 cause.empty() ? "" : ": ", cause.c_str()));
}

}  // namespace drover
