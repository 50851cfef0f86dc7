/*
 * The status identifiers are defined once as a list macro that takes a row handler X, and each
 * user expands it with its own X. Here each row becomes a named constant. In base/status.cpp each
 * row becomes a table entry whose name is the stringified first argument. There, a static_assert
 * rejects rows that are out of order, and StatusText binary-searches the result. kClearingIds
 * picks a subset of these constants, and PostToDialog zeroes the last status when one of them is
 * posted. Numbers must be unique, because the lookup returns the first row it finds and a
 * duplicate would shadow another text.
 */
#pragma once
// The one list of status identifiers: the string-table numbers that posts carry as their first
// parameter and that end up as the process exit code. Each row gives the name the code uses,
// the number, and the dialog's text for it, byte for byte. The text table (StatusTable) is
// made from this list, so a new identifier is one new row here. Rows stay in ascending order:
// StatusText searches them by halving.
#include <cstdint>

// X(name, number, text)
#define DROVER_STATUS_IDS(X)                                          \
  X(kIdNotSupport, 41500, "Not Support!")                             \
  X(kIdDetectFail, 41511, "Detect Device Fail!")                      \
  X(kIdResetFail, 41512, "Reset Device Fail!")                        \
  X(kIdLoadFileFail, 41530, "Load File Data Fail!")                   \
  X(kIdParseFileFail, 41531, "Parse FW File Fail!")                   \
  X(kIdCodeSizeFail, 41702, "Get Code Size Fail!")                    \
  X(kIdReadFlashFail, 41704, "Read Flash Fail!")                      \
  X(kIdEraseFlashFail, 41705, "Erase Flash Fail!")                    \
  X(kIdUpdateFlashFail, 41706, "Update Flash Fail!")                  \
  X(kIdMallocFail, 41708, "Malloc Data Fail!")                        \
  X(kIdCompareFail, 41709, "Compare Data Fail!")                      \
  X(kIdDisableWpFail, 41710, "Disable Write Protect Fail!")           \
  X(kIdEnableWpFail, 41711, "Enable Write Protect Fail!")             \
  X(kIdWriteTagFail, 41712, "Write Tag Fail!")                        \
  X(kIdSaveSnFail, 41713, "Save SN Fail!")                            \
  X(kIdVidPidMismatch, 41714, "The Vid/Pid does not Match!")          \
  X(kIdWrongFirmware, 41715, "Firmware is not for the device!")       \
  X(kIdFwVersionError, 41716, "FW Version Error!")                    \
  X(kIdCheckEmptyFail, 41717, "Check Empty Fail!")                    \
  X(kIdStepWaitReset, 41718, "Wait device to reset")                  \
  X(kIdStepErasing, 41719, "Erasing")                                 \
  X(kIdStepCheckEmpty, 41720, "Check empty")                          \
  X(kIdStepDownload, 41721, "Download")                               \
  X(kIdStepVerify, 41722, "Verify")                                   \
  X(kIdStepWriteTag, 41723, "Write Tag")                              \
  X(kIdStepResetToCode, 41724, "Reset to new code")                   \
  X(kIdStepRead, 41735, "Read")                                       \
  X(kIdReadFlashOk, 41751, "Read Flash Code Succeed.")                \
  X(kIdEraseFlashOk, 41752, "Erase Flash Code Succeed.")              \
  X(kIdUpdateFlashOk, 41753, "Update Flash Code Succeed.")            \
  X(kIdFirmwareUpdateOk, 41755, "Firmware Update Succeed.")           \
  X(kIdShowFwVersion, 41756, "Show FW Ver.")                          \
  X(kIdReadEepromFail, 41802, "Read EERPOM Fail!")                    \
  X(kIdEraseEepromFail, 41803, "Erase EEPROM Fail!")                  \
  X(kIdUpdateEepromFail, 41804, "Update EEPROM Data Fail!")           \
  X(kIdReadEepromOk, 41851, "Read EEPROM Code Succeed.")              \
  X(kIdEraseEepromOk, 41852, "Erase EEPROM Code Succeed.")            \
  X(kIdUpdateEepromOk, 41853, "Update EEPROM Code Succeed.")          \
  X(kIdDownloadEepromOk, 41854, "Download EEPROM Code Succeed.")      \
  X(kIdDeviceInfoOk, 41906, "Check Device Info Succeed.")             \
  X(kIdReadMtpOk, 41910, "Read MTP Code Succeed.")                    \
  X(kIdDownloadMtpOk, 41913, "Download MTP Code Succeed.")            \
  X(kIdWriteOtpFail, 41914, "Write OTP Fail!")                        \
  X(kIdNotEnoughVdBlock, 41916, "Not Enough VD Block")                \
  X(kIdCodeExceedMax, 41917, "Code Exceed Max Length!")               \
  X(kIdOtpLocked, 41918, "OTP Locked,Can't Program!")                 \
  X(kIdErrorNumExceed, 41919, "Error Num Exceed 8!")                  \
  X(kIdReduantFail, 41922, "Reduant Fail!")                           \
  X(kIdEccLowerThanErrors, 41923, "ECC Num lower than Error Num!")    \
  X(kIdVdBlockNotFound, 41924, "Not Find VDBlock!")                   \
  X(kIdGetVdCodeFail, 41925, "Get VD Code Fail!")                     \
  X(kIdFailAddress, 41926, "Fail Address!")                           \
  X(kIdWriteBlockFail, 41927, "Write Block Fail!")                    \
  X(kIdReadOtpFail, 41928, "Read OTP Fail!")                          \
  X(kIdReadOtpOk, 41929, "ReadOTP Succeed.")                          \
  X(kIdUpdateOtpOk, 41930, "UpdateOTP Succeed.")                      \
  X(kIdDownloadOtpOk, 41931, "DownloadOTP Succeed.")                  \
  X(kIdOtpCodeNotExist, 41933, "OTP Code Not Exist!")                 \
  X(kIdNotCacheMode, 41935, "Device is not in cache mode.")           \
  X(kIdLastWriteAbnormal, 41937, "Last OTP Write Abnormal!")          \
  X(kIdSignatureFail, 42042, "ECDSA Check Fail!")

namespace drover {

// This handler uses only the name and the number; the text argument is dropped here and used only
// in the table. For example, X(kIdStepErasing, 41719, "Erasing") becomes an inline constexpr
// std::uint32_t kIdStepErasing with the value 41719.
#define DROVER_STATUS_CONSTANT(name, number, text) inline constexpr std::uint32_t name = number;
// Each row expands into one constant inside namespace drover, and the #undef keeps the handler
// name free for another expansion.
DROVER_STATUS_IDS(DROVER_STATUS_CONSTANT)
#undef DROVER_STATUS_CONSTANT

// The success identifiers that leave the last status at 0 when posted.
inline constexpr std::uint32_t kClearingIds[] = {kIdReadFlashOk,      kIdFirmwareUpdateOk, kIdReadEepromOk,
                                                 kIdDownloadEepromOk, kIdReadMtpOk,        kIdDownloadMtpOk,
                                                 kIdDownloadOtpOk};

}  // namespace drover
