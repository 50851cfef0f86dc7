#pragma once
// How a run of this program meets the per-port locks and the DROVER_PORT pin: the lock
// directory (a simulated bus keeps its locks beside its devices), the pin and whether the
// run's opens take the job lock of their port.
#include <string>

namespace drover {

// Sets the port policy of the process from the environment: DROVER_PORT pins every
// enumeration to one port path (a text that is no port path is named on standard error and
// still pins, so that it reaches no device); lockForJobs makes every open take its port's
// job lock. DROVER_SIM moves the lock files into the bus directory.
void ApplyPortEnvironment(bool lockForJobs);

struct AppContext;
// After an unpinned run opened its device: when other allowed devices are connected, one
// line on standard error names the device this run took (the Part's choice) and the others,
// and says how to pick one. Nothing when pinned or alone.
void NoteDeviceChoice(AppContext& context);

}  // namespace drover
