#include "transport/device_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "transport/kes_device.h"

#include "sim_fixture.h"

namespace drover {
namespace {

// The transport's subscriber fed from another thread: a second bus object changes the bus, as
// another process would, and the watcher thread of the transport's bus object reports it. The
// sanitizer run (scripts/sanitize, ThreadSanitizer) runs these for the locking around it.
class DeviceEventsTest : public test::SimTransportTest {
 protected:
  void SetUp() override {
    std::string error;
    remote = sim::SimBus::Open(bus->Directory(), false, &error);
    ASSERT_TRUE(remote) << error;
  }
  // Waits in real time: on the virtual clock a bounded wait never blocks.
  static bool ArrivalWithin(CArrivalWait& arrivals, std::uint32_t ms) {
    ScopedClock real(std::make_shared<RealClock>());
    return arrivals.Wait(ms);
  }

  std::shared_ptr<sim::SimBus> remote;
};

// The departure sets the current device's removal event on the watcher thread, and the device,
// its event with it, may be closed the moment the waiter wakes.
TEST_F(DeviceEventsTest, ADepartureFromAnotherThreadEndsTheWaitAndTheDeviceClosesAtOnce) {
  const int n = Add();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NE(OpenDeviceByIndex(0), 0u);
    auto* dev = static_cast<CKesCam*>(CurrentDevice());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(remote->Unplug(n));
    EXPECT_TRUE(dev->RemovalEvent().WaitReal(10000));
    EXPECT_TRUE(CloseCurrentDevice());
    CArrivalWait arrivals;
    ASSERT_TRUE(remote->Plug(n));
    ASSERT_TRUE(ArrivalWithin(arrivals, 10000));
  }
}

// The unsubscribe contract as the transport relies on it: once StopTransport returns, no event
// reaches the transport, although the bus still reports it to others; started again, it does.
TEST_F(DeviceEventsTest, NoEventReachesTheTransportAfterItStops) {
  const int n = Add();
  CEvent probeSaw(false, false);
  // Subscribed before the transport's next subscription, after the current one: a call of the
  // transport's callback would come before the probe's on the watcher thread.
  const int probe = bus->Subscribe([&](const std::string&, usb::HotplugEvent e) {
    if (e == usb::HotplugEvent::Arrived) probeSaw.Set();
  });
  StopTransport();
  {
    CArrivalWait arrivals;
    ASSERT_TRUE(remote->Unplug(n));
    ASSERT_TRUE(remote->Plug(n));
    ASSERT_TRUE(probeSaw.WaitReal(10000));
    EXPECT_FALSE(ArrivalWithin(arrivals, 0));
  }
  StartTransport(0, rec);
  {
    CArrivalWait arrivals;
    ASSERT_TRUE(remote->Unplug(n));
    ASSERT_TRUE(remote->Plug(n));
    EXPECT_TRUE(ArrivalWithin(arrivals, 10000));
  }
  bus->Unsubscribe(probe);
}

// The transport stops and starts while another thread keeps changing the bus: each stop waits
// for a report in progress, each start replaces the subscription, and the last one still works.
TEST_F(DeviceEventsTest, StartAndStopWhileTheBusChanges) {
  const int n = Add();
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    while (!done) {
      if (remote->Unplug(n) && remote->Plug(n)) ++changes;
    }
  });
  // At least 40 rounds, and on until the other thread has changed the bus a few times (it may
  // start late on a busy host); the limit only keeps a broken bus from holding the test.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; (i < 40 || changes < 5) && std::chrono::steady_clock::now() < limit; ++i) {
    StopTransport();
    StartTransport(0, rec);
  }
  done = true;
  changer.join();
  EXPECT_GE(changes.load(), 5);
  CArrivalWait arrivals;
  ASSERT_TRUE(remote->Unplug(n));
  ASSERT_TRUE(remote->Plug(n));
  EXPECT_TRUE(ArrivalWithin(arrivals, 10000));
}

}  // namespace
}  // namespace drover
