// The ALSA side of the wake-up thread against ALSA's "null" device, which every system has:
// the real stream class is opened, run and closed once.
#include <gtest/gtest.h>

#include "app/wakeup_alsa.h"

namespace drover {
namespace {

class NullEndpoint final : public IAudioEndpoints {
 public:
  std::vector<CaptureEndpoint> CaptureEndpoints() override { return {{"USB Audio", "stands in for a device", "null"}}; }
};

TEST(WakeUpAlsa, OpensRunsAndClosesTheNullDevice) {
  auto factory = std::make_shared<CAlsaStreamFactory>();
  {
    std::unique_ptr<ICaptureStream> stream = factory->Open("null");
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->Start());
    stream->Capture();
  }
  EXPECT_EQ(factory->Open("no-such-device"), nullptr);
  CWakeUpThread wake(std::make_shared<NullEndpoint>(), factory);
  wake.Start();
  while (wake.Cycles() < 1 && !wake.Done()) std::this_thread::yield();
  wake.Stop();
  EXPECT_GE(wake.Cycles(), 1u);
  // The card list itself answers without sound hardware (possibly empty).
  CAlsaEndpoints().CaptureEndpoints();
}

}  // namespace
}  // namespace drover
