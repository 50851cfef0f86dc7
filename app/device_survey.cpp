/*
 * Lists the USB audio candidates of the enumeration and, on request, opens each one briefly to
 * read its identity and chip through the device-flow object, then renders the results as a text
 * table or as JSON. SurveyDevices drives the path: DescribeCandidate takes the port and USB
 * identity from the device tree, and the port lock decides whether a device may be opened.
 * ReadOpenDevice then fills the entry from the open device, and AllowListAdmits sets its verdict.
 * The flow's m_hDevice is lent for each read and set back to 0 afterwards.
 */
#include "app/device_survey.h"

#include <algorithm>
#include <cstdlib>

#include "app/station_json.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "engine/dev_flow.h"
#include "engine/engine_context.h"
#include "image/ic_type.h"
#include "transport/control_transfer.h"
#include "transport/enumeration.h"
#include "transport/kes_device.h"
#include "transport/port_lock.h"

namespace drover {

namespace {

constexpr std::uint32_t kChipIdentityRegister = 0xFE21;

// The key is searched in the AsciiUpper form of the text, so keys are passed upper-case; exactly
// four hex digits must follow it. For example, "VID_0B05&PID_1996&REV_0100" with key "PID_" yields
// the digits "1996", which gives 0x1996.
bool HexField(const std::string& text, const std::string& key, std::uint16_t& out) {
  const std::size_t at = AsciiUpper(text).find(key);
  // Rejects a key whose four digits would run past the end of the text, such as a text ending in
  // "REV_01".
  if (at == std::string::npos || at + key.size() + 4 > text.size()) return false;
  const std::string digits = text.substr(at + key.size(), 4);
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) return false;
  out = static_cast<std::uint16_t>(std::strtoul(digits.c_str(), nullptr, 16));
  return true;
}

std::string MemoryTypeText(const CICTypeIni& ic) {
  return AsciiUpper(ic.GetValue(kIcConfigSection, "Project Type", ""));
}

// Reads an opened device through the device-flow object: identity, chip identity, status and
// version, all with read commands.
void ReadOpenDevice(CDevFlow& flow, EngineContext& engine, SurveyEntry& e) {
  // Cleared first so that a device that reports no status or serial leaves these empty, instead of
  // showing the previous device's text.
  flow.m_strDevStatus.clear();
  flow.m_strSerial.clear();
  flow.MP_GetDeviceInfo();
  e.vid = flow.m_wVid;
  e.pid = flow.m_wPid;
  e.rev = flow.m_wRev;
  e.identity = flow.m_strVidPidRev;
  e.manufacturer = flow.m_strManufacturer;
  e.serial = flow.m_strSerial;
  e.firmwareVersion = flow.m_strFwVersion;
  e.bootMode = flow.m_strDevStatus;
  // A zero m_bNotCacheMode counts as running code; when the boot mode is empty, SurveyTable then
  // shows "code" rather than "ROM?".
  e.runningCode = flow.m_bNotCacheMode == 0;
  std::array<std::uint8_t, 2> id{};
  // On a failed read both chip bytes stay 0, and the IC lookup below still runs with them.
  if (KesReadMem(flow.m_hDevice, 0, kChipIdentityRegister, id)) {
    // Only the high nibble of each byte is kept, so the IC lookup matches on those bits alone.
    e.chipId0 = static_cast<std::uint8_t>(id[0] & 0xF0);
    e.chipId1 = static_cast<std::uint8_t>(id[1] & 0xF0);
  }
  std::unique_ptr<CICTypeIni> ic;
  // Needs both a true return and a non-null definition; otherwise icType and memoryType stay
  // empty.
  if (SearchIcTypeByRegisters(ic, engine.uIniType, e.chipId0, e.chipId1) && ic) {
    ic->ReadIcName();
    e.icType = ic->IcName();
    e.memoryType = MemoryTypeText(*ic);
  }
  // Set even when the register read or the IC lookup failed: it records that the device was opened
  // and queried.
  e.read = true;
}

std::string Hex16(std::uint16_t v) { return StrFormat("0x%04X", v); }

}  // namespace

bool ParseHardwareIdentity(const std::string& hardwareId, std::uint16_t& vid, std::uint16_t& pid, std::uint16_t& rev,
                           std::string& identity) {
  std::uint16_t v = 0, p = 0, r = 0;
  if (!HexField(hardwareId, "VID_", v) || !HexField(hardwareId, "PID_", p) || !HexField(hardwareId, "REV_", r))
    return false;
  vid = v;
  pid = p;
  rev = r;
  // Rebuilt from the parsed numbers, so the identity is upper-case, four-digit text whatever the
  // case of the hardware ID. No output is touched unless all three fields parse.
  identity = StrFormat("VID_%04X&PID_%04X&REV_%04X", v, p, r);
  return true;
}

SurveyEntry DescribeCandidate(const CandidateEntry& c) {
  SurveyEntry e;
  e.deviceInstance = c.deviceInstance;
  e.port = PortPathFromLocation(c.locationPath);
  // The location path is preferred; the instance text is used only when the location yields no
  // port.
  if (e.port.empty()) e.port = PortPathFromInstance(c.deviceInstance);
  auto backend = UsbBackend();
  usb::UsbNode node;
  // Without a backend or node the entry keeps only its instance and port, with vid, pid and rev at
  // 0 and an empty identity, which AllowListAdmits refuses.
  if (!backend || backend->GetNode(c.deviceInstance, node) != 0) return e;
  for (const std::string& id : node.hardwareIds)
    if (ParseHardwareIdentity(id, e.vid, e.pid, e.rev, e.identity)) break;
  return e;
}

bool AllowListAdmits(CDevFlow& flow, const std::string& identity) {
  // An empty identity is refused even when the check is off.
  if (identity.empty()) return false;
  const std::uint32_t ini = ConfigInt("CheckVIDPID_INI", 0);
  if (ini == 2) return flow.DEV_CheckVidPidFile(identity) != 0;
  if (ini != 0) return flow.DEV_CheckVidPidBuiltIn(identity) != 0;
  return true;
}

std::vector<SurveyEntry> SurveyDevices(CDevFlow& flow, EngineContext& engine, bool readDevices) {
  std::vector<SurveyEntry> out;
  std::vector<CandidateEntry> candidates;
  // A failed enumeration returns an empty list, exactly as if there were no devices.
  if (EnumerateAudioDevices(candidates) != 0) return out;
  for (const CandidateEntry& c : candidates) {
    SurveyEntry e = DescribeCandidate(c);
    if (readDevices) {
      CPortLock lock;
      PortLockState state;
      // A port a job holds marks the entry busy with the holder's process, and the device is not
      // opened. An entry with no port path is opened without taking any lock.
      if (!e.port.empty() && !lock.Acquire(e.port, false, 0, &state)) {
        e.busy = true;
        e.holderPid = state.holderPid;
      } else if (const DevInst inst = OpenDeviceForSurvey(c); inst == 0) {
        e.error = "the device does not answer as a codec of this family";
      } else {
        // The handle is lent to the flow only for the read and reset to 0 after the close, so the
        // flow is not left holding a closed handle.
        flow.m_hDevice = inst;
        ReadOpenDevice(flow, engine, e);
        CloseCurrentDevice();
        flow.m_hDevice = 0;
      }
    }
    // The verdict is computed for busy and unread entries too, from the identity the device tree
    // gave.
    e.allowed = AllowListAdmits(flow, e.identity);
    out.push_back(std::move(e));
  }
  // A plain string compare on the port text, so "1-10" sorts before "1-2" and entries without a
  // port come first.
  std::sort(out.begin(), out.end(), [](const SurveyEntry& a, const SurveyEntry& b) { return a.port < b.port; });
  return out;
}

std::string SurveyTable(const std::vector<SurveyEntry>& entries) {
  if (entries.empty()) return "No USB audio device found.\n";
  const char* header[] = {"PORT", "VID:PID", "REV", "SERIAL", "ALLOWED", "IC", "CHIP ID", "BOOT", "FIRMWARE", "MEMORY"};
  std::vector<std::vector<std::string>> rows;
  rows.emplace_back(std::begin(header), std::end(header));
  for (const SurveyEntry& e : entries) {
    std::vector<std::string> r;
    r.push_back(e.port.empty() ? "?" : e.port);
    r.push_back(StrFormat("%04X:%04X", e.vid, e.pid));
    r.push_back(StrFormat("%04X", e.rev));
    r.push_back(e.serial.empty() ? "-" : e.serial);
    r.push_back(e.allowed ? "yes" : "no");
    if (e.busy) {
      r.push_back(e.holderPid > 0 ? StrFormat("busy (process %ld)", e.holderPid) : std::string("busy"));
      // Busy and unread rows pad the four remaining columns with empty cells, so every row has ten
      // cells, as the width pass below expects.
      for (int i = 0; i < 4; ++i) r.push_back("");
    } else if (!e.read) {
      r.push_back("unreadable");
      for (int i = 0; i < 4; ++i) r.push_back("");
    } else {
      r.push_back(e.icType.empty() ? "?" : e.icType);
      r.push_back(StrFormat("%02X %02X", e.chipId0, e.chipId1));
      r.push_back(e.bootMode.empty() ? (e.runningCode ? "code" : "ROM?") : e.bootMode);
      r.push_back(e.firmwareVersion.empty() ? "-" : e.firmwareVersion);
      r.push_back(e.memoryType.empty() ? "-" : e.memoryType);
    }
    rows.push_back(std::move(r));
  }
  // Each column is as wide as its longest cell, header included. Cells are separated by at least
  // two spaces, and trailing spaces are trimmed so empty last cells add nothing.
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string SurveyEntryJson(const SurveyEntry& e) {
  CJsonObject o;
  o.Str("port", e.port)
      .Str("vid", Hex16(e.vid))
      .Str("pid", Hex16(e.pid))
      .Str("rev", Hex16(e.rev))
      .Str("identity", e.identity)
      .Str("serial", e.serial)
      .Str("manufacturer", e.manufacturer)
      .Bool("allowed", e.allowed)
      .Bool("busy", e.busy);
  // holder_pid is a number only for a busy entry with a known process; otherwise it is null.
  if (e.busy && e.holderPid > 0) o.Int("holder_pid", e.holderPid);
  else o.Null("holder_pid");
  o.Bool("read", e.read);
  if (e.read) {
    // The high byte comes first: chipId0 0x20 with chipId1 0x50 gives "0x5020".
    o.Str("chip_id", StrFormat("0x%02X%02X", e.chipId1, e.chipId0))
        .Str("ic_type", e.icType)
        .Str("boot_mode", e.bootMode)
        .Bool("running_code", e.runningCode)
        .Str("firmware_version", e.firmwareVersion)
        .Str("memory_type", e.memoryType);
  } else {
    o.Null("chip_id").Null("ic_type").Null("boot_mode").Null("running_code").Null("firmware_version").Null(
        "memory_type");
  }
  if (!e.error.empty()) o.Str("error", e.error);
  return o.Text();
}

std::string SurveyJson(const std::vector<SurveyEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Objects are separated by a comma, a newline and a space; an empty list gives "[]" followed
    // by a newline.
    out += i ? ",\n " : "";
    out += SurveyEntryJson(entries[i]);
  }
  return out + "]\n";
}

}  // namespace drover
