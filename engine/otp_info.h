#pragma once
// The OTP branch's place in the device flow. The engine builds only this one class: it gives
// the OTP slots 1 to 10 and the OTP usage value their base answers, and the factory makes it
// for the OTP memory type until the OTP library registers its own leaf. The OTP library
// (otp/) continues from it with the layers that do the work, under the names CMpFlow_OTP,
// COTPInfo and COTPInfo_USB in drover::otp, so each of those names finds one class.
#include "engine/config_info.h"

namespace drover {

class COTPFlowBase : public CEepromConfigInfo {
 public:
  using CEepromConfigInfo::CEepromConfigInfo;
};

}  // namespace drover
