// Keeps this program's named locks apart from those of other processes running at the same
// time: a lock another test program (or a fuzzer, or a second CTest entry of this suite) holds
// would make every run here wait for it. The locks go at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "transport/named_lock.h"

namespace {

class LockNamespace : public ::testing::Environment {
 public:
  void SetUp() override { drover::SetNamedLockSuffix(".faults" + std::to_string(::getpid())); }
  void TearDown() override {
    for (const char* name : {drover::kVendorCmdLockName, drover::kRawPathLockName}) {
      ::unlink(("/dev/shm" + drover::NamedLockSegment(name)).c_str());
    }
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LockNamespace);

}  // namespace
