// drover-sim serve seen from the usb-guest side of the usbredir protocol (what QEMU's usb-redir
// device does): the device presented after the hellos, control packets answered by the chip,
// resets and unplugs leaving the bus and coming back, the end of a session.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <chrono>
#include <map>
#include <functional>
#include <thread>

#include "sim/tool/usbredir_server.h"
#include "sim/usb_identity.h"
#include "tests/sim/sim_fixture.h"

namespace drover::sim::testing {
namespace {

// One control answer as the guest saw it; status stays 0xFF and data empty when no reply for its
// id arrived.
struct Reply {
  std::uint8_t status = 0xFF;
  std::vector<std::uint8_t> data;
};

// The usb-guest side: records what the server sends.
class Guest {
 public:
  // Every callback gets this Guest back through the parser's priv pointer and only stores what the
  // server sent into the public fields, so tests read them after Until. Init with flags 0 makes
  // this parser the usb-guest end, and the caps set below are what it announces in its hello.
  explicit Guest(int fd) : m_fd(fd) {
    m_p = usbredirparser_create();
    m_p->priv = this;
    m_p->log_func = [](void*, int, const char*) {};
    m_p->read_func = [](void* priv, std::uint8_t* data, int count) -> int {
      // A non-blocking read: EAGAIN answers 0 so usbredirparser_do_read stops without error, while
      // a closed peer (recv giving 0) or any other failure answers -1.
      const ssize_t r = ::recv(Of(priv)->m_fd, data, static_cast<std::size_t>(count), MSG_DONTWAIT);
      if (r > 0) return static_cast<int>(r);
      return r < 0 && errno == EAGAIN ? 0 : -1;
    };
    m_p->write_func = [](void* priv, std::uint8_t* data, int count) -> int {
      // MSG_NOSIGNAL turns a write to a peer that has gone into an error return instead of a
      // SIGPIPE that would end the test process.
      return static_cast<int>(::send(Of(priv)->m_fd, data, static_cast<std::size_t>(count), MSG_NOSIGNAL));
    };
    m_p->hello_func = [](void* priv, usb_redir_hello_header*) { Of(priv)->hello = true; };
    m_p->ep_info_func = [](void* priv, usb_redir_ep_info_header* h) { Of(priv)->ep = *h; };
    m_p->interface_info_func = [](void* priv, usb_redir_interface_info_header* h) { Of(priv)->itf = *h; };
    // connects and disconnects only ever grow, so tests can count how many times the device left
    // and came back; connected holds just the latest state.
    m_p->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) {
      Of(priv)->connect = *h;
      ++Of(priv)->connects;
      Of(priv)->connected = true;
    };
    m_p->device_disconnect_func = [](void* priv) {
      ++Of(priv)->disconnects;
      Of(priv)->connected = false;
    };
    m_p->configuration_status_func = [](void* priv, std::uint64_t, usb_redir_configuration_status_header* h) {
      Of(priv)->configStatus = h->status;
    };
    // Replies are filed by packet id so Control can wait for its own one. The parser owns the
    // payload, so it is copied first and then handed back with usbredirparser_free_packet_data.
    m_p->control_packet_func = [](void* priv, std::uint64_t id, usb_redir_control_packet_header* h,
                                  std::uint8_t* data, int len) {
      Reply r;
      r.status = h->status;
      if (data) r.data.assign(data, data + len);
      Of(priv)->replies[id] = std::move(r);
      if (data) usbredirparser_free_packet_data(Of(priv)->m_p, data);
    };
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_init(m_p, "test guest", caps, USB_REDIR_CAPS_SIZE, 0);
  }
  ~Guest() { usbredirparser_destroy(m_p); }
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  // Exchanges packets until done() holds; false after 3 s of real time.
  bool Until(const std::function<bool()>& done) {
    // The deadline is on the steady clock, so it runs out even while the simulation's virtual
    // clock stands still.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      while (usbredirparser_has_data_to_write(m_p)) usbredirparser_do_write(m_p);
      pollfd f{m_fd, POLLIN, 0};
      // Waits at most 10 ms for input, then checks done() again; pending writes are flushed first
      // so a request just queued reaches the server before the wait.
      if (::poll(&f, 1, 10) > 0) usbredirparser_do_read(m_p);
    }
    return true;
  }

  Reply Control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                std::uint16_t length, std::vector<std::uint8_t> out = {}) {
    usb_redir_control_packet_header h{};
    // Bit 7 of bmRequestType picks the direction. An IN packet asks for `length` bytes, while an
    // OUT packet's length is the size of the data sent, so `length` is ignored for writes.
    h.endpoint = (type & 0x80) ? 0x80 : 0x00;
    h.requesttype = type;
    h.request = request;
    h.value = value;
    h.index = index;
    h.length = (type & 0x80) ? length : static_cast<std::uint16_t>(out.size());
    // Ids start at 1 and each call takes a new one, so replies never collide.
    const std::uint64_t id = ++m_id;
    usbredirparser_send_control_packet(m_p, id, &h, out.empty() ? nullptr : out.data(), static_cast<int>(out.size()));
    // Until's result is not checked. After 3 s without an answer, replies[id] creates an empty
    // Reply whose status 0xFF fails the caller's expectations.
    Until([&] { return replies.count(id) != 0; });
    return replies[id];
  }
  usbredirparser* Parser() { return m_p; }

  bool hello = false;
  bool connected = false;
  int connects = 0, disconnects = 0;
  usb_redir_ep_info_header ep{};
  usb_redir_interface_info_header itf{};
  usb_redir_device_connect_header connect{};
  std::uint8_t configStatus = 0xFF;
  std::map<std::uint64_t, Reply> replies;

 private:
  static Guest* Of(void* priv) { return static_cast<Guest*>(priv); }
  int m_fd;
  usbredirparser* m_p;
  std::uint64_t m_id = 0;
};

class ServeTest : public SimTest {
 protected:
  // The socket pair's first end goes to the session on its own thread and the second to the Guest.
  // The eventfd lets Stop end Run from outside, and m_result is read only after the thread is
  // joined.
  void Start(int n) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    m_serverFd = sv[0];
    m_guestFd = sv[1];
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    m_guest = std::make_unique<Guest>(m_guestFd);
    m_thread = std::thread([this, n] {
      UsbredirSession session(m_bus, n, m_serverFd, nullptr);
      m_result = session.Run(m_stopFd);
    });
  }
  // Calling it again after a join only returns the stored result, so the destructor can call it
  // whatever state the test left.
  int Stop() {
    const std::uint64_t one = 1;
    (void)!::write(m_stopFd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    return m_result;
  }
  ~ServeTest() override {
    Stop();
    m_guest.reset();
    for (int fd : {m_serverFd, m_guestFd, m_stopFd})
      if (fd >= 0) ::close(fd);
  }
  // The static_cast assumes the fixture's clock is a VirtualClock, which the reset test needs to
  // advance.
  VirtualClock& Virtual() { return static_cast<VirtualClock&>(*m_clock); }

  int m_serverFd = -1, m_guestFd = -1, m_stopFd = -1;
  std::unique_ptr<Guest> m_guest;
  std::thread m_thread;
  int m_result = -1;
};

TEST_F(ServeTest, PresentsTheChipAndAnswersEveryControlPacketThroughIt) {
  DeviceOptions o;
  o.composite = Composite::AudioFirst;
  const int n = Add(o);
  Start(n);
  Guest& g = *m_guest;
  ASSERT_TRUE(g.Until([&] { return g.connected; }));
  EXPECT_EQ(g.connect.vendor_id, o.vid);
  EXPECT_EQ(g.connect.product_id, o.pid);
  EXPECT_EQ(g.connect.device_version_bcd, o.rev);
  EXPECT_EQ(g.connect.speed, usb_redir_speed_high);
  // 0xEF is the device class USB uses for composite devices built from interface associations.
  EXPECT_EQ(g.connect.device_class, 0xEF);
  EXPECT_EQ(g.ep.type[0], usb_redir_type_control);
  // usbredir files IN endpoints from index 16, so index 0 is endpoint 0 OUT and 16 is endpoint 0
  // IN, both the control endpoint.
  EXPECT_EQ(g.ep.type[16], usb_redir_type_control);
  EXPECT_EQ(g.ep.max_packet_size[0], 64);
  EXPECT_EQ(g.ep.type[1], usb_redir_type_invalid);
  // The interfaces in configuration order: the audio function (2, 3), then 0 and 1.
  ASSERT_EQ(g.itf.interface_count, 4u);
  EXPECT_EQ(g.itf.interface[0], 2);
  EXPECT_EQ(g.itf.interface_class[0], 1);
  EXPECT_EQ(g.itf.interface_subclass[0], 1);
  EXPECT_EQ(g.itf.interface_subclass[1], 2);
  EXPECT_EQ(g.itf.interface_class[2], 3);

  const std::vector<std::uint8_t> dev = BuildDeviceDescriptor(o);
  const std::vector<std::uint8_t> config = BuildConfigDescriptor(o);
  struct Case {
    const char* name;
    std::uint8_t type, request;
    std::uint16_t value, index, length;
    std::uint8_t status;
    std::vector<std::uint8_t> data;
  };
  // For class requests the low byte of index is the interface and the high byte the entity. With
  // 0x0602, entity 6 goes to interface 2, the audio-control one listed first above, while 0x0600
  // sends it to interface 0 and stalls.
  const Case cases[] = {
      {"device descriptor", 0x80, 0x06, 0x0100, 0, 64, usb_redir_success, dev},
      {"configuration descriptor", 0x80, 0x06, 0x0200, 0, 0xFF, usb_redir_success, config},
      {"a descriptor the chip does not have", 0x80, 0x06, 0x2200, 0, 64, usb_redir_stall, {}},
      {"vendor status page 0", 0xC0, 0x07, 0, 0, 8, usb_redir_success, {}},
      {"extension unit on the wrong interface", 0xA1, 0x81, 0x0A00, 0x0600, 8, usb_redir_stall, {}},
      {"extension unit status on the audio-control interface", 0xA1, 0x81, 0x0A00, 0x0602, 8, usb_redir_success, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = g.Control(c.type, c.request, c.value, c.index, c.length);
    EXPECT_EQ(r.status, c.status);
    // Cases with expected bytes compare them exactly; other successful cases check only that the
    // requested number of bytes came back.
    if (!c.data.empty()) {
      EXPECT_EQ(r.data, c.data);
    } else if (c.status == usb_redir_success) {
      EXPECT_EQ(r.data.size(), c.length);
    }
  }
  // A stall fault set with drover-sim fault reaches the guest as a stall.
  Faults f;
  // The rule is parsed into a new empty entry of the stall list, then the whole fault set replaces
  // the device's.
  ParseFaultRule("vendor:0x07", f.stall.emplace_back());
  ASSERT_TRUE(m_bus->SetFaults(n, f));
  EXPECT_EQ(g.Control(0xC0, 0x07, 0, 0, 8).status, usb_redir_stall);
  // A write reaches the chip's memory.
  EXPECT_EQ(g.Control(0x40, 0x24, 0x0000, 0xC3BA, 0, {0x5A}).status, usb_redir_success);
  std::vector<std::uint8_t> reg;
  ASSERT_TRUE(m_bus->ReadMemory(n, Memory::Regs, 0xC3BA, 1, reg));
  EXPECT_EQ(reg[0], 0x5A);

  // The header sets configuration 1; 99 is just the packet id. No disconnect may follow, because
  // choosing a configuration must not look like an unplug.
  usb_redir_set_configuration_header set{1};
  usbredirparser_send_set_configuration(g.Parser(), 99, &set);
  ASSERT_TRUE(g.Until([&] { return g.configStatus != 0xFF; }));
  EXPECT_EQ(g.configStatus, usb_redir_success);
  EXPECT_EQ(g.disconnects, 0);
}

TEST_F(ServeTest, AResetOrAnUnplugLeavesTheBusAndTheChipComesBackInItsNewMode) {
  DeviceOptions o;
  o.resetDelayMs = 1500;
  const int n = Add(o);
  Start(n);
  Guest& g = *m_guest;
  ASSERT_TRUE(g.Until([&] { return g.connected; }));

  // Reset to ROM through the vendor request: answered, then off the bus until the delay ends.
  EXPECT_EQ(g.Control(0x40, 0x22, 0, 0, 0).status, usb_redir_success);
  ASSERT_TRUE(g.Until([&] { return !g.connected; }));
  EXPECT_EQ(g.disconnects, 1);
  // While away, a late packet is answered with an error, never by the chip.
  EXPECT_EQ(g.Control(0xC0, 0x07, 0, 0, 8).status, usb_redir_ioerror);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 100 ms of real sleep leaves the virtual clock where it was, so the 1500 ms delay has not
  // passed yet.
  EXPECT_FALSE(g.connected);  // no real time makes a virtual delay pass
  // Advancing exactly the reset delay is enough for the session to present the device again.
  Virtual().Advance(1500);
  ASSERT_TRUE(g.Until([&] { return g.connected; }));
  EXPECT_EQ(g.connects, 2);
  EXPECT_EQ(g.Control(0xC0, 0x07, 0, 0, 8).status, usb_redir_success);

  // drover-sim unplug and plug (another process in real use) do the same.
  ASSERT_TRUE(m_bus->Unplug(n));
  ASSERT_TRUE(g.Until([&] { return !g.connected; }));
  ASSERT_TRUE(m_bus->Plug(n));
  ASSERT_TRUE(g.Until([&] { return g.connected; }));
  EXPECT_EQ(g.connects, 3);
  EXPECT_EQ(g.disconnects, 2);
}

TEST_F(ServeTest, TheSessionEndsWhenThePeerGoesAwayOrOnStop) {
  const int n = Add();
  Start(n);
  ASSERT_TRUE(m_guest->Until([&] { return m_guest->connected; }));
  ::shutdown(m_guestFd, SHUT_RDWR);
  m_thread.join();
  EXPECT_EQ(m_result, 0);

  ::close(m_serverFd);
  ::close(m_guestFd);
  ::close(m_stopFd);
  // All three descriptors are closed and the Guest dropped, so Start can hand out fresh ones. The
  // thread is already joined, so the new std::thread can be assigned to m_thread.
  m_guest.reset();
  Start(n);
  ASSERT_TRUE(m_guest->Until([&] { return m_guest->connected; }));
  // Ending through the eventfd makes Run answer 1, not the 0 a lost peer gives.
  EXPECT_EQ(Stop(), 1);
}

TEST(ServeCommand, BadArgumentsAreRefusedBeforeAnythingListens) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  // Argument errors answer 2 before the bus is touched. Only the last case has valid arguments, so
  // only it reaches opening the missing bus directory and answers 1.
  const Case cases[] = {
      {{"drover-sim", "serve", "/nonexistent-bus", "0"}, 2, "needs --usbredir SOCKET"},
      {{"drover-sim", "serve", "/nonexistent-bus", "x", "--usbredir", "/tmp/s"}, 2, "bad device number"},
      {{"drover-sim", "serve", "/nonexistent-bus", "0", "--usbredir"}, 2, "missing value"},
      {{"drover-sim", "serve", "/nonexistent-bus", "0", "--usbredir", "/tmp/s", "--trace"}, 2, "--trace needs --log"},
      {{"drover-sim", "serve", "/nonexistent-bus", "0", "--usbredir", "/tmp/s"}, 1, "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    EXPECT_EQ(RunServe(c.args, err), c.status);
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace drover::sim::testing
