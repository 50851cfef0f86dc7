// The wake-up thread's cycle over doubles of the sound system: which endpoint it keeps awake,
// how it ends, and that stopping it never hangs.
#include "app/wakeup_thread.h"

#include <gtest/gtest.h>

#include <mutex>

namespace drover {
namespace {

class FakeEndpoints final : public IAudioEndpoints {
 public:
  explicit FakeEndpoints(std::vector<CaptureEndpoint> list) : m_list(std::move(list)) {}
  std::vector<CaptureEndpoint> CaptureEndpoints() override { return m_list; }

 private:
  std::vector<CaptureEndpoint> m_list;
};

class FakeStreams final : public ICaptureStreamFactory {
 public:
  class Stream final : public ICaptureStream {
   public:
    Stream(FakeStreams& owner) : m_owner(owner) {}
    ~Stream() override { ++m_owner.closed; }
    bool Start() override { return m_owner.startWorks; }
    void Capture() override { ++m_owner.captured; }

   private:
    FakeStreams& m_owner;
  };
  std::unique_ptr<ICaptureStream> Open(const std::string& pcm) override {
    std::lock_guard<std::mutex> g(lock);
    opened.push_back(pcm);
    if (busyAfter >= 0 && static_cast<int>(opened.size()) > busyAfter) return nullptr;
    return std::make_unique<Stream>(*this);
  }
  std::mutex lock;
  std::vector<std::string> opened;
  int busyAfter = -1;  // opens that work before the device answers busy; -1: always
  bool startWorks = true;
  std::atomic<int> closed{0};
  std::atomic<int> captured{0};
};

TEST(WakeUp, TheFirstNameWithUsbWinsIgnoringCase) {
  const std::vector<CaptureEndpoint> list = {{"HDA Intel PCH", "HDA Intel PCH at 0xf7f10000", "plughw:0,0"},
                                             {"Headset", "Vendor Headset at usb-0000:00:14.0-3", "plughw:1,0"},
                                             {"USB Audio", "USB Audio Codec", "plughw:2,0"}};
  const CaptureEndpoint* e = FindUsbEndpoint(list);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pcmName, "plughw:1,0");
  EXPECT_EQ(FindUsbEndpoint({list[0]}), nullptr);
  EXPECT_EQ(FindUsbEndpoint({}), nullptr);
}

TEST(WakeUp, NoUsbEndpointEndsAtOnceAndStopReturns) {
  auto streams = std::make_shared<FakeStreams>();
  CWakeUpThread wake(std::make_shared<FakeEndpoints>(std::vector<CaptureEndpoint>{{"HDA Intel", "HDA Intel PCH", "hw:0"}}),
                     streams);
  wake.Start();
  wake.Stop();
  EXPECT_TRUE(wake.Done());
  EXPECT_TRUE(streams->opened.empty());
  EXPECT_EQ(wake.Cycles(), 0u);
}

// Opens, runs and closes the stream of the chosen endpoint until stopped, or until the device
// is busy or refuses to start; every end is quiet and the done event comes.
TEST(WakeUp, CyclesUntilStoppedBusyOrRefused) {
  const std::vector<CaptureEndpoint> list = {{"HDA Intel", "", "hw:0"}, {"USB Audio", "", "plughw:1,0"}};
  struct Case {
    const char* name;
    int busyAfter;
    bool startWorks;
    bool endsByItself;
  } cases[] = {{"stopped", -1, true, false}, {"busy on the third open", 2, true, true}, {"start refused", -1, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = std::make_shared<FakeStreams>();
    streams->busyAfter = c.busyAfter;
    streams->startWorks = c.startWorks;
    ScopedClock clock(std::make_shared<VirtualClock>());
    CWakeUpThread wake(std::make_shared<FakeEndpoints>(list), streams);
    wake.Start();
    if (c.endsByItself) {
      while (!wake.Done()) std::this_thread::yield();
    } else {
      while (wake.Cycles() < 3) std::this_thread::yield();
    }
    wake.Stop();
    EXPECT_TRUE(wake.Done());
    EXPECT_EQ(wake.ChosenPcm(), "plughw:1,0");
    std::lock_guard<std::mutex> g(streams->lock);
    for (const std::string& pcm : streams->opened) EXPECT_EQ(pcm, "plughw:1,0");
    // Every stream that was opened is closed again.
    const int opened = static_cast<int>(streams->opened.size()) - (c.busyAfter >= 0 ? 1 : 0);
    EXPECT_EQ(streams->closed.load(), opened);
    EXPECT_EQ(streams->captured.load(), c.startWorks ? static_cast<int>(wake.Cycles()) : 0);
    if (c.busyAfter >= 0) {
      EXPECT_EQ(wake.Cycles(), static_cast<std::uint64_t>(c.busyAfter));
    }
  }
}

}  // namespace
}  // namespace drover
