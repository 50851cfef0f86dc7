#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dialog_launch.h"
#include "app/drover_app.h"
#include "app/station_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  // "list" and "station" are subcommands of their own; anything else is the Parts' program.
  if (const std::optional<int> code = drover::RunSubcommand(args)) return *code;
  // Dialog mode runs in the window program beside this one, so that command-line runs never
  // load the toolkit; it returns here only when that program cannot be started.
  std::vector<std::string> tail(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (drover::IsDialogModeTail(tail)) return drover::LaunchDialogProgram(argc, argv);
  drover::AppOptions options;
  options.handleSignals = true;
  drover::CDroverApp app(drover::DefaultAppSeams(), std::move(options));
  return app.Run(argc, argv);
}
