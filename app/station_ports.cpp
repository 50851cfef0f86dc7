#include "app/station_ports.h"

#include <cstdio>
#include <cstdlib>

#include "app/app_context.h"
#include "app/device_survey.h"
#include "engine/dev_flow.h"
#include "transport/enumeration.h"
#include "transport/named_lock.h"
#include "transport/port_lock.h"

namespace drover {

void ApplyPortEnvironment(bool lockForJobs) {
  const char* sim = std::getenv("DROVER_SIM");
  // Each simulated bus has its own ports 1-1, 1-2, ...: its locks must not meet another
  // bus's, nor a real device's on the same port name.
  SetPortLockDirectory(sim && *sim ? std::string(sim) : std::string());
  // Its vendor-command locks likewise: runs on one simulated bus serialise with each other,
  // and a test that kills one of them never leaves an abandoned lock to a real device's run.
  SetNamedLockDirectory(sim && *sim ? std::string(sim) : std::string());
  PortPolicy policy;
  policy.pinnedPort = PinnedPortFromEnvironment();
  policy.lockForJobs = lockForJobs;
  if (!policy.pinnedPort.empty() && !IsPortPath(policy.pinnedPort))
    std::fprintf(stderr, "drover: DROVER_PORT=%s is not a port path (bus-port[.port...], e.g. 1-2.3)\n",
                 policy.pinnedPort.c_str());
  SetPortPolicy(policy);
}

void NoteDeviceChoice(AppContext& context) {
  if (!GetPortPolicy().pinnedPort.empty() || !context.pDevFlow) return;
  const std::string chosen = JobPort();
  if (chosen.empty()) return;
  std::vector<CandidateEntry> candidates;
  if (EnumerateAudioDevices(candidates) != 0) return;
  std::string chosenIdentity;
  std::string others;
  std::size_t count = 1;
  for (const CandidateEntry& c : candidates) {
    const SurveyEntry e = DescribeCandidate(c);
    if (e.port == chosen) {
      chosenIdentity = e.identity;
      continue;
    }
    if (!AllowListAdmits(*context.pDevFlow, e.identity)) continue;
    others += (others.empty() ? "" : ", ") + e.port + " (" + e.identity + ")";
    ++count;
  }
  if (others.empty()) return;
  std::fprintf(stderr,
               "drover: %zu allowed devices are connected; this run took the one at port %s (%s) and left %s "
               "alone; set DROVER_PORT=PATH to choose\n",
               count, chosen.c_str(), chosenIdentity.c_str(), others.c_str());
}

}  // namespace drover
