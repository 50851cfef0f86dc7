// The real command-line write (build/bin/drover -f -write) against the simulated bus in real
// time, for a VQ7330 waiting in its ROM and one running code, at the device's reset delays of
// 500 ms and 1500 ms. Each run gets a fresh bus directory; the process start is part of the
// time, as it is for an operator.
//
// Beside the wall time per run the benchmark reports its floor: the time the device is off the
// bus (resets times the reset delay) plus the bus work, measured as the wall time of the same
// run on the virtual clock, where every pause and wait costs nothing.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/sim_bus.h"

extern char** environ;

namespace drover::bench {
namespace {

namespace fs = std::filesystem;

const std::string kBinDir = DROVER_BIN_DIR;
const std::string kImage = std::string(DROVER_FIRMWARE_DIR) + "/FFU_7330.rfw";

// A fresh bus directory with one VQ7330 (VID 0x0B05, PID 0x1996, an allow-listed identity),
// removed again at the end.
class Bus {
 public:
  Bus(bool runningCode, std::uint32_t resetDelayMs) {
    char pattern[] = "/tmp/drover-reset-bench.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    m_dir = made ? made : "";
    std::string error;
    m_bus = sim::SimBus::Open(m_dir, true, &error);
    if (!m_bus) return;
    sim::DeviceOptions o;
    o.ic = "VQ7330";
    o.resetDelayMs = resetDelayMs;
    if (runningCode) {
      std::error_code ec;
      const auto size = fs::file_size(kImage, ec);
      if (ec) return;
      o.image.resize(size);
      FILE* f = std::fopen(kImage.c_str(), "rb");
      if (!f) return;
      const bool read = std::fread(o.image.data(), 1, o.image.size(), f) == o.image.size();
      std::fclose(f);
      if (!read) return;
    }
    m_n = m_bus->AddDevice(o, &error);
  }
  ~Bus() {
    m_bus.reset();
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool Ready() const { return m_bus && m_n >= 0; }
  const std::string& Dir() const { return m_dir; }
  bool Running() {
    sim::DeviceInfo info;
    return m_bus->GetInfo(m_n, info) && info.runningCode;
  }
  std::uint32_t Resets() {
    sim::DeviceInfo info;
    if (!m_bus->GetInfo(m_n, info)) return 0;
    std::uint32_t n = 0;
    for (auto r : info.resets) n += r;
    return n;
  }

 private:
  std::string m_dir;
  std::shared_ptr<sim::SimBus> m_bus;
  int m_n = -1;
};

// Runs drover -f -write on the bus; answers its exit code (-1 when it could not run) and the
// wall time in milliseconds.
int RunWrite(const std::string& busDir, bool realTime, double& ms) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("DROVER_SIM=", 0) == 0 || v.rfind("DROVER_SIM_REALTIME=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("DROVER_SIM=" + busDir);
  if (realTime) env.push_back("DROVER_SIM_REALTIME=1");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = kBinDir + "/drover";
  std::vector<std::string> args = {program, "-f", "-write", kImage};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Arguments: 0 chip in its ROM, 1 chip running code; the reset delay in ms.
void BM_CommandLineWrite(benchmark::State& state) {
  const bool runningCode = state.range(0) != 0;
  const auto delay = static_cast<std::uint32_t>(state.range(1));
  double floorMs = 0, wallMs = 0;
  for (auto _ : state) {
    // The floor: the same run on the virtual clock, plus the time the device is away.
    Bus virtualBus(runningCode, delay);
    if (!virtualBus.Ready() || virtualBus.Running() != runningCode) {
      state.SkipWithError("cannot set up the simulated bus");
      break;
    }
    double busWorkMs = 0;
    if (RunWrite(virtualBus.Dir(), false, busWorkMs) != 0) {
      state.SkipWithError("the write on the virtual clock failed");
      break;
    }
    const double floor = busWorkMs + static_cast<double>(virtualBus.Resets()) * delay;

    Bus bus(runningCode, delay);
    double ms = 0;
    const int rc = RunWrite(bus.Dir(), true, ms);
    if (rc != 0) {
      state.SkipWithError("the write failed");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    wallMs += ms;
    floorMs += floor;
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["wall_ms"] = wallMs / n;
  state.counters["floor_ms"] = floorMs / n;
}
BENCHMARK(BM_CommandLineWrite)
    ->ArgNames({"running", "delay_ms"})
    ->Args({0, 500})
    ->Args({1, 500})
    ->Args({0, 1500})
    ->Args({1, 1500})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drover::bench

BENCHMARK_MAIN();
