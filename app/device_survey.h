#pragma once
// The device survey behind "drover list" and the station: every USB audio candidate with its
// port path, USB identity, serial string, the allow-list's verdict, chip identity, IC type,
// boot mode, firmware version and memory type. A survey is not an open for work: it opens a
// device without the open's one-byte write, holds the device's port lock shared while it
// reads (so it never opens a device a job holds, and shows such a device as busy), sends read
// commands only and writes no result file.
#include <cstdint>
#include <string>
#include <vector>

namespace drover {

class CDevFlow;
struct EngineContext;

struct SurveyEntry {
  std::string port;            // "1-2.3"
  std::string deviceInstance;  // USB\VID_0B05&PID_1996\1-2.3
  std::uint16_t vid = 0, pid = 0, rev = 0;
  std::string identity;  // "VID_0B05&PID_1996&REV_0100"
  std::string serial;
  std::string manufacturer;
  bool allowed = false;  // the allow-list of the settings admits the identity
  bool busy = false;     // a job holds the port: not opened
  long holderPid = 0;    // that job's process (0 when unknown)
  bool read = false;     // the survey opened and read the device
  std::uint8_t chipId0 = 0, chipId1 = 0;  // identity register bytes, masked with 0xF0
  std::string icType;      // "VQ7330"; "" when no definition matches
  std::string memoryType;  // the definition's "Project Type" ("FLASH", "EEPROM16", ...)
  std::string bootMode;    // "ROM", "SPI", "ROM&&OTP", ...; "" when the chip does not tell
  bool runningCode = false;
  std::string firmwareVersion;
  std::string error;  // why the device could not be read
};

// "VID_0B05&PID_1996&REV_0100" from a hardware ID ("USB\VID_0B05&PID_1996&REV_0100"), with
// the numbers; false when the text has no such identity.
bool ParseHardwareIdentity(const std::string& hardwareId, std::uint16_t& vid, std::uint16_t& pid, std::uint16_t& rev,
                           std::string& identity);

struct CandidateEntry;
// What the device tree tells about a candidate without opening it: port, instance and USB
// identity.
SurveyEntry DescribeCandidate(const CandidateEntry& candidate);

// Whether the allow-list of the settings admits an identity, as the command line decides:
// "CheckVIDPID_INI" 2 the external file, another nonzero value the built-in copy; with the
// check off every device is admitted (the run opens by index).
bool AllowListAdmits(CDevFlow& flow, const std::string& identity);

// Surveys every candidate of the enumeration (the DROVER_PORT pin applies). With readDevices
// false only the device tree is consulted (no device is opened).
std::vector<SurveyEntry> SurveyDevices(CDevFlow& flow, EngineContext& engine, bool readDevices = true);

// The plain-text table of "drover list".
std::string SurveyTable(const std::vector<SurveyEntry>& entries);
// One JSON array, one object per device; the field names are listed in the README.
std::string SurveyJson(const std::vector<SurveyEntry>& entries);
// One entry as a JSON object (the station's "device" records reuse it).
std::string SurveyEntryJson(const SurveyEntry& entry);

}  // namespace drover
