// The console progress bar's cost in a 64 KiB EEPROM write: 8192 pieces of 8 bytes, each
// followed by a progress post, on the simulated chip and the virtual clock. The bar is fed
// every post as in command-line mode; whether it is drawn (to /dev/null here) is the argument.
// Run under callgrind to see the bar's share of the instructions:
//   valgrind --tool=callgrind build/bin/progress_bench --benchmark_filter=Disabled
#include <benchmark/benchmark.h>

#include <cstdio>

#include "app/progress_bar.h"
#include "bench_support.h"
#include "engine/update_rules.h"

namespace drover::bench {
namespace {

constexpr std::size_t kEepromWrite = 0x10000;

void BM_EepromWriteWithBar(benchmark::State& state) {
  const bool drawn = state.range(0) != 0;
  SimSession s;
  sim::DeviceOptions o;
  o.ic = "VQ7330";
  o.memory = sim::MemoryKind::Eeprom16;
  const int n = s.AddDevice(o);
  s.Open(n, kMemoryEeprom16);
  // In update mode with the WP line lifted, as the update writes.
  if (!s.flow->MP_OpenRomDevice() || !s.flow->MP_EepDisableWriteProtect()) {
    state.SkipWithError("EEPROM not ready for writing");
    return;
  }
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) {
    state.SkipWithError("/dev/null cannot be opened");
    return;
  }
  Bytes image(kEepromWrite);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  {
    CConsoleProgress bar(sink, drawn);
    ScopedProgressSink scoped(bar);
    for (auto _ : state) {
      if (s.flow->MP_Eep16Write(image, kEepromUpdatePhases.write) != 1) {
        state.SkipWithError("EEPROM write failed");
        break;
      }
    }
  }
  std::fclose(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_EepromWriteWithBar)->ArgName("drawn")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drover::bench

BENCHMARK_MAIN();
