// Behaviour records of the flows the command line cannot reach, through the engine's test
// fixtures on the virtual clock: DEV_Download of every leaf (SPI flash, NOR flash, both
// EEPROMs, OTP), the simulated-OTP path of the SPI leaf and downloads cut off by faults.
// Per scenario: the answer, console, message boxes, posts, bus traffic and the device after.
// DROVER_UPDATE_GOLDEN=1 rewrites tests/golden/records/ instead of comparing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden_record.h"
#include "tests/engine/download_fixture.h"
#include "tests/otp/otp_fixture.h"
#include "transport/transport_service.h"

namespace drover {
namespace {

using engine_test::Bytes;

// The common tail of an engine record.
std::string Tail(golden::PostLog& posts, RecordingBackend& recorder, sim::SimBus& bus, const std::string& console,
                 const std::vector<std::string>& boxes) {
  // The record tail is shared by both fixtures, always in this order: console, box count and
  // texts, posts, last status, bus, devices. posts.Take() drains the log, so a second Record call
  // shows only the posts made since the first.
  std::string r = golden::Quote("console", console);
  // The count comes first, so a run with no boxes still writes a line.
  r += "message boxes: " + std::to_string(boxes.size()) + "\n";
  for (const std::string& b : boxes) r += golden::Quote("  box", b);
  r += golden::RenderPosts(posts.Take());
  r += "last status: " + std::to_string(GetLastStatus()) + "\n";
  r += golden::RenderBus(recorder);
  for (int n = 0; n < bus.DeviceCount(); ++n) r += golden::RenderDevice(bus, n);
  return r;
}

// ---- SPI, NOR and EEPROM leaves

class EngineGolden;
// name is used both as the test name and as the record file name.
struct EngineScenario {
  const char* name;
  // Adds and opens the device, runs the flow and answers what it returned.
  std::function<std::string(EngineGolden&)> run;
};

class EngineGolden : public engine_test::DownloadTest, public ::testing::WithParamInterface<EngineScenario> {
 public:
  // Returning on a fatal failure of the base set-up keeps the recorder from being built when the
  // fixture is not ready.
  void SetUp() override {
    DownloadTest::SetUp();
    if (HasFatalFailure()) return;
    // The recorder goes between the transport and the bus (a second start replaces the first).
    recorder = std::make_shared<RecordingBackend>(bus->Backend());
    ASSERT_TRUE(StartTransport(0, recorder));
  }

  // Opens a device of the leaf, clears what the opening said and answers its number.
  int OpenFresh(sim::DeviceOptions o, std::uint32_t memoryType) {
    // Open's own traffic, posts, console text and boxes are discarded, so the record starts at the
    // flow. memoryType is paired with the matching simulated memory, e.g. kMemoryNorFlash with
    // MemoryKind::Nor.
    const int n = Open(std::move(o), memoryType);
    recorder->Clear();
    postLog.log.Take();
    console.clear();
    box->texts.clear();
    return n;
  }
  // Sets the image and parses it as the dialog does on loading, then downloads.
  std::string Download(const Bytes& image, bool parse = true) {
    // With parse false the "parse:" line is left out, as for built-in images. When parsing runs,
    // its answer is recorded but the download runs whatever it returned.
    flow->m_pFileData = image;
    std::string r;
    if (parse) r += "parse: " + std::to_string(flow->DEV_ParseImage(flow->m_pFileData)) + "\n";
    r += "download: " + std::to_string(flow->DEV_Download()) + "\n";
    return r;
  }
  // The same read-modify-write as the command-line bench. Scenario lambdas call it after
  // OpenFresh, so the opening runs without the fault.
  void Faults(int n, const std::function<void(sim::Faults&)>& change) {
    sim::Faults f;
    ASSERT_TRUE(bus->GetFaults(n, f));
    change(f);
    ASSERT_TRUE(bus->SetFaults(n, f));
  }
  std::string Record() { return Tail(postLog.log, *recorder, *bus, console, box->texts); }

  using DownloadTest::bus;
  using DownloadTest::ctx;
  using DownloadTest::flow;
  std::shared_ptr<RecordingBackend> recorder;
  // Lives as long as the fixture, so posts are logged from set-up on; OpenFresh drains what the
  // opening made.
  golden::ScopedPostLog postLog;
};

using engine_test::Block;
using engine_test::FlashImage;
using engine_test::HwAp;
using engine_test::SimulatedOtpImage;
using engine_test::VidPidItem;

// A device with no image. Scenarios needing one set o.image themselves.
sim::DeviceOptions Device(std::string ic, sim::MemoryKind memory = sim::MemoryKind::Spi) {
  sim::DeviceOptions o;
  o.ic = std::move(ic);
  o.memory = memory;
  return o;
}

// A 16 KiB EEPROM image for the VQ7330 with its block (of the given kind) at 0.
Bytes EepromImage(std::uint8_t kind) {
  // 0x4000 bytes of filler with the block copied over its start and eight version bytes at 0x11B.
  // The scenarios use kind 0x12 for the 16-bit EEPROM and 0x11 for the 8-bit one.
  Bytes image = engine_test::Filler(0x4000, 4);
  const Bytes block = Block(kind, 21, {HwAp(0x7330), {3, 8, 0x01}, VidPidItem(0x0BDA, 0x7330)});
  std::copy(block.begin(), block.end(), image.begin());
  const std::uint8_t version[8] = {0x12, 0x41, 0x24, 0x05, 0x01, 0x09, 0x00, 4};
  std::copy(std::begin(version), std::end(version), image.begin() + 0x11B);
  return image;
}

// Shared by the tag-written-last SPI scenario and both NOR scenarios, so they write the same
// image.
Bytes TaggedVq7310Image() { return FlashImage(0xAE00, Block(0x55, 17, {VidPidItem(0x0BDA, 0x7310)}), {0x55, 0xAA}, 14); }

std::vector<EngineScenario> EngineScenarios() {
  return {
      {"engine spi vq7330 built in image",
       [](EngineGolden& g) {
         g.OpenFresh(Device("VQ7330"), kMemorySpiFlash);
         return g.Download(engine_test::BuiltInImage(engine_test::kImage7330), false);
       }},
      {"engine spi vq7330 over running code",
       [](EngineGolden& g) {
         // resize pads the built-in image with zero bytes, or cuts it, to exactly 0x10000 bytes
         // before it becomes the device's contents.
         sim::DeviceOptions o = Device("VQ7330");
         o.image = engine_test::BuiltInImage(engine_test::kImage4C15);
         o.image.resize(0x10000);
         g.OpenFresh(o, kMemorySpiFlash);
         return g.Download(engine_test::BuiltInImage(engine_test::kImage7330), false);
       }},
      {"engine spi chip code 23 bank",
       [](EngineGolden& g) {
         g.OpenFresh(Device("VQ7322"), kMemorySpiFlash);
         return g.Download(engine_test::BuiltInImage(engine_test::kImage7322));
       }},
      {"engine spi chip code 26 bank",
       [](EngineGolden& g) {
         g.OpenFresh(Device("VQ7370"), kMemorySpiFlash);
         return g.Download(engine_test::BuiltInImage(engine_test::kImage7370));
       }},
      {"engine spi tag written last",
       [](EngineGolden& g) {
         g.OpenFresh(Device("VQ7310"), kMemorySpiFlash);
         return g.Download(TaggedVq7310Image());
       }},
      {"engine spi simulated otp path",
       [](EngineGolden& g) {
         g.OpenFresh(Device("VQ7330"), kMemorySpiFlash);
         return g.Download(SimulatedOtpImage());
       }},
      {"engine spi stalled mid write",
       [](EngineGolden& g) {
         const int n = g.OpenFresh(Device("VQ7330"), kMemorySpiFlash);
         g.Faults(n, [](sim::Faults& f) { f.stall.push_back({sim::FaultTarget::Any, 0, 20, 0}); });
         return g.Download(engine_test::BuiltInImage(engine_test::kImage7330), false);
       }},
      {"engine spi device leaves mid write",
       [](EngineGolden& g) {
         const int n = g.OpenFresh(Device("VQ7330"), kMemorySpiFlash);
         g.Faults(n, [](sim::Faults& f) { f.leaveAfter = 20; });
         return g.Download(engine_test::BuiltInImage(engine_test::kImage7330), false);
       }},
      {"engine nor download",
       [](EngineGolden& g) {
         g.OpenFresh(Device("VQ7310", sim::MemoryKind::Nor), kMemoryNorFlash);
         return g.Download(TaggedVq7310Image());
       }},
      {"engine nor last piece refused",
       [](EngineGolden& g) {
         const int n = g.OpenFresh(Device("VQ7310", sim::MemoryKind::Nor), kMemoryNorFlash);
         g.Faults(n, [](sim::Faults& f) { f.stall.push_back({sim::FaultTarget::Vendor, 0x2A, 15, 0}); });
         return g.Download(TaggedVq7310Image());
       }},
      {"engine eeprom16 download",
       [](EngineGolden& g) {
         g.OpenFresh(Device("VQ7330", sim::MemoryKind::Eeprom16), kMemoryEeprom16);
         return g.Download(EepromImage(0x12));
       }},
      {"engine eeprom8 download",
       [](EngineGolden& g) {
         g.OpenFresh(Device("VQ7330", sim::MemoryKind::Eeprom8), kMemoryEeprom8);
         return g.Download(EepromImage(0x11));
       }},
      {"engine eeprom16 device leaves mid write",
       [](EngineGolden& g) {
         const int n = g.OpenFresh(Device("VQ7330", sim::MemoryKind::Eeprom16), kMemoryEeprom16);
         g.Faults(n, [](sim::Faults& f) { f.leaveAfter = 600; });
         return g.Download(EepromImage(0x12));
       }},
      {"engine eeprom8 stalled mid write",
       [](EngineGolden& g) {
         const int n = g.OpenFresh(Device("VQ7330", sim::MemoryKind::Eeprom8), kMemoryEeprom8);
         g.Faults(n, [](sim::Faults& f) { f.stall.push_back({sim::FaultTarget::Any, 0, 600, 0}); });
         return g.Download(EepromImage(0x11));
       }},
  };
}

// sc.run supplies the flow's answers. A fatal failure inside a helper such as Faults or OpenFresh
// returns only from that helper, so the test stops here before recording.
TEST_P(EngineGolden, RecordIsUnchanged) {
  const EngineScenario& sc = GetParam();
  SCOPED_TRACE(sc.name);
  std::string record = std::string("# ") + sc.name + "\n" + sc.run(*this);
  if (HasFatalFailure()) return;
  record += Record();
  golden::ExpectMatchesGolden(sc.name, record);
}

void PrintTo(const EngineScenario& s, std::ostream* os) { *os << s.name; }

INSTANTIATE_TEST_SUITE_P(Scenarios, EngineGolden, ::testing::ValuesIn(EngineScenarios()),
                         [](const ::testing::TestParamInfo<EngineScenario>& info) {
                           return golden::FileNameOf(info.param.name);
                         });

// ---- The OTP leaf

class OtpGolden : public otp::testing::OtpTest {
 protected:
  // Inserts the recorder the same way EngineGolden does, so OTP records show the same bus traffic
  // section.
  void SetUp() override {
    OtpTest::SetUp();
    if (HasFatalFailure()) return;
    recorder = std::make_shared<RecordingBackend>(bus->Backend());
    ASSERT_TRUE(StartTransport(0, recorder));
  }
  // The OTP counterpart of OpenFresh. There is no console to clear, and Record passes an empty
  // console to Tail.
  void Opened() {
    recorder->Clear();
    postLog.log.Take();
    box->texts.clear();
  }
  std::string Record() { return Tail(postLog.log, *recorder, *bus, "", box->texts); }

  std::shared_ptr<RecordingBackend> recorder;
  golden::ScopedPostLog postLog;
};

// The 0x100/0x180 split: a code block of 0x10F bytes and a configuration block of 0x80.
std::vector<std::uint8_t> SplitBlock() {
  namespace t = otp::testing;
  return t::Block({t::HwApItem(), t::EepItem(), t::CacheItem(0x100, 15), t::DummyItem(0x71)});
}

// Record is taken twice: once after the download and once after the read. Since the post log is
// drained by the first, the second shows the read's posts alone.
TEST_F(OtpGolden, DownloadThenRead) {
  AddOtpDevice();
  // AddOtpDevice can fail through an ASSERT inside it; this stops the test instead of downloading
  // to no device.
  ASSERT_FALSE(HasFatalFailure());
  Opened();
  flow->m_pFileData = otp::testing::Padded(SplitBlock());
  std::string record = "# engine otp download then read\ndownload: " + std::to_string(flow->DEV_Download()) + "\n";
  record += Record();
  // The read buffer goes into the record as its size and digest rather than its bytes.
  const int read = flow->OTP_Read();
  record += "read: " + std::to_string(read) + ", " + std::to_string(flow->m_pReadBuf.size()) + " bytes, " +
            golden::Digest(flow->m_pReadBuf) + "\n";
  record += Record();
  golden::ExpectMatchesGolden("engine otp download then read", record);
}

TEST_F(OtpGolden, ConfigurationBlockCannotBeEntered) {
  AddOtpDevice();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::uint16_t> bad;
  // Marks as bad the address four bytes into every entry except entry 0. This is the byte
  // CheckTables in the cut-off test reads as an entry's flag, so only the first entry stays
  // usable.
  for (int i = 1; i < otp::kBlockEntries; ++i) bad.push_back(static_cast<std::uint16_t>(otp::EntryAddress(i) + 4));
  SetBad(bad);
  Opened();
  flow->m_pFileData = otp::testing::Padded(SplitBlock());
  std::string record = "# engine otp configuration block cannot be entered\ndownload: " +
                       std::to_string(flow->DEV_Download()) + "\n";
  record += Record();
  // Only the download's answer and its tail are recorded; no read follows.
  golden::ExpectMatchesGolden("engine otp configuration block cannot be entered", record);
}

}  // namespace
}  // namespace drover
