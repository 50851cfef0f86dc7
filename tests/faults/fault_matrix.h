#pragma once
// What the fault-matrix suites share: the fault kinds at a transfer k, the points k of a flow,
// the images the flows write, and the tally each flow prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "sim/sim_bus.h"
#include "sim/sim_types.h"
#include "tests/support/block_builder.h"
#include "tests/support/cli_images.h"

namespace drover::faults {

// A flow's name as a test name: letters and digits kept, everything else an underscore.
inline std::string TestName(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

using Bytes = std::vector<std::uint8_t>;

// One fault per run, at transfer k of the flow (counted from the first transfer of the run).
enum class Kind { Leave, StallOnce, TimeoutOnce, StallFrom, TimeoutFrom, StallReportedOk };
inline const char* KindName(Kind k) {
  switch (k) {
    case Kind::Leave: return "leaves after";
    case Kind::StallOnce: return "stalls once at";
    case Kind::TimeoutOnce: return "times out once at";
    case Kind::StallFrom: return "stalls from";
    case Kind::TimeoutFrom: return "times out from";
    case Kind::StallReportedOk: return "stalls, status 0, at";
  }
  return "";
}
inline const std::vector<Kind>& AllKinds() {
  static const std::vector<Kind> all{Kind::Leave,     Kind::StallOnce,   Kind::TimeoutOnce,
                                     Kind::StallFrom, Kind::TimeoutFrom, Kind::StallReportedOk};
  return all;
}
// The three that differ most: gone, one transient error, a device that stops answering.
inline const std::vector<Kind>& MainKinds() {
  static const std::vector<Kind> main{Kind::Leave, Kind::StallOnce, Kind::TimeoutFrom};
  return main;
}

inline sim::Faults FaultAt(Kind kind, std::uint32_t k) {
  sim::Faults f;
  const sim::FaultRule once{sim::FaultTarget::Any, 0, k - 1, 1};
  const sim::FaultRule from{sim::FaultTarget::Any, 0, k - 1, 0};
  switch (kind) {
    case Kind::Leave: f.leaveAfter = k; break;
    case Kind::StallOnce: f.stall.push_back(once); break;
    case Kind::TimeoutOnce: f.timeout.push_back(once); break;
    case Kind::StallFrom: f.stall.push_back(from); break;
    case Kind::TimeoutFrom: f.timeout.push_back(from); break;
    case Kind::StallReportedOk:
      f.stall.push_back(once);
      f.statusAfterFailure = 0;
      break;
  }
  return f;
}

inline std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// How densely a flow of T transfers is cut: every k up to `dense`; every k within `near` of
// each phase boundary (the transfer counts at which the flow posted a new step, and the end);
// and `spread` more spaced evenly over the rest. DROVER_FAULTS_DENSE, _NEAR and _SPREAD
// override the three for a longer run.
struct Stride {
  std::uint32_t dense = 40, near = 2, spread = 30;
};

inline std::vector<std::uint32_t> Points(std::uint32_t total, const std::vector<std::uint32_t>& boundaries, Stride s) {
  s.dense = EnvNumber("DROVER_FAULTS_DENSE", s.dense);
  s.near = EnvNumber("DROVER_FAULTS_NEAR", s.near);
  s.spread = EnvNumber("DROVER_FAULTS_SPREAD", s.spread);
  std::set<std::uint32_t> ks;
  for (std::uint32_t k = 1; k <= std::min(total, s.dense); ++k) ks.insert(k);
  std::vector<std::uint32_t> edges = boundaries;
  edges.push_back(total);
  for (const std::uint32_t b : edges)
    for (std::uint32_t k = b > s.near ? b - s.near : 1; k <= std::min(total, b + s.near); ++k) ks.insert(k);
  for (std::uint32_t i = 1; i <= s.spread && total > s.dense; ++i) ks.insert(s.dense + (total - s.dense) * i / (s.spread + 1));
  ks.erase(0);
  return {ks.begin(), ks.end()};
}

// Failed checks of the running test so far.
inline int FailedChecks() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? info->result()->total_part_count() : 0;
}
// A flow stops at its first run that breaks an invariant, unless DROVER_FAULTS_KEEP_GOING is
// 1 (to count every such run, e.g. on a build with a fault put in on purpose).
inline bool StopAtFirstViolation() { return EnvNumber("DROVER_FAULTS_KEEP_GOING", 0) != 1; }

// Failures of the steps before the tag (or the held signature bytes) is written: erase, the
// write protection's lift, blank check, write, read-back and comparison. After any of them
// the new code is not marked valid, so the chip cannot start it.
inline bool FailedBeforeTheTag(std::uint32_t id) {
  return id == kIdEraseFlashFail || id == kIdDisableWpFail || id == kIdCheckEmptyFail || id == kIdUpdateFlashFail ||
         id == kIdReadFlashFail || id == kIdCompareFail;
}

// Runs and flows of this test program so far; printed at its end.
struct ProgramTotal {
  std::uint64_t runs = 0;
  std::uint32_t flows = 0;
};
inline ProgramTotal& Total() {
  static ProgramTotal total;
  return total;
}

// The counts one flow prints at its end, and which identifiers its failed runs ended with.
struct Tally {
  std::uint32_t runs = 0, passed = 0, failed = 0, recovered = 0, reported = 0, violations = 0;
  std::map<std::uint32_t, std::uint32_t> endings;
  void Print(const std::string& flow, std::uint32_t total, std::size_t points) const {
    std::string ids;
    for (const auto& [id, n] : endings) ids += " " + std::to_string(id) + "x" + std::to_string(n);
    std::printf("[ faults ] %s: T = %u, %zu points, %u runs: %u passed under the fault, %u failed (ids:%s), "
                "%u retries passed, %u retries ended with a documented id and a note; %u runs broke an invariant\n",
                flow.c_str(), total, points, runs, passed, failed, ids.c_str(), recovered, reported, violations);
    std::fflush(stdout);
    Total().runs += runs;
    ++Total().flows;
  }
};

// Records at which transfer of the run each step began.
class StepRecorder final : public IPostSink {
 public:
  StepRecorder(sim::SimBus& bus, int dev, std::uint64_t from) : m_bus(bus), m_dev(dev), m_from(from) { SetPostObserver(this); }
  ~StepRecorder() override { SetPostObserver(nullptr); }
  StepRecorder(const StepRecorder&) = delete;
  StepRecorder& operator=(const StepRecorder&) = delete;
  void OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t) override {
    if (message != UM_STEP || first == 0) return;
    sim::DeviceInfo i;
    if (m_bus.GetInfo(m_dev, i)) steps.push_back(static_cast<std::uint32_t>(i.transfers - m_from));
  }
  std::vector<std::uint32_t> steps;

 private:
  sim::SimBus& m_bus;
  int m_dev;
  std::uint64_t m_from;
};

// Counts one run as a violation when a check failed while it lasted.
class RunChecks {
 public:
  explicit RunChecks(Tally& tally) : m_tally(tally), m_before(FailedChecks()) {}
  ~RunChecks() {
    if (FailedChecks() > m_before) ++m_tally.violations;
  }
  RunChecks(const RunChecks&) = delete;
  RunChecks& operator=(const RunChecks&) = delete;

 private:
  Tally& m_tally;
  int m_before;
};

using testing_support::EepromImage;
using testing_support::OtpImage;

// A simulated device of the given IC type behind the given memory, holding the image.
inline sim::DeviceOptions Device(const char* ic, sim::MemoryKind memory, Bytes image = {}) {
  sim::DeviceOptions o;
  o.ic = ic;
  o.memory = memory;
  o.image = std::move(image);
  return o;
}

// The first byte at or after `from` that the clean run wrote and changed: a cell there that
// never programs is seen only by the read-back. clean.size() when there is none.
inline std::size_t FirstWrittenByte(const Bytes& clean, const Bytes& initial, std::size_t from) {
  std::size_t at = from;
  while (at < clean.size() && (clean[at] == 0xFF || clean[at] == initial[at])) ++at;
  return at;
}

// An OTP image with both parts: a small-cache-code item of `code` bytes (a code block of
// code - 8 + 15 bytes) and configuration items (a configuration block of its own), chip code
// 21, sub-mode 2, padded to 64 KiB.
inline Bytes TwoPartOtpImage(std::size_t code, std::uint8_t seed) {
  Bytes cache(code, 0);
  cache[0] = 0xFF;
  cache[1] = 0xE7;
  cache[2] = static_cast<std::uint8_t>(code);
  cache[3] = static_cast<std::uint8_t>(code >> 8);
  cache[4] = static_cast<std::uint8_t>(15 + 8);
  cache[5] = 0;
  cache[6] = static_cast<std::uint8_t>(code - 8);
  cache[7] = static_cast<std::uint8_t>((code - 8) >> 8);
  for (std::size_t i = 8; i < code; ++i) cache[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
  Bytes dummy(0x40);
  dummy[0] = 0x40;
  dummy[1] = 0x50;
  for (std::size_t i = 2; i < dummy.size(); ++i) dummy[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  Bytes block = testing_support::Block(0x60, 21, {{6, 47, 0x30, 0x73, 0x60, 0x10}, {3, 8, 0xC2}, cache, dummy}, 2);
  block.resize(0x10000, 0xFF);
  return block;
}

}  // namespace drover::faults
