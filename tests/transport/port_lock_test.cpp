// Per-port job locks and the port filter of the enumeration: port names from location paths,
// the exclusive and shared lock rules, a killed holder, and which candidates a pinned or a
// locking run gets to see on the simulated bus.
#include "transport/port_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/sim_bus.h"
#include "tests/support/temp_dir.h"
#include "transport/enumeration.h"
#include "transport/kes_device.h"
#include "transport/transport_service.h"

namespace drover {
namespace {

using testing_support::TempDir;

// PortPathFromLocation turns the USBROOT(bus)#USB(port) chain into bus-port.port,
// case-insensitively; for example, USBROOT(3)#USB(2)#USB(3)#USB(14) gives 3-2.3.14. A level that
// is not USB, or not a number, gives "". PortPathFromInstance takes the last backslash segment and
// drops any :config.interface suffix.
TEST(PortPath, FromLocationAndInstance) {
  struct Case {
    const char* text;
    const char* fromLocation;
    const char* fromInstance;
  };
  const Case cases[] = {
      {"USBROOT(1)#USB(2)", "1-2", ""},
      {"USBROOT(3)#USB(2)#USB(3)#USB(14)", "3-2.3.14", ""},
      {"usbroot(1)#usb(4)", "1-4", ""},
      {"USBROOT(1)", "", ""},               // the root hub itself has no port
      {"USBROOT(1)#USB(x)", "", ""},        // not a number
      {"USBROOT(1)#PCI(2)", "", ""},        // another kind of level
      {"USB\\VID_0B05&PID_1996\\1-2.3", "", "1-2.3"},
      {"USB\\VID_0B05&PID_1996&MI_02\\1-4:1.2", "", "1-4"},
      {"USB\\ROOT_HUB30\\1", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PortPathFromLocation(c.text), c.fromLocation);
    EXPECT_EQ(PortPathFromInstance(c.text), c.fromInstance);
  }
  // A port path is a bus number, a '-', then one or more dot-separated numbers, with no empty
  // parts and no other characters.
  for (const char* good : {"1-2", "1-2.3", "10-1.2.3.4"}) EXPECT_TRUE(IsPortPath(good)) << good;
  for (const char* bad : {"", "1", "1-", "-2", "1-2.", "1-2..3", "a-1", "1-2 ", "../x"}) EXPECT_FALSE(IsPortPath(bad)) << bad;
}

class PortLockTest : public ::testing::Test {
 protected:
  // Lock files go into a fresh temporary directory for each test. TearDown clears the policy and
  // the job, then resets the directory to "".
  void SetUp() override { SetPortLockDirectory(m_dir.Path()); }
  void TearDown() override {
    SetPortPolicy({});
    EndPortJob();
    SetPortLockDirectory("");
  }
  TempDir m_dir;
};

// An exclusive lock conflicts with any other lock, and only two shared locks can coexist. When the
// second lock fails within its 50 ms, state describes the holder. Two CPortLock objects in one
// process conflict, so the holder pid is this process.
TEST_F(PortLockTest, ExclusiveAndSharedRules) {
  struct Case {
    const char* name;
    bool firstExclusive;
    bool secondExclusive;
    bool secondGets;
  };
  const Case cases[] = {
      {"job after job", true, true, false},
      {"survey after job", true, false, false},
      {"job after survey (waits, then gives up)", false, true, false},
      {"survey after survey", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPortLock first;
    ASSERT_TRUE(first.Acquire("1-2", c.firstExclusive, 0));
    CPortLock second;
    PortLockState state;
    EXPECT_EQ(second.Acquire("1-2", c.secondExclusive, 50, &state), c.secondGets);
    if (!c.secondGets) {
      EXPECT_EQ(state.held, c.firstExclusive);
      EXPECT_EQ(state.shared, !c.firstExclusive);
      if (c.firstExclusive) { EXPECT_EQ(state.holderPid, static_cast<long>(::getpid())); }
    }
    // Another port is never in the way.
    CPortLock other;
    EXPECT_TRUE(other.Acquire("1-3", true, 0));
    // Releasing both locks must leave the port free for a new exclusive lock.
    first.Release();
    second.Release();
    CPortLock after;
    EXPECT_TRUE(after.Acquire("1-2", true, 0)) << "a released lock is free again";
  }
}

TEST_F(PortLockTest, AKilledHolderFreesThePort) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child takes an exclusive lock, reports the result through the pipe, then waits to be
  // killed. The parent's read blocks until then, so its inspection cannot run before the lock
  // exists.
  const pid_t child = ::fork();
  if (child == 0) {
    CPortLock lock;
    const char ok = lock.Acquire("1-5", true, 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();  // killed below while holding the lock
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const PortLockState held = InspectPortLock("1-5");
  EXPECT_TRUE(held.held);
  EXPECT_EQ(held.holderPid, static_cast<long>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // After SIGKILL the lock counts as free even though Release never ran, and a new exclusive lock
  // gets it at once.
  EXPECT_FALSE(InspectPortLock("1-5").held);
  CPortLock lock;
  EXPECT_TRUE(lock.Acquire("1-5", true, 0));
  ::close(ready[0]);
  ::close(ready[1]);
}

// Three devices on ports 1-1, 1-2 and 1-3 of a simulated bus.
class PortFilterTest : public PortLockTest {
 protected:
  void SetUp() override {
    PortLockTest::SetUp();
    m_bus = sim::SimBus::Open(m_busDir.Path(), true);
    ASSERT_TRUE(m_bus);
    // The three devices get indices 0, 1 and 2, on ports 1-1, 1-2 and 1-3.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m_bus->AddDevice(sim::DeviceOptions{}), i);
    ASSERT_TRUE(StartTransport(0, m_bus->Backend()));
  }
  void TearDown() override {
    StopTransport();
    PortLockTest::TearDown();
  }
  // Returns the port names of the candidates in enumeration order, or an empty list if enumeration
  // fails.
  std::vector<std::string> Ports() {
    std::vector<CandidateEntry> list;
    std::vector<std::string> out;
    if (EnumerateAudioDevices(list) != 0) return out;
    for (const CandidateEntry& e : list) out.push_back(PortPathFromLocation(e.locationPath));
    return out;
  }
  TempDir m_busDir;
  std::shared_ptr<sim::SimBus> m_bus;
};

TEST_F(PortFilterTest, PinAndOtherJobsNarrowTheCandidates) {
  struct Case {
    const char* name;
    std::string pin;
    bool lockForJobs;
    const char* heldElsewhere;  // a port another job holds ("" none)
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"no policy", "", false, "", {"1-1", "1-2", "1-3"}},
      {"pinned", "1-2", false, "", {"1-2"}},
      {"pinned to an empty port", "1-9", false, "", {}},
      {"a job skips a held port", "", true, "1-1", {"1-2", "1-3"}},
      {"a pinned job on a held port sees nothing", "1-1", true, "1-1", {}},
      {"a survey still sees a held port", "", false, "1-1", {"1-1", "1-2", "1-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPortLock other;
    // An exclusive lock on this port stands in for another job holding it.
    if (*c.heldElsewhere) { ASSERT_TRUE(other.Acquire(c.heldElsewhere, true, 0)); }
    SetPortPolicy({c.pin, c.lockForJobs});
    EXPECT_EQ(Ports(), c.seen);
    // Every candidate number of a pinned run reaches the pinned device only.
    if (!c.pin.empty() && !c.seen.empty()) {
      // A pinned run has one candidate, so index 1 is past the end and fails, returning 0.
      EXPECT_EQ(GetDeviceCount(), 1);
      EXPECT_EQ(OpenDeviceByIndex(1), 0u);
    }
    // Closing between cases means each new policy starts with no device open.
    CloseCurrentDevice();
  }
}

TEST_F(PortFilterTest, AJobHoldsItsPortAcrossCloseAndMovesWithTheNextPort) {
  // The policy locks ports for jobs, without a pin. Opening index 1 takes port 1-2 as the job's
  // port.
  SetPortPolicy({"", true});
  ASSERT_NE(OpenDeviceByIndex(1), 0u);
  EXPECT_EQ(JobPort(), "1-2");
  CloseCurrentDevice();
  // Closed for a moment (a flow closes and reopens): the port stays the job's.
  EXPECT_EQ(JobPort(), "1-2");
  {
    CPortLock intruder;
    EXPECT_FALSE(intruder.Acquire("1-2", true, 0));
  }
  // Our own port is never filtered out for us.
  EXPECT_EQ(Ports(), (std::vector<std::string>{"1-1", "1-2", "1-3"}));
  // Opening index 2 moves the job's lock to 1-3 and releases 1-2.
  ASSERT_NE(OpenDeviceByIndex(2), 0u);
  CloseCurrentDevice();
  EXPECT_EQ(JobPort(), "1-3");
  CPortLock freed;
  EXPECT_TRUE(freed.Acquire("1-2", true, 0)) << "the port left behind is free again";
  freed.Release();
  EndPortJob();
  EXPECT_EQ(JobPort(), "");
}

TEST_F(PortFilterTest, ASurveyOpenSendsNoWrite) {
  std::vector<CandidateEntry> list;
  ASSERT_EQ(EnumerateAudioDevices(list), 0u);
  struct Case {
    const char* name;
    bool survey;
    bool expectWrite;
  };
  // Transfers to device 0 are recorded only between the open and the close. The only write that
  // counts is vendor request 0x24 sent to the device with wIndex 0xC3BA. An open for work must
  // send it, and a survey open must not.
  for (const Case& c : {Case{"open for work", false, true}, Case{"survey", true, false}}) {
    SCOPED_TRACE(c.name);
    m_bus->RecordTransfers(0, true);
    const DevInst inst = c.survey ? OpenDeviceForSurvey(list[0]) : OpenDeviceByIndex(0);
    ASSERT_NE(inst, 0u);
    CloseCurrentDevice();
    m_bus->RecordTransfers(0, false);
    bool wrote = false;
    for (const sim::TransferRecord& t : m_bus->TakeTransfers(0))
      wrote = wrote || (t.bmRequestType == 0x40 && t.bRequest == 0x24 && t.wIndex == 0xC3BA);
    EXPECT_EQ(wrote, c.expectWrite);
  }
}

}  // namespace
}  // namespace drover
