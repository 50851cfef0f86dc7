/*
 * Holds the table of known keys of the "Drover Config" section and the in-memory INI store behind
 * ISettingsStore. The store wraps one CIniFile behind a mutex, and every read and write takes that
 * mutex, so threads see whole values. Overlay parses a second text into a scratch CIniFile with no
 * file name. It then copies that text's config section into the store and reports which keys it
 * set and which of them the table does not list. Nothing is ever written to disk.
 */
#include "app/settings_store.h"

#include "base/strfmt.h"

namespace drover {

namespace {

// The default column is display text, such as "0 (built-in text: 1)". The store never parses it:
// reads answer the default the caller passes.
constexpr SettingRow kSettings[] = {
    {"Debug Log", "0", "non-zero: copy the debug channel into \"DebugLog.txt\" beside \"Result.txt\""},
    {"Ini Type", "0", "1: read the IC-type definitions from the \"*.INI\" files beside the program"},
    {"Lib Type", "0", "mode value handed to the transport at start and stop"},
    {"CheckVIDPID_INI", "0 (built-in text: 1)", "non-zero: only devices on the USB identity allow-list are opened"},
    {"CheckVIDPID_BIN", "0", "non-zero: the device's USB identity is checked against the image"},
    {"AutoRun", "0 (built-in text: 0)", "dialog: 1 starts a download at the first allowed device; 2 also closes after a pass"},
    {"AutoRunDelay", "0", "dialog: milliseconds before that automatic start"},
    {"Loop Test", "0", "dialog: show the Total/Left counters and count runs down"},
    {"Loop Test Reboot", "0", "flash update: restart handling of loop runs"},
    {"Disable Reboot Check", "0", "flash update: skip the restart check"},
    {"RTD3", "0", "dialog: keep the device's audio function active"},
    {"LogType", "0", "non-zero: append one record per run to \"burn_result.txt\""},
    {"SaveResultToFile", "0", "dialog: 1 or 2 selects what \"Result.txt\" receives"},
    {"ResetToCache", "1", "restart the chip into the new code after an update"},
    {"Normal Reset", "1", "0 selects the alternate reset"},
    {"Wait Time", "5000", "milliseconds a device reset waits for the device"},
    {"EraseTimeOut", "10000", "milliseconds a flash erase may take"},
    {"EraseCommandTime", "0", "extra milliseconds after an erase command"},
    {"PortNo", "0", "the USB port devices are taken from (with LockPort)"},
    {"LockPort", "0", "non-zero: only the device on port PortNo (remembered from the first) is taken"},
    {"SN Function", "0", "serial-number rewrite of the image"},
    {"SN Address", "0", "where the serial number goes; non-zero also shows the USB serial number"},
    {"SaveSN", "0", "keep the device's serial number across the update"},
    {"BCDType", "0", "dialog: show the USB release number as the firmware version"},
    {"OTP Password", "\"\" (text)", "dialog: a password asked before an OTP part is programmed a second time"},
    {"CompanyName", "\"\" (text)", "the customer's name; nothing reads it"},
};

}  // namespace

// A span over the static array, valid for the whole program, in table order.
std::span<const SettingRow> SettingsTable() { return kSettings; }

// A linear scan of the table. A key that matches no row, including an empty one, gives false.
bool IsKnownSetting(std::string_view key) {
  for (const SettingRow& row : kSettings)
    if (EqualsNoCase(std::string(row.key), std::string(key))) return true;
  return false;
}

// The text is parsed before the lock is taken, so a slow parse does not block readers. Without the
// section, the result has sectionFound false and the store is untouched.
SettingsOverlay CIniSettingsStore::Overlay(std::string_view text) {
  SettingsOverlay result;
  CIniFile file{std::string()};
  file.ReadFromText(text);
  const int section = file.FindSection(kConfigSection);
  if (section < 0) return result;
  result.sectionFound = true;
  std::lock_guard<std::mutex> g(m_lock);
  // Unknown keys are still copied into the store; they are only reported in unknownKeys. A key the
  // text gives an empty value overwrites the store's value with that empty text.
  for (const std::string& key : file.KeyNames(section)) {
    m_ini.SetValue(kConfigSection, key, file.GetValue(section, key, std::string()), true);
    result.keysSet.push_back(key);
    if (!IsKnownSetting(key)) result.unknownKeys.push_back(key);
  }
  return result;
}

// With empty text the document stays empty, so every read answers the caller's default.
CIniSettingsStore::CIniSettingsStore(std::string_view text) : m_ini(std::string()) {
  if (!text.empty()) m_ini.ReadFromText(text);
}

std::uint32_t CIniSettingsStore::GetInt(const std::string& section, const std::string& key,
                                        std::int32_t def) const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_ini.GetValueInt(section, key, def);
}

std::string CIniSettingsStore::GetText(const std::string& section, const std::string& key,
                                       const std::string& def) const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_ini.GetValue(section, key, def);
}

void CIniSettingsStore::SetInt(const std::string& section, const std::string& key, std::int32_t value) {
  std::lock_guard<std::mutex> g(m_lock);
  m_ini.SetValueInt(section, key, value, true);
}

}  // namespace drover
