#include "app/drover_app.h"
#include "app/station_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  // "list" and "station" are subcommands of their own; anything else is the Parts' program.
  if (const std::optional<int> code = drover::RunSubcommand(args)) return *code;
  drover::CDroverApp app;
  return app.Run(argc, argv);
}
