/*
 * Tests the libusb backend and the transport around it. They cover the libusb-to-system error
 * table, a bus without the wanted device, a factory that builds no backend, and reading
 * configuration descriptors into an interface layout. They also cover turning kernel uevent
 * messages into hot-plug events, the Subscribe/Unsubscribe contract, routing libusb's log, and the
 * identity texts on the simulated and a real bus. StartTransport and StopTransport change
 * process-wide state, so each test that starts the transport stops it again. The factory test puts
 * the libusb factory back for the tests after it. Uevent, WaitFor and ExpectIdentityShape are
 * helpers shared by several tests.
 */
#include "transport/libusb_backend.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "base/debug_channel.h"
#include "base/strfmt.h"
#include "sim/sim_bus.h"
#include "sim/usb_identity.h"
#include "tests/support/temp_dir.h"
#include "transport/kes_device.h"
#include "transport/transport_service.h"

namespace drover {
namespace {

// The table and the expected map must have the same size, and each row must match, so a row added
// or dropped on either side fails the test. MapLibusbError must give the same code as the table
// row.
TEST(LibusbBackend, ErrorMapping) {
  const std::map<int, std::uint32_t> expected = {
      {LIBUSB_ERROR_NO_DEVICE, 1167}, {LIBUSB_ERROR_TIMEOUT, 1460},     {LIBUSB_ERROR_PIPE, 31},
      {LIBUSB_ERROR_BUSY, 170},       {LIBUSB_ERROR_ACCESS, 5},         {LIBUSB_ERROR_NOT_FOUND, 2},
      {LIBUSB_ERROR_INVALID_PARAM, 87}, {LIBUSB_ERROR_IO, 1117},
  };
  EXPECT_EQ(LibusbErrorTable().size(), expected.size());
  for (const LibusbErrorRow& row : LibusbErrorTable()) {
    SCOPED_TRACE(libusb_error_name(row.libusbError));
    ASSERT_TRUE(expected.count(row.libusbError));
    EXPECT_EQ(row.systemError, expected.at(row.libusbError));
    EXPECT_EQ(MapLibusbError(row.libusbError), row.systemError);
  }
  // Codes missing from the table all fall back to 31, the code PIPE gets. That includes -1000,
  // which libusb does not define.
  for (int other : std::initializer_list<int>{LIBUSB_ERROR_OVERFLOW, LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_NOT_SUPPORTED,
                    LIBUSB_ERROR_OTHER, -1000}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(MapLibusbError(other), 31u);
  }
}

// This runs against whatever real bus the host has, so it accepts either real candidates or an
// empty result. Only the made-up instance id must fail with not-found.
TEST(LibusbBackend, NoDeviceMeansNoCandidate) {
  auto backend = CreateLibusbBackend();
  // If CreateLibusbBackend returns null, the device checks are skipped, but the null backend still
  // goes to StartTransport below.
  if (backend) {
    std::vector<usb::UsbFunction> functions;
    const std::uint32_t rc = backend->EnumerateFunctions(functions);
    // On a machine with a USB audio device attached there are candidates; without, 259.
    if (rc != 0) {
      EXPECT_EQ(rc, usb::kErrNoMoreItems);
      EXPECT_TRUE(functions.empty());
    }
    usb::UsbNode node;
    EXPECT_EQ(backend->GetNode("USB\\VID_0BDA&PID_0000\\9-9", node), usb::kErrNotFound);
    std::unique_ptr<usb::IUsbDevice> dev;
    EXPECT_EQ(backend->Open("USB\\VID_0BDA&PID_0000\\9-9", dev), usb::kErrNotFound);
    // This only checks that a handle from Subscribe can be handed back to Unsubscribe without any
    // event having arrived.
    const int h = backend->Subscribe([](const std::string&, usb::HotplugEvent) {});
    backend->Unsubscribe(h);
  }
  // Through the transport the same: nothing opens, nothing crashes.
  const bool started = StartTransport(1, std::move(backend));
  // The library type is the first argument to StartTransport, whether or not the start succeeded.
  EXPECT_EQ(TransportLibType(), 1u);
  // With no devices, index 0 is past the end, and OpenDeviceByIndex reports failure as 0.
  if (started && GetDeviceCount() == 0) {
    EXPECT_EQ(OpenDeviceByIndex(0), 0u);
  }
  StopTransport();
  EXPECT_FALSE(TransportStarted());
}

TEST(TransportService, FactoryChoosesTheBackendAndAccessFailsWithoutOne) {
  int built = 0;
  // StartTransport without a backend asks the factory, which is called once. A null result makes
  // the start return false, yet the transport counts as started and holds a raw path lock until
  // StopTransport.
  SetBackendFactory([&]() -> std::shared_ptr<usb::IUsbBackend> {
    ++built;
    return nullptr;
  });
  EXPECT_FALSE(StartTransport(0));
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(TransportStarted());
  EXPECT_NE(RawPathLock(), nullptr);
  EXPECT_EQ(GetDeviceCount(), 0);
  EXPECT_EQ(OpenDeviceByIndex(0), 0u);
  std::vector<std::uint8_t> two(2);
  // With no backend, a memory read fails instead of reaching any device.
  EXPECT_FALSE(KesReadMem(1, 0, 0, two));
  EXPECT_TRUE(StopTransport());
  EXPECT_EQ(RawPathLock(), nullptr);
  // Puts the libusb factory back, so later tests in the same process that start the transport
  // without a backend get libusb again.
  SetBackendFactory([] { return CreateLibusbBackend(); });
}

// The audio-function rule both backends share: only interfaces outside the audio function
// make a device composite.
TEST(InterfaceLayout, OnlyInterfacesOutsideTheAudioFunctionMakeADeviceComposite) {
  struct Case {
    const char* name;
    sim::Composite composite;
    bool uac2;
  };
  const Case sims[] = {
      {"plain audio class 1", sim::Composite::None, false},
      {"plain audio class 2 (no collection in its header)", sim::Composite::None, true},
      {"audio function first, another function after", sim::Composite::AudioFirst, false},
      {"another function before the audio one", sim::Composite::OtherFirst, false},
      {"another function before an audio class 2 one", sim::Composite::OtherFirst, true},
  };
  // For each simulated layout, the descriptor builder and ReadInterfaceLayout must agree. The
  // device is composite exactly when the simulator adds another function, and it has one audio
  // control interface with the number the simulator reports.
  for (const Case& c : sims) {
    SCOPED_TRACE(c.name);
    sim::DeviceOptions o;
    o.composite = c.composite;
    o.uac2 = c.uac2;
    const InterfaceLayout l = ReadInterfaceLayout(sim::BuildConfigDescriptor(o));
    EXPECT_EQ(l.Composite(), c.composite != sim::Composite::None);
    EXPECT_EQ(l.audioControl, std::vector<std::uint8_t>{sim::AudioControlInterface(o)});
  }
  // By hand: an audio class 1 device whose header names only interface 1, with a HID
  // interface 2 and no association descriptor; a vendor-only device; a truncated one.
  const std::vector<std::uint8_t> withHid{
      9, 2, 0, 0, 3, 1, 0, 0x80, 50,        // configuration
      9, 4, 0, 0, 0, 1, 1, 0, 0,            // audio control
      9, 0x24, 1, 0x00, 0x01, 9, 0, 1, 1,   // header: one streaming interface, number 1
      9, 4, 1, 0, 0, 1, 2, 0, 0,            // audio streaming
      9, 4, 1, 1, 1, 1, 2, 0, 0,            // its alternate setting adds no interface
      9, 4, 2, 0, 1, 3, 0, 0, 0};           // HID
  // Interface 2 lies outside the audio function {0, 1}, so the device is composite. The alternate
  // setting of interface 1 is not listed twice in all.
  InterfaceLayout l = ReadInterfaceLayout(withHid);
  EXPECT_TRUE(l.Composite());
  EXPECT_EQ(l.all, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(l.audioFunction, (std::vector<std::uint8_t>{0, 1}));
  // The only interface has class 0xFF, so no audio control interface is found. An interface
  // outside any audio function is still enough to make the device composite.
  const std::vector<std::uint8_t> vendorOnly{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
  l = ReadInterfaceLayout(vendorOnly);
  EXPECT_TRUE(l.audioControl.empty());
  EXPECT_TRUE(l.Composite());
  // The interface descriptor says it is 9 bytes long, but only 7 bytes remain, so it is not taken
  // as an audio control interface.
  const std::vector<std::uint8_t> truncated{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1};
  EXPECT_TRUE(ReadInterfaceLayout(truncated).audioControl.empty());
  // A buffer too short for a configuration descriptor yields no interfaces at all.
  EXPECT_TRUE(ReadInterfaceLayout(std::vector<std::uint8_t>{0, 0, 0}).all.empty());
}

// Builds a uevent message with a NUL after each field. For example, {"a", "bc"} becomes a\0bc\0,
// which is 5 bytes.
std::vector<std::uint8_t> Uevent(const std::vector<std::string>& fields) {
  std::vector<std::uint8_t> m;
  for (const std::string& f : fields) {
    m.insert(m.end(), f.begin(), f.end());
    m.push_back(0);
  }
  return m;
}

// Only an add or remove of DEVTYPE=usb_device with a readable PRODUCT becomes an event. The hex
// vendor and product are padded to four uppercase digits, and the port is the last DEVPATH
// segment. For example, "b05/1996/100" at .../1-2.1 gives USB\VID_0B05&PID_1996\1-2.1.
TEST(KernelUevents, OnlyUsbDevicesArrivingOrLeavingBecomeEvents) {
  const std::string path = "/devices/pci0000:00/0000:00:04.0/usb1/1-2/1-2.1";
  // Builds a complete device message whose header line is action@devpath, followed by the
  // key=value fields.
  auto device = [&](const std::string& action, const std::string& devpath, const std::string& product) {
    return Uevent({action + "@" + devpath, "ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=usb",
                   "DEVTYPE=usb_device", "PRODUCT=" + product, "BUSNUM=001", "DEVNUM=005"});
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    std::optional<std::pair<std::string, usb::HotplugEvent>> expected;
  };
  const std::vector<Case> cases = {
      {"arrival behind a hub", device("add", path, "b05/1996/100"),
       std::make_pair(std::string("USB\\VID_0B05&PID_1996\\1-2.1"), usb::HotplugEvent::Arrived)},
      {"departure", device("remove", "/devices/x/usb3/3-4", "bda/4c15/1"),
       std::make_pair(std::string("USB\\VID_0BDA&PID_4C15\\3-4"), usb::HotplugEvent::Left)},
      {"a change is no arrival", device("change", path, "b05/1996/100"), std::nullopt},
      {"a root hub is no device of ours", device("add", "/devices/pci0000:00/usb1", "1d6b/2/601"), std::nullopt},
      {"an interface", Uevent({"add@" + path + ":1.0", "ACTION=add", "DEVPATH=" + path + ":1.0", "SUBSYSTEM=usb",
                               "DEVTYPE=usb_interface", "PRODUCT=b05/1996/100"}),
       std::nullopt},
      {"another subsystem", Uevent({"add@/devices/x/sound/card0", "ACTION=add", "SUBSYSTEM=sound"}), std::nullopt},
      {"udevd's own message", Uevent({"libudev", "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), std::nullopt},
      {"a product that is no number", device("add", path, "zz/yy/1"), std::nullopt},
      {"a vendor beyond 16 bits", device("add", path, "10b05/1996/100"), std::nullopt},
      {"an empty message", {}, std::nullopt},
      {"no terminating NUL", {'a', 'd', 'd', '@', '/', 'x'}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ParseUsbUevent returns nullopt for any message that is not an event, including malformed
    // ones.
    EXPECT_EQ(ParseUsbUevent(c.message), c.expected);
  }
}

// Waits in real time for another thread; false after 5 s.
bool WaitFor(const std::function<bool()>& done) {
  // Polls once per millisecond and returns true as soon as done() holds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The hot-plug contract: no callback after Unsubscribe returns; Unsubscribe waits for a
// callback running on the event thread, and returns at once from inside that callback.
TEST(LibusbBackend, NoCallbackRunsAfterUnsubscribeReturns) {
  int sv[2];
  // The backend reads its events from sv[0], and the test writes uevents into sv[1]. Because the
  // socket is a datagram socket, each send arrives as exactly one message.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  auto backend = CreateLibusbBackendWithEvents(sv[0]);
  ASSERT_NE(backend, nullptr);
  const std::vector<std::uint8_t> arrival =
      Uevent({"add@/devices/usb1/1-1", "ACTION=add", "DEVPATH=/devices/usb1/1-1", "SUBSYSTEM=usb",
              "DEVTYPE=usb_device", "PRODUCT=b05/1996/100"});
  auto send = [&] { ASSERT_EQ(::send(sv[1], arrival.data(), arrival.size(), 0), static_cast<ssize_t>(arrival.size())); };

  std::atomic<int> slowCalls{0}, witnessCalls{0}, selfCalls{0};
  std::atomic<bool> inside{false}, release{false}, finished{false};
  // This callback keeps the event thread busy until release is set. That lets an Unsubscribe from
  // another thread run while the callback is still inside.
  const int slow = backend->Subscribe([&](const std::string& instance, usb::HotplugEvent what) {
    EXPECT_EQ(instance, "USB\\VID_0B05&PID_1996\\1-1");
    EXPECT_EQ(what, usb::HotplugEvent::Arrived);
    ++slowCalls;
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  // Subscribed later, so called after the others for the same event: it shows an event is through.
  const int witness = backend->Subscribe([&](const std::string&, usb::HotplugEvent) { ++witnessCalls; });

  send();
  // Unsubscribe starts only once the callback is inside. Otherwise it could legitimately return
  // before the callback began, and the test would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  std::atomic<bool> finishedAtReturn{false}, returned{false};
  std::thread other([&] {
    backend->Unsubscribe(slow);
    finishedAtReturn = finished.load();
    returned = true;
  });
  // The 20 ms pause gives Unsubscribe time to return early if it did not wait. Only then is the
  // callback released.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  other.join();
  EXPECT_TRUE(finishedAtReturn) << "Unsubscribe returned while the callback still ran";
  // The witness is called after the slow callback for the first event, so witnessCalls reaching 1
  // shows that event was fully dispatched. The second send must reach the witness but not the
  // removed slow callback.
  ASSERT_TRUE(WaitFor([&] { return witnessCalls.load() == 1; }));
  send();
  ASSERT_TRUE(WaitFor([&] { return witnessCalls.load() == 2; }));
  EXPECT_EQ(slowCalls.load(), 1);

  int self = 0;
  // The callback reads self by reference, so by the time an event arrives it sees the handle that
  // Subscribe assigned.
  self = backend->Subscribe([&](const std::string&, usb::HotplugEvent) {
    backend->Unsubscribe(self);  // from inside: must not wait for itself
    ++selfCalls;
  });
  send();
  send();
  // Two more events bring the witness to 4. A selfCalls of 1 shows the second event no longer
  // reached the callback that removed itself.
  ASSERT_TRUE(WaitFor([&] { return witnessCalls.load() == 4; }));
  EXPECT_EQ(selfCalls.load(), 1);
  backend->Unsubscribe(witness);
  ::close(sv[1]);
}

// libusb's messages reach the debug channel, each once, and never standard error.
TEST(LibusbBackend, LibusbMessagesGoToTheDebugChannelOnlyAndOnce) {
  testing_support::TempDir dir;
  // Debug capture writes DebugLog.txt into the given directory. The file is read back after
  // DebugCaptureStop.
  ASSERT_TRUE(DebugCaptureStart(dir.Path() + "/"));
  ::setenv("LIBUSB_DEBUG", "4", 1);  // everything libusb says, so that there is something to route
  ::testing::internal::CaptureStderr();
  {
    // The scope destroys the backend before standard error is collected, so messages emitted
    // during teardown are checked too.
    auto backend = CreateLibusbBackend();
    ASSERT_NE(backend, nullptr);
    std::unique_ptr<usb::IUsbDevice> dev;
    // Opening a device that does not exist makes libusb log something. The result of the call does
    // not matter here.
    backend->Open("USB\\VID_0BDA&PID_0000\\9-9", dev);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("LIBUSB_DEBUG");
  DebugCaptureStop();
  EXPECT_EQ(err.find("libusb"), std::string::npos) << err;
  std::ifstream in(dir.Path() + "/DebugLog.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("libusb"), std::string::npos);
  std::string line, previous;
  int lines = 0;
  // If a message were forwarded twice, it would show up as two identical lines in a row. More than
  // one line shows that several messages came through.
  while (std::getline(text, line)) {
    EXPECT_NE(line, previous) << "a line delivered twice";
    previous = line;
    ++lines;
  }
  EXPECT_GT(lines, 1);
}

// The identity texts a backend presents for the one audio device on its bus: a plain audio
// device is its own function; a composite one has its audio function below a "USB" node.
void ExpectIdentityShape(usb::IUsbBackend& backend, bool composite, unsigned acInterface) {
  std::vector<usb::UsbFunction> functions;
  // Every caller must have exactly one audio function on its bus, otherwise the shape checks below
  // stop at these assertions.
  ASSERT_EQ(backend.EnumerateFunctions(functions), 0u);
  ASSERT_EQ(functions.size(), 1u);
  const usb::UsbFunction& f = functions[0];
  usb::UsbNode function, device;
  ASSERT_EQ(backend.GetNode(f.instanceId, function), 0u);
  ASSERT_EQ(backend.GetNode(f.deviceInstance, device), 0u);
  // The port is the text after the last backslash. For example, USB\VID_0B05&PID_1996\1-4 gives
  // 1-4.
  const std::string port = f.deviceInstance.substr(f.deviceInstance.rfind('\\') + 1);
  EXPECT_EQ(function.className, "MEDIA");
  EXPECT_EQ(function.locationPath, f.locationPath);
  EXPECT_NE(device.objectName, "");
  if (composite) {
    // A composite function carries &MI_ with the interface number as two uppercase hex digits, and
    // ends in port:1.interface. For example, port 1-4 and interface 2 give "&MI_02\" and
    // "1-4:1.2".
    EXPECT_NE(f.instanceId.find(StrFormat("&MI_%02X\\", acInterface)), std::string::npos) << f.instanceId;
    EXPECT_EQ(f.instanceId.substr(f.instanceId.rfind('\\') + 1), StrFormat("%s:1.%u", port.c_str(), acInterface));
    EXPECT_EQ(function.parentInstance, f.deviceInstance);
    EXPECT_EQ(device.className, "USB");
    EXPECT_EQ(device.description, "USB Composite Device");
  } else {
    // A plain device is one node: the function and the device share an instance id and class, and
    // its parent is a root hub.
    EXPECT_EQ(f.instanceId, f.deviceInstance);
    EXPECT_EQ(f.instanceId.find("&MI_"), std::string::npos);
    EXPECT_EQ(device.className, "MEDIA");
    EXPECT_NE(device.parentInstance.find("ROOT_HUB"), std::string::npos);
  }
}

TEST(IdentityShape, TheSimulatedBusPresentsPlainAndCompositeDevicesAsTheRealOneDoes) {
  for (sim::Composite c : {sim::Composite::None, sim::Composite::AudioFirst, sim::Composite::OtherFirst}) {
    SCOPED_TRACE(sim::CompositeName(c));
    testing_support::TempDir dir;
    std::string error;
    // Each layout gets a fresh bus in its own temporary directory, so exactly one device is on it
    // when identities are checked.
    auto bus = sim::SimBus::Open(dir.Path() + "/bus", true, &error);
    ASSERT_NE(bus, nullptr) << error;
    sim::DeviceOptions o;
    o.composite = c;
    ASSERT_GE(bus->AddDevice(o, &error), 0) << error;
    ExpectIdentityShape(*bus, c != sim::Composite::None, sim::AudioControlInterface(o));
  }
}

// Run inside the usb-kernel guest (DROVER_REAL_USB_EXPECT=plain|composite) with one simulated
// chip on a real kernel's bus; skipped elsewhere.
TEST(LibusbIdentityOnRealBus, TextsMatchTheSimulatedBus) {
  const char* expect = std::getenv("DROVER_REAL_USB_EXPECT");
  if (!expect) GTEST_SKIP() << "no simulated chip on a real bus here (the usb-kernel harness sets this)";
  auto backend = CreateLibusbBackend();
  ASSERT_NE(backend, nullptr);
  // "composite" expects the audio control interface at 2. Any other value expects a plain device
  // at interface 0.
  const bool composite = std::string(expect) == "composite";
  ExpectIdentityShape(*backend, composite, composite ? 2 : 0);
}

// Run inside the usb-kernel guest: a chip reset through the backend is reported leaving and
// coming back, and is found and opened again afterwards, with or without udevd.
TEST(LibusbEventsOnRealBus, AResetIsSeenLeavingAndReturningAndTheChipIsFoundAgain) {
  if (!std::getenv("DROVER_REAL_USB_EXPECT")) GTEST_SKIP() << "no simulated chip on a real bus here";
  auto backend = CreateLibusbBackend();
  ASSERT_NE(backend, nullptr);
  std::mutex lock;
  std::vector<std::pair<std::string, usb::HotplugEvent>> events;
  // Callbacks run on the backend's event thread, while the test thread reads events, so both sides
  // take the lock.
  const int h = backend->Subscribe([&](const std::string& instance, usb::HotplugEvent what) {
    std::lock_guard<std::mutex> g(lock);
    events.emplace_back(instance, what);
  });
  std::vector<usb::UsbFunction> functions;
  ASSERT_EQ(backend->EnumerateFunctions(functions), 0u);
  ASSERT_EQ(functions.size(), 1u);
  const std::string device = functions[0].deviceInstance;
  {
    // The inner scope closes the handle right after the reset request, so it is not held while the
    // chip leaves the bus.
    std::unique_ptr<usb::IUsbDevice> dev;
    ASSERT_EQ(backend->Open(device, dev), 0u);
    std::uint32_t done = 0;
    // Vendor request 0x22: restart the chip (reset type 9); it answers, then leaves the bus.
    ASSERT_EQ(dev->ControlTransfer({0x40, 0x22, 0, 0}, {}, false, 5000, done), 0u);
  }
  auto seen = [&](usb::HotplugEvent what) {
    std::lock_guard<std::mutex> g(lock);
    return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == device && e.second == what; });
  };
  // The device must be reported leaving and then arriving under its same instance id, each within
  // WaitFor's 5 s.
  EXPECT_TRUE(WaitFor([&] { return seen(usb::HotplugEvent::Left); }));
  EXPECT_TRUE(WaitFor([&] { return seen(usb::HotplugEvent::Arrived); }));
  backend->Unsubscribe(h);
  // Found again by a fresh look at the bus, and usable.
  ASSERT_TRUE(WaitFor([&] {
    std::vector<usb::UsbFunction> again;
    return backend->EnumerateFunctions(again) == 0 && again.size() == 1 && again[0].deviceInstance == device;
  }));
  std::unique_ptr<usb::IUsbDevice> dev;
  ASSERT_TRUE(WaitFor([&] { return backend->Open(device, dev) == 0; }));
  std::vector<std::uint8_t> page(8);
  std::uint32_t got = 0;
  // 0xC0 makes this a vendor request that reads from the device. The reopened chip must answer
  // with all 8 bytes.
  EXPECT_EQ(dev->ControlTransfer({0xC0, 0x07, 0, 0}, page, true, 5000, got), 0u);
  EXPECT_EQ(got, 8u);
}

}  // namespace
}  // namespace drover
