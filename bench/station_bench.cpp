// Four simulated devices written by "drover station" against the same four written one after
// another by pinned command-line runs, in real time, with every control transfer charging its
// bus time. Prints one Markdown row per memory type: what the data phases cost when the host
// serialises them (the extension unit's system-wide lock) shows in the ratio.
//
//   station_bench [--reset-delay MS] [--bus-time US] [--only spi|eeprom16]
//
// It runs the programs of the build (build/bin/drover) and takes a minute or two.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "sim/sim_bus.h"

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Row {
  const char* name;
  drover::sim::MemoryKind memory;
  Bytes image;
};

struct Settings {
  std::uint32_t resetDelayMs = 500;
  std::uint32_t busTimeUs = 125;  // one control transfer at high speed
  std::string only;
};

// Runs the program with extra environment entries; answers its exit code (-1 when it did not
// exit normally). Output goes to the given directory.
int RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("DROVER_", 0) != 0) envText.emplace_back(*e);
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<std::string> argText = args;
  std::vector<char*> argv, envp;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = dir + "/out.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/drover-station-bench-XXXXXX";
    if (::mkdtemp(pattern)) m_path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// A fresh bus with four blank devices on ports 1-1 to 1-4.
std::shared_ptr<drover::sim::SimBus> FourDevices(const std::string& dir, const Row& row, const Settings& s) {
  auto bus = drover::sim::SimBus::Open(dir, true);
  if (!bus) return nullptr;
  for (int i = 0; i < 4; ++i) {
    drover::sim::DeviceOptions o;
    o.ic = "VQ7330";
    o.memory = row.memory;
    o.resetDelayMs = s.resetDelayMs;
    o.busTimeUs = s.busTimeUs;
    if (bus->AddDevice(o) < 0) return nullptr;
  }
  return bus;
}

// The built-in 64 KiB VQ7330 image, or its EEPROM16 form: the same block with the EEPROM16
// image kind, also at the start where the EEPROM leaf looks for its tag.
Bytes Eeprom16Image(const Bytes& flashImage) {
  Bytes image = flashImage;
  if (image.size() < 0x10000) return {};
  image[0xF000] = 0x12;
  std::copy(image.begin() + 0xF000, image.begin() + 0x10000, image.begin());
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reset-delay" && i + 1 < argc) s.resetDelayMs = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    else if (a == "--bus-time" && i + 1 < argc) s.busTimeUs = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) s.only = argv[++i];
    else {
      std::fprintf(stderr, "usage: station_bench [--reset-delay MS] [--bus-time US] [--only spi|eeprom16]\n");
      return 2;
    }
  }
  const std::string exe = std::string(DROVER_BIN_DIR) + "/drover";
  Bytes flash;
  if (!drover::LoadFile(std::string(DROVER_FIRMWARE_DIR) + "/FFU_7330.rfw", flash)) {
    std::fprintf(stderr, "station_bench: no FFU_7330.rfw in %s\n", DROVER_FIRMWARE_DIR);
    return 1;
  }
  const std::vector<Row> rows{{"spi", drover::sim::MemoryKind::Spi, flash},
                              {"eeprom16", drover::sim::MemoryKind::Eeprom16, Eeprom16Image(flash)}};

  std::printf("| memory | image | reset delay | bus time | one device | 4 one after another | 4 by station | station / serial | station / one device |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  int failures = 0;
  for (const Row& row : rows) {
    if (!s.only.empty() && s.only != row.name) continue;
    Scratch scratch;
    const std::string imagePath = scratch.Path() + "/image.rfw";
    std::ofstream(imagePath, std::ios::binary).write(reinterpret_cast<const char*>(row.image.data()),
                                                      static_cast<std::streamsize>(row.image.size()));

    // One after another: each run pinned to its port, as a script on the line would do it.
    const std::string serialBus = scratch.Path() + "/serial-bus";
    if (!FourDevices(serialBus, row, s)) return 1;
    double one = 0;
    const auto serialStart = std::chrono::steady_clock::now();
    for (int port = 1; port <= 4; ++port) {
      const auto start = std::chrono::steady_clock::now();
      const int rc = RunProgram({exe, "-f", "-write", imagePath},
                                {"DROVER_SIM=" + serialBus, "DROVER_SIM_REALTIME=1", "DROVER_PORT=1-" + std::to_string(port)},
                                scratch.Path());
      if (port == 1) one = Seconds(start);
      if (rc != 0) {
        std::fprintf(stderr, "station_bench: %s: the write on port 1-%d failed (%d)\n", row.name, port, rc);
        ++failures;
      }
    }
    const double serial = Seconds(serialStart);

    // The station: the same four at once.
    const std::string stationBus = scratch.Path() + "/station-bus";
    if (!FourDevices(stationBus, row, s)) return 1;
    const auto stationStart = std::chrono::steady_clock::now();
    const int rc = RunProgram({exe, "station", imagePath, "--dir", scratch.Path() + "/line"},
                              {"DROVER_SIM=" + stationBus, "DROVER_SIM_REALTIME=1"}, scratch.Path());
    const double station = Seconds(stationStart);
    if (rc != 0) {
      std::fprintf(stderr, "station_bench: %s: the station run failed (%d)\n", row.name, rc);
      ++failures;
    }
    std::printf("| %s | %zu KiB | %u ms | %u us | %.2f s | %.2f s | %.2f s | %.2f | %.2f |\n", row.name,
                row.image.size() / 1024, s.resetDelayMs, s.busTimeUs, one, serial, station, station / serial,
                station / one);
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
