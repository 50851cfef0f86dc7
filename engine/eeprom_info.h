#pragma once
// The EEPROM branch of the device flow: the EEPROM entry points and the slots of the two
// leaves (CEepromInfo), which differ only in the command family (16-bit or 8-bit addressing)
// the leaf chooses.
#include <string>

#include "engine/config_info.h"

namespace drover {

// The EEPROM entry points and the leaves' slots (eeprom_download.cpp).
class CEepromInfo : public CEepromConfigInfo {
 public:
  // wide: the 16-bit command family, else the 8-bit one.
  CEepromInfo(EngineContext& context, bool wide) : CEepromConfigInfo(context), m_bWide(wide) {}

  // The downloads of m_pFileData: pre-action, read-back buffer, update mode, the update of
  // the command family, the success posts.
  int EEU16_Download();
  int EEU8_Download();
  // Load, parse, chip rule (equal codes only), the download.
  int EEU16_Silence_WriteBin(const std::string& path);
  int EEU16_Silence_WriteSNBin(const std::string& path, const std::string& serial);
  int EEU8_Silence_WriteBin(const std::string& path);
  int EEU8_Silence_WriteSNBin(const std::string& path, const std::string& serial);
  // Load, read as many bytes of EEPROM, compare (kIdCompareFail stored, not posted).
  int EEU16_Silence_VerifyBin(const std::string& path);
  int EEU8_Silence_VerifyBin(const std::string& path);

  // Slots 1 to 10, with the leaf's command family.
  int DEV_ReadCode() override;
  int DEV_EraseCode() override;
  int DEV_UpdateCode() override;
  int DEV_Download() override;
  int DEV_Silence_WriteBin(const std::string& path) override;
  int DEV_Silence_WriteSNBin(const std::string& path, const std::string& serial) override;
  int DEV_Silence_ReadBin(const std::string& path) override;
  int DEV_Silence_VerifyBin(const std::string& path) override;
  int DEV_Silence_ReadText(const std::string& path) override;
  int DEV_Silence_Erase(std::uint32_t resetToCode) override;

 private:
  // The bodies shared by the two command families.
  int DownloadFile(bool wide);
  int SilentWrite(const TraceScope& scope, const std::string& path, bool wide);
  int SilentVerify(const TraceScope& scope, const std::string& path, bool wide);
  // The trace name of a slot under the leaf's own class name.
  const char* LeafName(const char* wide, const char* narrow) const { return m_bWide ? wide : narrow; }

  const bool m_bWide;
};

// Leaf: I2C EEPROM with 16-bit addressing on USB.
class CEepromInfo16_USB final : public CEepromInfo {
 public:
  explicit CEepromInfo16_USB(EngineContext& context) : CEepromInfo(context, true) {}
};

// Leaf: I2C EEPROM with 8-bit addressing on USB (the same slots with the 8-bit commands).
class CEepromInfo8_USB final : public CEepromInfo {
 public:
  explicit CEepromInfo8_USB(EngineContext& context) : CEepromInfo(context, false) {}
};

}  // namespace drover
