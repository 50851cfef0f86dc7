/*
 * Serves one device of a simulated bus to a usbredir peer over a Unix socket, acting as the host
 * side that exports the device. RunServe parses the arguments, opens the bus, listens, and accepts
 * one peer at a time, giving each a UsbredirSession. The session's Run loop feeds socket bytes to
 * usbredirparser, which calls the static On* callbacks. Between polls, CheckPresence reads the bus
 * record and sends connect or disconnect as the device comes and goes. Control packets go to the
 * device's ControlTransfer; all other transfer types are refused or dropped.
 */
#include "sim/tool/usbredir_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <usbredirparser.h>

#include "base/bytes.h"
#include "base/strfmt.h"

namespace drover::sim {

namespace {

// The chip answers within this; the sim's time-out fault sleeps it before answering.
constexpr std::uint32_t kTransferTimeoutMs = 5000;
// How often the bus files are looked at for a device that left or came back.
constexpr int kPresencePollMs = 20;

// Maps a device error to a usbredir status: success stays success, general failure becomes a
// stall, a time-out stays a time-out, and every other code becomes an I/O error.
std::uint8_t RedirStatus(std::uint32_t error) {
  switch (error) {
    case usb::kErrSuccess: return usb_redir_success;
    case usb::kErrGenFailure: return usb_redir_stall;
    case usb::kErrTimeout: return usb_redir_timeout;
    default: return usb_redir_ioerror;
  }
}

// Log lines carry wall-clock milliseconds, so that they line up with other programs' logs.
unsigned long long WallMs() {
  // Milliseconds since the epoch from the system clock, so the value can jump if the clock is set;
  // only log lines use it.
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A file descriptor closed on destruction.
class Fd {
 public:
  // Owns one descriptor; -1 means none. Copying is deleted so the descriptor is closed exactly
  // once.
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }

 private:
  int m_fd;
};

}  // namespace

// Per-peer state shared by the Run loop, CheckPresence and the parser callbacks, all on one
// thread.
struct UsbredirSession::Impl {
  std::shared_ptr<SimBus> bus;
  // Device number on the bus, as given to RunServe.
  int n;
  // Peer socket; owned and closed by RunServe, not by the session.
  int fd;
  std::function<void(const std::string&)> log;
  usbredirparser* parser = nullptr;
  // Set by the read or write callbacks, or by a failed write or read in Run; ends the Run loop.
  bool peerGone = false;
  // No device is offered until the peer's hello has arrived.
  bool helloDone = false;
  bool connected = false;        // device_connect sent and not yet taken back
  bool awaitingAck = false;      // device_disconnect sent, the peer has not acknowledged it
  // Starts true so nothing is logged before the first connect; each connect clears it.
  bool firstRequestLogged = true;
  bool traceTransfers = false;   // every control transfer into the log
  // Compared against the bus record on each check: a new name means the device enumerated again,
  // even if it was never seen absent between polls.
  std::string objectName;        // the enumeration the guest sees
  std::unique_ptr<usb::IUsbDevice> device;
  // Steady-clock milliseconds before which CheckPresence does nothing; 0 forces a check on the
  // next loop.
  std::uint64_t nextPresenceCheck = 0;

  // Prefixes wall-clock milliseconds; does nothing when no callback was given.
  void Log(const std::string& text) {
    if (log) log(StrFormat("%llu %s", static_cast<unsigned long long>(WallMs()), text.c_str()));
  }

  // --- presence ---------------------------------------------------------------------------

  void SendDeviceInfo(const std::vector<std::uint8_t>& dev, const std::vector<std::uint8_t>& config) {
    // Every endpoint slot starts as invalid, so only ep0 and the endpoints found in the
    // configuration descriptor are announced.
    usb_redir_ep_info_header ep{};
    std::memset(ep.type, usb_redir_type_invalid, sizeof ep.type);
    // Endpoint index: bit 4 the direction, bits 0..3 the number; ep0 is control both ways.
    ep.type[0] = ep.type[16] = usb_redir_type_control;
    // bMaxPacketSize0 is byte 7 of the device descriptor; 64 is used when the descriptor is
    // shorter than that.
    ep.max_packet_size[0] = ep.max_packet_size[16] = dev.size() > 7 ? dev[7] : 64;
    usb_redir_interface_info_header itf{};
    std::uint8_t currentInterface = 0;
    // Walks descriptors by bLength. A bLength below 2 stops the walk, which avoids looping forever
    // on a zero length, and a descriptor running past the end breaks out.
    for (std::size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
      const std::uint8_t len = config[at];
      const std::uint8_t type = config[at + 1];
      if (at + len > config.size()) break;
      // An interface descriptor sets the interface that following endpoints belong to; only
      // alternate setting 0 is listed, and at most 32 interfaces.
      if (type == 4 && len >= 9) {
        currentInterface = config[at + 2];
        if (config[at + 3] == 0 && itf.interface_count < 32) {
          const std::uint32_t k = itf.interface_count++;
          itf.interface[k] = config[at + 2];
          itf.interface_class[k] = config[at + 5];
          itf.interface_subclass[k] = config[at + 6];
          itf.interface_protocol[k] = config[at + 7];
        }
      } else if (type == 5 && len >= 7) {
        const std::uint8_t address = config[at + 2];
        // Example: address 0x82 (IN 2) gives (0x80 >> 3) | 2 = 18, and 0x01 (OUT 1) gives 1.
        const int index = ((address & 0x80) >> 3) | (address & 0x0F);
        // The low two bits of bmAttributes are the transfer type.
        ep.type[index] = config[at + 3] & 0x03;
        ep.interval[index] = config[at + 6];
        ep.interface[index] = currentInterface;
        // Only the low 11 bits of wMaxPacketSize are kept, dropping the extra-transactions bits.
        ep.max_packet_size[index] = static_cast<std::uint16_t>(ReadLE16(config, at + 4) & 0x7FF);
      }
    }
    usb_redir_device_connect_header c{};
    // bcdUSB at offset 2: 0x0200 or above is announced as high speed, anything else as full speed.
    c.speed = dev.size() >= 4 && ReadLE16(dev, 2) >= 0x0200 ? usb_redir_speed_high : usb_redir_speed_full;
    // Class, IDs and version are taken only from a complete 18-byte descriptor; otherwise they are
    // sent as 0.
    c.device_class = dev.size() >= 18 ? dev[4] : 0;
    c.device_subclass = dev.size() >= 18 ? dev[5] : 0;
    c.device_protocol = dev.size() >= 18 ? dev[6] : 0;
    c.vendor_id = dev.size() >= 18 ? ReadLE16(dev, 8) : 0;
    c.product_id = dev.size() >= 18 ? ReadLE16(dev, 10) : 0;
    c.device_version_bcd = dev.size() >= 18 ? ReadLE16(dev, 12) : 0;
    // The order the guest side expects: endpoints, interfaces, then the connect itself.
    usbredirparser_send_ep_info(parser, &ep);
    usbredirparser_send_interface_info(parser, &itf);
    usbredirparser_send_device_connect(parser, &c);
  }

  // Always drops the device handle, but sends a disconnect only once per connect. An
  // acknowledgement is awaited only if the peer declared that capability; otherwise a reconnect
  // may follow at once.
  void Disconnect(const char* why) {
    device.reset();
    if (!connected) return;
    connected = false;
    usbredirparser_send_device_disconnect(parser);
    awaitingAck = usbredirparser_peer_has_cap(parser, usb_redir_cap_device_disconnect_ack) != 0;
    Log(StrFormat("disconnect (%s)", why));
  }

  // Rate-limited to one pass every kPresencePollMs unless nextPresenceCheck was reset to 0.
  void CheckPresence() {
    // Real time: the bus files change under other processes (drover-sim plug, a second bus),
    // whatever clock the chip's own delays run on.
    const std::uint64_t now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now().time_since_epoch())
                                                             .count());
    if (now < nextPresenceCheck) return;
    nextPresenceCheck = now + kPresencePollMs;
    DeviceInfo info;
    // An unreadable record disconnects, and nothing is attempted until the next tick.
    if (!bus->GetInfo(n, info)) {
      Disconnect("device record unreadable");
      return;
    }
    if (connected && (!info.present || info.objectName != objectName)) {
      // The reason only picks the log text: a pending reset versus any other absence.
      Disconnect(info.resetPending ? "reset" : "left the bus");
    }
    // Connects only when nothing is connected, no acknowledgement is outstanding, the hello has
    // arrived, and the device is present.
    if (connected || awaitingAck || !helloDone || !info.present) return;
    std::unique_ptr<usb::IUsbDevice> dev;
    // If opening or reading descriptors fails, the check ends quietly and is retried on the next
    // tick.
    if (bus->Open(info.deviceInstance, dev) != usb::kErrSuccess) return;
    std::vector<std::uint8_t> devDesc, config;
    if (!dev->CachedDescriptors(devDesc, config)) return;
    device = std::move(dev);
    objectName = info.objectName;
    connected = true;
    // Arms the log of the first class or vendor request of this enumeration.
    firstRequestLogged = false;
    SendDeviceInfo(devDesc, config);
    Log(StrFormat("connect %s %s", info.deviceInstance.c_str(), info.runningCode ? "code" : "rom"));
  }

  // --- packets from the guest side ----------------------------------------------------------

  void Control(std::uint64_t id, usb_redir_control_packet_header* h, std::uint8_t* data, int dataLen) {
    // The reply echoes the request header; only status and length are changed.
    usb_redir_control_packet_header reply = *h;
    const bool dirIn = (h->endpoint & 0x80) != 0;
    std::vector<std::uint8_t> buffer;
    if (dirIn) {
      // An IN transfer gets a zeroed buffer of the requested length for the device to fill.
      buffer.assign(h->length, 0);
    } else {
      // OUT data is clipped to the smaller of the received bytes and the header length, and never
      // below 0. Example: length 8 with 12 bytes received sends 8.
      buffer.assign(data, data + std::max(0, std::min<int>(dataLen, h->length)));
    }
    std::uint32_t transferred = 0;
    // Without a device handle the request is answered with this error and never reaches the bus.
    std::uint32_t error = usb::kErrDeviceNotConnected;
    if (device) {
      const usb::UsbSetup setup{h->requesttype, h->request, h->value, h->index};
      error = device->ControlTransfer(setup, buffer, dirIn, kTransferTimeoutMs, transferred);
      if (traceTransfers) {
        Log(StrFormat("%02X %02X %04X %04X %u -> %u %u", h->requesttype, h->request, h->value, h->index,
                      static_cast<unsigned>(h->length), error, transferred));
      }
      // Bits 5 and 6 of bmRequestType give the request type; nonzero means class or vendor, so
      // standard requests never trigger this log.
      if (!firstRequestLogged && (h->requesttype & 0x60) != 0) {
        // The host's first chip command of this enumeration: a reset on the host ends with it.
        firstRequestLogged = true;
        Log(StrFormat("first command %02X/%02X", h->requesttype, h->request));
      }
    }
    reply.status = RedirStatus(error);
    // On failure the length is 0, and data goes back only for a successful IN transfer.
    reply.length = static_cast<std::uint16_t>(error == usb::kErrSuccess ? transferred : 0);
    if (dirIn && error == usb::kErrSuccess) {
      usbredirparser_send_control_packet(parser, id, &reply, buffer.data(), static_cast<int>(transferred));
    } else {
      usbredirparser_send_control_packet(parser, id, &reply, nullptr, 0);
    }
    // A reset or a fault may have taken the device off the bus: tell the guest at once.
    nextPresenceCheck = 0;
  }

  // priv is set to the Impl in Init.
  static Impl* Of(void* priv) { return static_cast<Impl*>(priv); }

  // Only warnings and more severe messages (lower level numbers) are logged.
  static void OnLog(void* priv, int level, const char* msg) {
    if (level <= usbredirparser_warning) Of(priv)->Log(StrFormat("usbredir: %s", msg));
  }
  // Non-blocking read: returns 0 when no data is ready or on EINTR. A closed peer (0 bytes) or any
  // other error marks the peer gone and returns -1.
  static int OnRead(void* priv, std::uint8_t* data, int count) {
    Impl* me = Of(priv);
    const ssize_t r = ::recv(me->fd, data, static_cast<std::size_t>(count), MSG_DONTWAIT);
    if (r > 0) return static_cast<int>(r);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    me->peerGone = true;
    return -1;
  }
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Returning 0 on would-block leaves the
  // data queued for the next loop.
  static int OnWrite(void* priv, std::uint8_t* data, int count) {
    Impl* me = Of(priv);
    const ssize_t r = ::send(me->fd, data, static_cast<std::size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    me->peerGone = true;
    return -1;
  }
  // The hello enables connecting and forces an immediate presence check.
  static void OnHello(void* priv, usb_redir_hello_header* hello) {
    Impl* me = Of(priv);
    me->helloDone = true;
    me->nextPresenceCheck = 0;
    me->Log(StrFormat("hello from %.*s", static_cast<int>(sizeof hello->version), hello->version));
  }
  void Trace(const std::string& text) {
    if (traceTransfers) Log(text);
  }

  // Nothing is sent back and the chip is not touched.
  static void OnReset(void* priv) {
    // A port reset by the guest: the chip keeps its state, as after a bus reset.
    Of(priv)->Trace("port reset");
  }
  // Any configuration value is accepted and echoed as success.
  static void OnSetConfiguration(void* priv, std::uint64_t id, usb_redir_set_configuration_header* h) {
    Of(priv)->Trace(StrFormat("set configuration %u", h->configuration));
    usb_redir_configuration_status_header s{usb_redir_success, h->configuration};
    usbredirparser_send_configuration_status(Of(priv)->parser, id, &s);
  }
  // Configuration 1 is always reported.
  static void OnGetConfiguration(void* priv, std::uint64_t id) {
    usb_redir_configuration_status_header s{usb_redir_success, 1};
    usbredirparser_send_configuration_status(Of(priv)->parser, id, &s);
  }
  static void OnSetAltSetting(void* priv, std::uint64_t id, usb_redir_set_alt_setting_header* h) {
    // Only alternate setting 0 exists (the streaming interface has no endpoints).
    Of(priv)->Trace(StrFormat("set interface %u alternate %u", h->interface, h->alt));
    // Any nonzero alternate setting is refused as invalid.
    usb_redir_alt_setting_status_header s{static_cast<std::uint8_t>(h->alt == 0 ? usb_redir_success : usb_redir_inval),
                                          h->interface, 0};
    usbredirparser_send_alt_setting_status(Of(priv)->parser, id, &s);
  }
  static void OnGetAltSetting(void* priv, std::uint64_t id, usb_redir_get_alt_setting_header* h) {
    usb_redir_alt_setting_status_header s{usb_redir_success, h->interface, 0};
    usbredirparser_send_alt_setting_status(Of(priv)->parser, id, &s);
  }
  // Isochronous streams are refused with a stall; stopping one is always acknowledged.
  static void OnStartIso(void* priv, std::uint64_t id, usb_redir_start_iso_stream_header* h) {
    Of(priv)->Trace(StrFormat("start iso stream %02X", h->endpoint));
    usb_redir_iso_stream_status_header s{usb_redir_stall, h->endpoint};
    usbredirparser_send_iso_stream_status(Of(priv)->parser, id, &s);
  }
  static void OnStopIso(void* priv, std::uint64_t id, usb_redir_stop_iso_stream_header* h) {
    usb_redir_iso_stream_status_header s{usb_redir_success, h->endpoint};
    usbredirparser_send_iso_stream_status(Of(priv)->parser, id, &s);
  }
  // Interrupt receiving is refused the same way; stopping it is always acknowledged.
  static void OnStartInterrupt(void* priv, std::uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
    Of(priv)->Trace(StrFormat("start interrupt receiving %02X", h->endpoint));
    usb_redir_interrupt_receiving_status_header s{usb_redir_stall, h->endpoint};
    usbredirparser_send_interrupt_receiving_status(Of(priv)->parser, id, &s);
  }
  static void OnStopInterrupt(void* priv, std::uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
    usb_redir_interrupt_receiving_status_header s{usb_redir_success, h->endpoint};
    usbredirparser_send_interrupt_receiving_status(Of(priv)->parser, id, &s);
  }
  // Bulk stream allocation is refused; freeing reports success with no streams.
  static void OnAllocStreams(void* priv, std::uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
    usb_redir_bulk_streams_status_header s{h->endpoints, h->no_streams, usb_redir_stall};
    usbredirparser_send_bulk_streams_status(Of(priv)->parser, id, &s);
  }
  static void OnFreeStreams(void* priv, std::uint64_t id, usb_redir_free_bulk_streams_header* h) {
    usb_redir_bulk_streams_status_header s{h->endpoints, 0, usb_redir_success};
    usbredirparser_send_bulk_streams_status(Of(priv)->parser, id, &s);
  }
  // Bulk receiving is refused; stopping it is acknowledged.
  static void OnStartBulkReceiving(void* priv, std::uint64_t id, usb_redir_start_bulk_receiving_header* h) {
    usb_redir_bulk_receiving_status_header s{h->stream_id, h->endpoint, usb_redir_stall};
    usbredirparser_send_bulk_receiving_status(Of(priv)->parser, id, &s);
  }
  static void OnStopBulkReceiving(void* priv, std::uint64_t id, usb_redir_stop_bulk_receiving_header* h) {
    usb_redir_bulk_receiving_status_header s{h->stream_id, h->endpoint, usb_redir_success};
    usbredirparser_send_bulk_receiving_status(Of(priv)->parser, id, &s);
  }
  static void OnCancel(void* priv, std::uint64_t id) {
    // Every packet is answered before the next is read: nothing is ever pending to cancel.
    Of(priv)->Trace(StrFormat("cancel %llu", static_cast<unsigned long long>(id)));
  }
  // Filters are not applied: a rejection is ignored, and a received rule array is released unused.
  static void OnFilterReject(void*) {}
  static void OnFilterFilter(void*, usbredirfilter_rule* rules, int) { std::free(rules); }
  // After the acknowledgement, CheckPresence may offer the device again on the very next loop.
  static void OnDisconnectAck(void* priv) {
    Impl* me = Of(priv);
    me->awaitingAck = false;
    me->nextPresenceCheck = 0;
  }
  // Control copies what it needs, so the packet data can be freed right after.
  static void OnControl(void* priv, std::uint64_t id, usb_redir_control_packet_header* h, std::uint8_t* data,
                        int dataLen) {
    Impl* me = Of(priv);
    me->Control(id, h, data, dataLen);
    if (data) usbredirparser_free_packet_data(me->parser, data);
  }
  // Every bulk packet stalls with zero length, including the high length bits.
  static void OnBulk(void* priv, std::uint64_t id, usb_redir_bulk_packet_header* h, std::uint8_t* data, int) {
    Impl* me = Of(priv);
    usb_redir_bulk_packet_header reply = *h;
    reply.status = usb_redir_stall;
    reply.length = 0;
    reply.length_high = 0;
    usbredirparser_send_bulk_packet(me->parser, id, &reply, nullptr, 0);
    if (data) usbredirparser_free_packet_data(me->parser, data);
  }
  // Isochronous data is dropped without any reply.
  static void OnIso(void* priv, std::uint64_t, usb_redir_iso_packet_header*, std::uint8_t* data, int) {
    if (data) usbredirparser_free_packet_data(Of(priv)->parser, data);
  }
  static void OnInterrupt(void* priv, std::uint64_t id, usb_redir_interrupt_packet_header* h, std::uint8_t* data,
                          int) {
    Impl* me = Of(priv);
    usb_redir_interrupt_packet_header reply = *h;
    reply.status = usb_redir_stall;
    reply.length = 0;
    usbredirparser_send_interrupt_packet(me->parser, id, &reply, nullptr, 0);
    if (data) usbredirparser_free_packet_data(me->parser, data);
  }
  // Buffered bulk data is dropped without any reply.
  static void OnBufferedBulk(void* priv, std::uint64_t, usb_redir_buffered_bulk_packet_header*, std::uint8_t* data,
                             int) {
    if (data) usbredirparser_free_packet_data(Of(priv)->parser, data);
  }

  // Every callback is installed before usbredirparser_init, which also queues our hello.
  // usbredirparser_fl_usb_host puts this side in the role that exports the device. Returns false
  // only if the parser cannot be created.
  bool Init() {
    parser = usbredirparser_create();
    if (!parser) return false;
    parser->priv = this;
    parser->log_func = &OnLog;
    parser->read_func = &OnRead;
    parser->write_func = &OnWrite;
    parser->hello_func = &OnHello;
    parser->reset_func = &OnReset;
    parser->set_configuration_func = &OnSetConfiguration;
    parser->get_configuration_func = &OnGetConfiguration;
    parser->set_alt_setting_func = &OnSetAltSetting;
    parser->get_alt_setting_func = &OnGetAltSetting;
    parser->start_iso_stream_func = &OnStartIso;
    parser->stop_iso_stream_func = &OnStopIso;
    parser->start_interrupt_receiving_func = &OnStartInterrupt;
    parser->stop_interrupt_receiving_func = &OnStopInterrupt;
    parser->alloc_bulk_streams_func = &OnAllocStreams;
    parser->free_bulk_streams_func = &OnFreeStreams;
    parser->start_bulk_receiving_func = &OnStartBulkReceiving;
    parser->stop_bulk_receiving_func = &OnStopBulkReceiving;
    parser->cancel_data_packet_func = &OnCancel;
    parser->filter_reject_func = &OnFilterReject;
    parser->filter_filter_func = &OnFilterFilter;
    parser->device_disconnect_ack_func = &OnDisconnectAck;
    parser->control_packet_func = &OnControl;
    parser->bulk_packet_func = &OnBulk;
    parser->iso_packet_func = &OnIso;
    parser->interrupt_packet_func = &OnInterrupt;
    parser->buffered_bulk_packet_func = &OnBufferedBulk;
    // Capabilities announced to the peer; disconnect acknowledgement is what Disconnect checks
    // for.
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_init(parser, "drover-sim", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    return true;
  }

  // Destroys the parser; the device handle goes with the unique_ptr.
  ~Impl() {
    if (parser) usbredirparser_destroy(parser);
  }
};

// Only stores the arguments; the parser is created lazily by Run.
UsbredirSession::UsbredirSession(std::shared_ptr<SimBus> bus, int n, int fd,
                                 std::function<void(const std::string&)> log, bool traceTransfers)
    : m_impl(std::make_unique<Impl>()) {
  m_impl->traceTransfers = traceTransfers;
  m_impl->bus = std::move(bus);
  m_impl->n = n;
  m_impl->fd = fd;
  m_impl->log = std::move(log);
}

UsbredirSession::~UsbredirSession() = default;

// Returns 1 when stopFd became readable and 0 when the peer left, poll failed, or the parser could
// not be created. Pending output is flushed first, and POLLOUT is asked for only while output
// remains. The 20 ms poll time-out keeps CheckPresence running while the peer is silent. With a
// negative stopFd, only the socket is polled.
int UsbredirSession::Run(int stopFd) {
  Impl& s = *m_impl;
  if (!s.parser && !s.Init()) return 0;
  s.Log("peer connected");
  for (;;) {
    if (usbredirparser_has_data_to_write(s.parser) && usbredirparser_do_write(s.parser) != 0) s.peerGone = true;
    if (s.peerGone) break;
    pollfd fds[2] = {{s.fd, static_cast<short>(POLLIN | (usbredirparser_has_data_to_write(s.parser) ? POLLOUT : 0)), 0},
                     {stopFd, POLLIN, 0}};
    const int r = ::poll(fds, stopFd >= 0 ? 2 : 1, kPresencePollMs);
    if (r < 0 && errno != EINTR) break;
    // A stop request is checked before input, and its signal is left unread on the descriptor.
    if (r > 0 && stopFd >= 0 && (fds[1].revents & POLLIN)) {
      s.Log("stopped");
      return 1;
    }
    // Hang-up and error are passed to do_read too, so that a failing read marks the peer gone.
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (usbredirparser_do_read(s.parser) == usbredirparser_read_io_error) s.peerGone = true;
    }
    if (!s.peerGone) s.CheckPresence();
  }
  // Releases the device handle; the device itself stays on the bus for the next peer.
  s.device.reset();
  s.Log("peer gone");
  return 0;
}

namespace {

// Exit status 2 marks a usage error.
int Usage(std::string& err, const std::string& why) {
  err += "drover-sim serve: " + why + "\nusage: drover-sim serve BUS N --usbredir SOCKET [--log FILE [--trace]]\n";
  return 2;
}

}  // namespace

// args[1] is "serve"; options and the positional BUS and N start at index 2. Returns 0 after a
// signal, 1 on setup or poll failure, and 2 on usage errors.
int RunServe(const std::vector<std::string>& args, std::string& err) {
  std::vector<std::string> positional;
  std::string socketPath, logPath;
  bool trace = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--trace") {
      trace = true;
    } else if (args[i] == "--usbredir" || args[i] == "--log") {
      if (i + 1 >= args.size()) return Usage(err, "missing value for " + args[i]);
      (args[i] == "--usbredir" ? socketPath : logPath) = args[i + 1];
      ++i;
    } else if (args[i].rfind("--", 0) == 0) {
      return Usage(err, "unknown option " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return Usage(err, "needs BUS and N");
  if (socketPath.empty()) return Usage(err, "needs --usbredir SOCKET");
  if (trace && logPath.empty()) return Usage(err, "--trace needs --log FILE");
  char* end = nullptr;
  // N must be a whole decimal string from 0 to 65535: "7x" fails the end check, and "-1" fails the
  // range check.
  const long n = std::strtol(positional[1].c_str(), &end, 10);
  if (positional[1].empty() || *end != 0 || n < 0 || n > 0xFFFF) return Usage(err, "bad device number " + positional[1]);

  std::string error;
  auto bus = SimBus::Open(positional[0], false, &error);
  if (!bus) {
    err += "drover-sim serve: " + error + "\n";
    return 1;
  }
  if (!bus->HasDevice(static_cast<int>(n))) {
    err += StrFormat("drover-sim serve: no device %ld on the bus\n", n);
    return 1;
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) {
    err += "drover-sim serve: socket path too long: " + socketPath + "\n";
    return 1;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // A socket left by an earlier run is replaced; any other file is not touched.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link named like the socket is refused, not removed
  // through.
  if (::lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      err += "drover-sim serve: " + socketPath + " exists and is not a socket\n";
      return 1;
    }
    ::unlink(socketPath.c_str());
  }
  // SIGINT and SIGTERM end the server through a descriptor, so a session ends between packets.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // The signals are blocked before the signalfd is made, so they queue on the descriptor instead
  // of ending the process.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  Fd signals(::signalfd(-1, &mask, SFD_CLOEXEC));
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!signals.Valid() || !listener.Valid() ||
      ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.Get(), 1) != 0) {
    err += StrFormat("drover-sim serve: cannot listen on %s: %s\n", socketPath.c_str(), std::strerror(errno));
    return 1;
  }

  std::ofstream logFile;
  if (!logPath.empty()) {
    // Appends, so that logs from several runs accumulate.
    logFile.open(logPath, std::ios::app);
    if (!logFile) {
      err += "drover-sim serve: cannot write " + logPath + "\n";
      ::unlink(socketPath.c_str());
      return 1;
    }
  }
  // Captures logFile by reference; std::endl flushes each line so other programs see it at once.
  auto log = [&](const std::string& line) {
    if (logFile.is_open()) logFile << line << std::endl;
  };
  std::fprintf(stderr, "drover-sim serve: device %ld on %s\n", n, socketPath.c_str());
  log(StrFormat("%llu listening on %s", WallMs(), socketPath.c_str()));

  int status = 0;
  for (bool stop = false; !stop;) {
    pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {signals.Get(), POLLIN, 0}};
    // Waits with no time-out; EINTR just polls again.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    // A signal ends serving, with status 0, before any pending connection is accepted.
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd peer(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.Valid()) continue;
    // peer is declared before session, so the socket is closed only after the session is
    // destroyed.
    UsbredirSession session(bus, static_cast<int>(n), peer.Get(), log, trace);
    // A peer leaving just loops back to accept the next one; only a stop request from Run ends the
    // loop.
    stop = session.Run(signals.Get()) != 0;
  }
  ::unlink(socketPath.c_str());
  return status;
}

}  // namespace drover::sim
