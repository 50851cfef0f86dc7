#pragma once
// The worker's half of the station's machine channel. A station starts each worker as the
// real command-line write pinned by DROVER_PORT, with DROVER_STATION_FD naming a file
// descriptor; the worker writes one JSON object per line to it: the device it opened, every
// step and progress post of the engine, and its result. Without the variable nothing
// happens: console texts, result files and exit codes are the command line's own.
#include <cstdint>
#include <string>

#include "base/status.h"

namespace drover {

struct AppContext;

// Contract: lives for one command-line run; when the channel is on it observes the engine's
// posts beside the progress bar and writes the records below, never anything else.
class CStationReporter final : public IPostSink {
 public:
  explicit CStationReporter(AppContext& context);
  ~CStationReporter() override;
  CStationReporter(const CStationReporter&) = delete;
  CStationReporter& operator=(const CStationReporter&) = delete;

  bool Active() const { return m_fd >= 0; }
  // After the device was prepared: {"event":"device", port, identity, serial, ic_type,
  // boot_mode, version}.
  void DeviceReady();
  // At the end of the run: {"event":"result", pass, status_id, status_text, version_after,
  // serial}. The version after is read again from the device after a pass.
  void Finished(bool prepared, int passed);

  void OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t second) override;

 private:
  void Send(const std::string& line);

  AppContext& m_ctx;
  int m_fd = -1;
  int m_lastPercent = -1;
};

// The directory "Result.txt" goes to when DROVER_RESULT_DIR names one ("" otherwise).
std::string ResultDirectoryFromEnvironment();

}  // namespace drover
