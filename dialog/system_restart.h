#pragma once
// The restart after a pass on a device of the restart list: logind is asked over the system
// bus, which checks the caller's right to reboot itself.
#include "app/dialog_ports.h"

namespace drover {

class CLogindRestart final : public ISystemRestart {
 public:
  // False when logind is not there or refuses; nothing else happens then.
  bool Restart() override;
};

}  // namespace drover
