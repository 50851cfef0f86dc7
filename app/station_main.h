#pragma once
// The subcommands beyond the Parts' command line: "drover list [--json]" and
// "drover station FILE [--ports P,P,...] [--continuous] [--json] [--dir DIR]". They write no
// "Result.txt" of their own and never reach the Parts' console texts.
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"

namespace drover {

// Settings, transport and a device-flow object for a subcommand, torn down in order on
// destruction. The port policy takes no job locks (a survey never changes a device).
class CToolSession {
 public:
  CToolSession();
  ~CToolSession();
  CToolSession(const CToolSession&) = delete;
  CToolSession& operator=(const CToolSession&) = delete;

  bool Ready() const { return m_bReady; }
  CDevFlow& Flow() { return *m_ctx.pDevFlow; }
  EngineContext& Engine() { return m_ctx.engine; }

 private:
  AppContext m_ctx;
  bool m_bReady = false;
};

// Runs the subcommand named by args[1] (args[0] is the program); nullopt when args name none,
// so that the Parts' command line runs as before.
std::optional<int> RunSubcommand(const std::vector<std::string>& args);

int RunListCommand(const std::vector<std::string>& args);
int RunStationCommand(const std::vector<std::string>& args);

}  // namespace drover
