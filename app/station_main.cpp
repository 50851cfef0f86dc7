/*
 * Dispatches the list and station subcommands and builds the session they share. CToolSession's
 * constructor makes its context current, loads the built-in settings into a store, creates the
 * shared objects, starts the transport and applies the port environment without job locks. The
 * destructor undoes these steps in reverse. RunListCommand returns 2 for a bad argument, 1 when no
 * transport could start and 0 after printing the survey.
 */
#include "app/station_main.h"

#include <cstdio>

#include "app/device_survey.h"
#include "app/settings_store.h"
#include "app/station_ports.h"
#include "base/settings.h"
#include "engine/dev_flow.h"
#include "resources/resource.h"
#include "transport/kes_device.h"
#include "transport/transport_service.h"

namespace drover {

CToolSession::CToolSession() : m_ctx(DefaultAppSeams()) {
  SetCurrentAppContext(&m_ctx);
  // The built-in settings text, as the command line reads it (the allow-list check above all).
  const std::span<const std::uint8_t> text = res::FindResource(kSettingsResourceType, kSettingsResourceId);
  m_ctx.pSettings = std::make_shared<CIniSettingsStore>(std::string(text.begin(), text.end()));
  SetSettingsStore(m_ctx.pSettings);
  m_ctx.iIniType = ConfigInt("Ini Type", 0);
  m_ctx.CreateSharedObjects();
  if (m_ctx.seams.startTransport) m_ctx.seams.startTransport(ConfigInt("Lib Type", 0));
  ApplyPortEnvironment(false);
  // Ready needs both a started transport and a device-flow object.
  m_bReady = TransportStarted() && m_ctx.pDevFlow != nullptr;
}

CToolSession::~CToolSession() {
  CloseCurrentDevice();
  m_ctx.ReleaseSharedObjects();
  // "Lib Type" is read while the settings store is still installed, so the store is cleared only
  // afterwards.
  if (m_ctx.seams.stopTransport) m_ctx.seams.stopTransport(ConfigInt("Lib Type", 0));
  SetSettingsStore(nullptr);
  m_ctx.pSettings.reset();
  // Clears the current context only if it is still this one.
  if (CurrentAppContext() == &m_ctx) SetCurrentAppContext(nullptr);
}

std::optional<int> RunSubcommand(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  if (args[1] == "list") return RunListCommand(args);
  if (args[1] == "station") return RunStationCommand(args);
  return std::nullopt;
}

int RunListCommand(const std::vector<std::string>& args) {
  bool json = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "drover list: unknown argument %s\nusage: drover list [--json]\n", args[i].c_str());
      return 2;
    }
  }
  CToolSession session;
  if (!session.Ready()) {
    std::fprintf(stderr, "drover list: no USB transport could be started\n");
    return 1;
  }
  const std::vector<SurveyEntry> entries = SurveyDevices(session.Flow(), session.Engine(), true);
  const std::string text = json ? SurveyJson(entries) : SurveyTable(entries);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace drover
