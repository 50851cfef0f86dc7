// drover-dialog: Drover in dialog mode, the operator's window. drover starts it in its own
// place when it has no command-line tail (or "/forcerestart").
#include <cstdio>

#include "app/app_context.h"
#include "base/status.h"
#include "app/dialog_launch.h"
#include "app/drover_app.h"
#include "dialog/main_window.h"

int main(int argc, char** argv) {
  if (!drover::DisplayAvailable()) {
    std::fputs(drover::NoDisplayText().c_str(), stderr);
    return 1;
  }
  drover::AppSeams seams = drover::DefaultAppSeams();
  seams.runDialog = [](drover::AppContext& context) {
    if (!drover::RunQtDialog(context)) drover::SetLastStatus(41500);
  };
  drover::CDroverApp app(std::move(seams));
  // Whatever follows the program name, this program runs the window.
  return app.Run({argc > 0 ? argv[0] : "drover-dialog"});
}
