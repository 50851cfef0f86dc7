#pragma once
// The settings store: one INI document in memory, filled from the built-in settings text and
// never saved. Reads answer the caller's default for a missing key.
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "image/ini_file.h"

namespace drover {

// The built-in settings text: resource "ICINI" 3032.
inline constexpr const char* kSettingsResourceType = "ICINI";
inline constexpr int kSettingsResourceId = 3032;

// Every key of the section "Drover Config" the program knows: its default and what it does.
struct SettingRow {
  std::string_view key;
  std::string_view defaultValue;
  std::string_view meaning;
};
std::span<const SettingRow> SettingsTable();
// True when key is a row of SettingsTable() (ignoring case, as the INI reader does).
bool IsKnownSetting(std::string_view key);

// The environment variable naming a settings file read over the built-in settings text.
inline constexpr const char* kSettingsFileVariable = "DROVER_SETTINGS";

// What reading a settings file over the store found.
struct SettingsOverlay {
  bool sectionFound = false;
  std::vector<std::string> keysSet;      // the keys the file set, in its order
  std::vector<std::string> unknownKeys;  // keys of the section the program does not know
};

class CIniSettingsStore final : public ISettingsStore {
 public:
  // Parses the text into a store with no file name (nothing is ever read from disk).
  explicit CIniSettingsStore(std::string_view text = {});
  std::uint32_t GetInt(const std::string& section, const std::string& key, std::int32_t def) const override;
  std::string GetText(const std::string& section, const std::string& key, const std::string& def) const override;
  // In memory only ("PortNo" is the one key the program changes after start).
  void SetInt(const std::string& section, const std::string& key, std::int32_t value) override;
  // Reads INI text over the store: each key of its section "Drover Config" replaces the
  // store's value; keys it leaves out keep theirs. Other sections are ignored.
  SettingsOverlay Overlay(std::string_view text);

 private:
  mutable std::mutex m_lock;
  CIniFile m_ini;
};

}  // namespace drover
