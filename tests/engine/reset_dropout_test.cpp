// A device that comes back from a reset and drops out again while it is probed: the download
// fails, and a second download in the same process (the dialog's next Start, loop mode) finds
// the device afresh once it is plugged in again, on NOR and SPI flash alike.
#include <atomic>

#include "download_fixture.h"
#include "engine/flash_info.h"

namespace drover {
namespace {

using namespace engine_test;

class ResetDropout : public DownloadTest {};

TEST_F(ResetDropout, ASecondDownloadFindsTheDeviceAfresh) {
  struct Variant {
    const char* name;
    sim::DeviceOptions device;
    std::uint32_t memoryType;
    Bytes image;
  };
  sim::DeviceOptions spi = Device("VQ7330");
  spi.image = BuiltInImage(kImage7330);  // running code: a reset into update mode, then the restart
  const std::vector<Variant> variants = {
      {"SPI", spi, kMemorySpiFlash, BuiltInImage(kImage7330)},
      {"NOR", Device("VQ7310", sim::MemoryKind::Nor), kMemoryNorFlash,
       FlashImage(0xAE00, Block(0x55, 17, {VidPidItem(0x0BDA, 0x7310)}), {0x55, 0xAA}, 14)},
  };
  for (const Variant& v : variants) {
    // Which return of the device is spoilt (1: the first reset of the download), and after how
    // many transfers of its return it leaves: the first ones are its rediscovery and its first
    // answer, the next ones the probe of its capabilities.
    for (int arrival = 1; arrival <= 2; ++arrival) {
      for (int leaveAfter = 1; leaveAfter <= 5; ++leaveAfter) {
        SCOPED_TRACE(std::string(v.name) + ", return " + std::to_string(arrival) + ", leaves after " +
                     std::to_string(leaveAfter));
        const int n = Open(v.device, v.memoryType);
        const std::string id = Info(n).deviceInstance;
        std::atomic<int> arrivals{0};
        bool spoilt = false;
        const int handle = bus->Subscribe([&](const std::string& instance, usb::HotplugEvent e) {
          if (e != usb::HotplugEvent::Arrived || instance != id || ++arrivals != arrival) return;
          sim::Faults f;
          f.leaveAfter = leaveAfter;
          spoilt = bus->SetFaults(n, f);
        });
        flow->m_pFileData = v.image;
        ASSERT_EQ(flow->DEV_ParseImage(flow->m_pFileData), 1);
        // Whether this download fails depends on the step the reset served (a closing restart
        // that loses the device leaves the code written); the device is gone either way.
        flow->DEV_Download();
        bus->Unsubscribe(handle);
        if (!spoilt) continue;  // this download has no such return
        EXPECT_FALSE(Info(n).present);

        // The worker's next job: close, the device is back, open, download.
        EXPECT_EQ(flow->DEV_CloseDevice(), 1);
        EXPECT_TRUE(bus->Plug(n));
        ASSERT_EQ(flow->MP_OpenDevice(n), 1);
        flow->m_pFileData = v.image;
        ASSERT_EQ(flow->DEV_ParseImage(flow->m_pFileData), 1);
        EXPECT_EQ(flow->DEV_Download(), 1);
        EXPECT_TRUE(Info(n).runningCode);
        EXPECT_EQ(Info(n).versionText, VersionOfImage(v.image));
      }
    }
  }
}

}  // namespace
}  // namespace drover
