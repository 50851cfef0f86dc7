#pragma once
// CInputBox: the one-line modal password prompt before a second programming of an OTP part.
#include <string>

#include "app/dialog_ports.h"

namespace drover {

inline constexpr const char* kInputBoxCaption = "请輸入密碼才能進行二次燒錄";

class CInputBox final : public IInputBox {
 public:
  // Answers IDOK with the text as typed, or IDCANCEL with an empty text.
  int DoModal(std::string& entered) override;
};

}  // namespace drover
