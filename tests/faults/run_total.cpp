// Prints how many faulted runs this test program made over how many flows, once at its end
// (CTest runs one flow per program; run the program alone for the whole suite's total).
#include <gtest/gtest.h>

#include <cstdio>

#include "fault_matrix.h"

namespace {

class RunTotal : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto& t = drover::faults::Total();
    if (t.flows == 0) return;
    std::printf("[ faults ] total: %llu runs over %u flows\n", static_cast<unsigned long long>(t.runs), t.flows);
  }
};

const auto* const g_total = ::testing::AddGlobalTestEnvironment(new RunTotal);

}  // namespace
