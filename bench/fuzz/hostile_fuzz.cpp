// libFuzzer target of the hostile device: the real command-line program, in this process on
// the virtual clock, against a simulated chip whose answers the input alters transfer by
// transfer (status record, chip identity, version bytes, GET_LEN, read-back data, OTP block
// and ECC tables, program-fail records), driving a whole SPI download, a verify or an OTP
// write. The alterations sit between the transport and the simulated bus (a wrapper of the
// backend interface), so the chip itself stays honest: what it stores is what the host sent.
//
// Oracles (a broken one aborts with __builtin_trap):
// - a write that says PASS leaves the memory as the clean run of the same flow left it (SPI:
//   the whole flash; OTP: the live code and configuration blocks as the chip decodes them,
//   ECC records applied), and the chip boots the new version;
// - a verify of another file never passes;
// - the chip never boots the new version over a flash image that differs from the clean one
//   (no valid tag over a half-written or wrong image), and a live OTP entry names the new
//   block, the old one or nothing, never bytes that differ from both;
// - the OTP block table stays in order: on a part whose entries were all blank or used, the
//   used entries stay in address order without overlap inside the code area; on a part that
//   met a hostile table (a half-written entry, say), the live entries at least stay inside the
//   code area without overlapping each other;
// - after a failed write, the same command without alterations passes (an OTP part may report
//   instead that it is full).
//
// The model of the device: it may lie in any answer any number of times, but about the
// content of its memory (the reads of flash, EEPROM and OTP) at most once per run, and never in
// the verify flow. A device that keeps lying about its memory the same way is one no host
// can tell from a device holding that content; the oracles would blame the host for it.
//
// Input: byte 0 chooses the flow (modulo 5: SPI write on a blank chip, SPI write over another
// image, verify of another file, OTP write on a blank part, OTP write over an older block);
// then records of 8 bytes:
//   kind % 4 != 3: an alteration. kind >> 2 picks the transfers (0 any, 1 standard IN,
//     2 extension-unit status block, 3 GET_LEN, 4 extension-unit data IN of group 0, 5 of
//     group 2, 6 vendor request IN, 7 other class IN); byte 1 the code within them (descriptor
//     type, opcode, request; 0 for all); bytes 2..3 the occurrence (1-based, little-endian);
//     byte 4 the operation (bit 7: from that occurrence on); bytes 5..6 the position; byte 7
//     the value.
//   kind % 4 == 3 (OTP flows): bytes ORed into the part before the run; byte 2 bit 7 puts
//     them into the table area (0x3F60 + byte 1 % 160), otherwise at bytes 1..2 % 16 KiB;
//     bytes 3..6 are the data.
//
// With DROVER_HOSTILE_SEEDS=<dir> the program writes its seed corpus there and exits.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/drover_app.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/file_util.h"
#include "base/operator_note.h"
#include "base/status.h"
#include "sim/sim_bus.h"
#include "transport/transport_service.h"
#include "transport/usb_backend.h"

extern char** environ;

namespace {

using namespace drover;
using Bytes = std::vector<std::uint8_t>;

const char* g_flowName = "";     // of the input being run, for the report of a broken oracle
std::uint32_t g_lastStatus = 0;  // the status the program's last run ended with

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "hostile_fuzz: oracle broken in \"%s\": %s (the last run ended with %u)\n", g_flowName, what,
               g_lastStatus);
  __builtin_trap();
}
void Check(bool ok, const char* what) {
  if (!ok) Broken(what);
}
[[noreturn]] void SetupFailed(const std::string& what) {
  std::fprintf(stderr, "hostile_fuzz: set-up failed: %s\n", what.c_str());
  std::abort();
}

// ---- the alterations ----

enum Source : std::uint8_t { kAny, kStandardIn, kExtStatus, kGetLen, kExtData0, kExtData2, kVendorIn, kClassIn };
enum Op : std::uint8_t { kXor, kSet, kFill, kShort, kStallAfter, kStall, kTimeout, kIncrement };

struct Alteration {
  Source source = kAny;
  std::uint8_t code = 0;
  std::uint16_t occurrence = 0;
  Op op = kXor;
  bool persistent = false;
  std::uint16_t position = 0;
  std::uint8_t value = 0;
};

struct Poke {
  std::uint16_t address = 0;
  std::array<std::uint8_t, 4> bytes{};
};

struct Script {
  int flow = 0;
  std::vector<Alteration> alterations;
  std::vector<Poke> pokes;
};

constexpr std::size_t kRecord = 8;
constexpr std::size_t kMaxRecords = 24;

Script ParseScript(const std::uint8_t* data, std::size_t size) {
  Script s;
  s.flow = size ? data[0] % 5 : 0;
  for (std::size_t at = 1; at + kRecord <= size && s.alterations.size() + s.pokes.size() < kMaxRecords; at += kRecord) {
    const std::uint8_t* r = data + at;
    if (r[0] % 4 == 3) {
      Poke p;
      p.address = (r[2] & 0x80) ? static_cast<std::uint16_t>(0x3F60 + r[1] % 160)
                                : static_cast<std::uint16_t>((r[1] | r[2] << 8) % 0x4000);
      std::copy(r + 3, r + 7, p.bytes.begin());
      s.pokes.push_back(p);
      continue;
    }
    Alteration a;
    a.source = static_cast<Source>((r[0] >> 2) % 8);
    a.code = r[1];
    a.occurrence = static_cast<std::uint16_t>(r[2] | r[3] << 8);
    a.op = static_cast<Op>((r[4] & 0x7F) % 8);
    a.persistent = r[4] & 0x80;
    a.position = static_cast<std::uint16_t>(r[5] | r[6] << 8);
    a.value = r[7];
    s.alterations.push_back(a);
  }
  return s;
}

// Extension-unit request codes and selectors, vendor codes of memory reads.
constexpr std::uint8_t kSetCur = 0x01, kGetCur = 0x81, kGetLenReq = 0x85;
constexpr std::uint8_t kSelCommand = 0x0A, kSelData = 0x0B;
constexpr std::uint8_t kOpSpiWriteTag = 0x13, kOpSpiWrite = 0x82, kOpOtpWrite = 0x97;
constexpr std::uint8_t kVendorSpiWriteTag = 0x34, kVendorSpiWrite = 0x2F;

struct TransferKey {
  Source source = kAny;
  std::uint8_t code = 0;
  bool memory = false;  // a read of memory content
};

bool MemoryRead(Source source, std::uint8_t code) {
  static const std::set<std::uint8_t> group0{0xC3, 0xC5};                    // ReadCode, NOR read
  static const std::set<std::uint8_t> group2{0xC2, 0xCB, 0xD1, 0xD7, 0xD8, 0xD9, 0xDF};  // SPI, EEPROM, OTP reads
  static const std::set<std::uint8_t> vendor{0x26, 0x2B, 0x2E, 0x35, 0x37, 0x39};
  switch (source) {
    case kExtData0: return group0.count(code) != 0;
    case kExtData2: return group2.count(code) != 0;
    case kVendorIn: return vendor.count(code) != 0;
    default: return false;
  }
}

// What one run did, for the seeds: the transfer counts of each key, and where the tag write
// and the OTP table writes came.
struct Journal {
  std::vector<std::pair<Source, std::uint8_t>> inTransfers;  // in order, with their key
  std::vector<std::size_t> markers;                          // index into inTransfers after a tag or table write
};

class Tamper {
 public:
  void Begin(const Script* script, bool memoryLiesAllowed, Journal* journal) {
    m_script = script;
    m_memoryLies = memoryLiesAllowed ? 1 : 0;
    m_journal = journal;
    m_lied = false;
    m_bySource.fill(0);
    m_byKey.clear();
    m_group = m_opcode = 0;
  }
  void End() {
    m_script = nullptr;
    m_journal = nullptr;
  }
  // Whether the run's one lie about memory content was told.
  bool LiedAboutMemory() const { return m_lied; }

  std::uint32_t Transfer(usb::IUsbDevice& device, const usb::UsbSetup& setup, std::span<std::uint8_t> data, bool dirIn,
                         std::uint32_t timeoutMs, std::uint32_t& transferred) {
    const TransferKey key = Classify(setup, data, dirIn);
    const std::uint32_t any = ++m_bySource[kAny];
    std::uint32_t bySource = 0, byKey = 0;
    if (dirIn) {
      bySource = ++m_bySource[key.source];
      byKey = ++m_byKey[{key.source, key.code}];
      if (m_journal) m_journal->inTransfers.emplace_back(key.source, key.code);
    }
    if (!dirIn && m_journal && Marker(setup, data)) m_journal->markers.push_back(m_journal->inTransfers.size());

    // The alterations that hit this transfer, first to last.
    std::vector<const Alteration*> hits;
    if (m_script) {
      for (const Alteration& a : m_script->alterations) {
        std::uint32_t count;
        if (a.source == kAny) {
          count = any;
        } else {
          if (!dirIn || a.source != key.source || (a.code != 0 && a.code != key.code)) continue;
          count = a.code == 0 ? bySource : byKey;
        }
        if (count == a.occurrence || (a.persistent && a.occurrence != 0 && count > a.occurrence)) hits.push_back(&a);
      }
    }
    bool forward = true;
    std::uint32_t failure = usb::kErrSuccess;
    for (const Alteration* a : hits) {
      if (a->op == kStall) {
        forward = false;
        failure = usb::kErrGenFailure;
      } else if (a->op == kTimeout) {
        forward = false;
        failure = usb::kErrTimeout;
      } else if (a->op == kStallAfter) {
        failure = usb::kErrGenFailure;
      }
    }
    std::uint32_t err = usb::kErrSuccess;
    transferred = 0;
    if (forward) err = device.ControlTransfer(setup, data, dirIn, timeoutMs, transferred);
    if (failure != usb::kErrSuccess) {
      transferred = 0;
      return failure;
    }
    if (err != usb::kErrSuccess || !dirIn || data.empty()) return err;

    // Answers that change what the host reads.
    bool changed = false;
    const Bytes before(data.begin(), data.end());
    for (const Alteration* a : hits) {
      const std::size_t n = data.size();
      const std::size_t at = a->position % n;
      switch (a->op) {
        case kXor: data[at] ^= static_cast<std::uint8_t>(a->value | 1); break;
        case kSet: data[at] = a->value; break;
        case kFill: std::fill(data.begin(), data.end(), a->value); break;
        case kIncrement: data[at] = static_cast<std::uint8_t>(data[at] + 1); break;
        case kShort: transferred = std::min<std::uint32_t>(transferred, static_cast<std::uint32_t>(a->position % (n + 1))); break;
        default: break;
      }
    }
    changed = !std::equal(before.begin(), before.end(), data.begin()) || transferred < before.size();
    if (changed && key.memory) {
      // A device lies about its memory content at most once per run (see above).
      if (m_memoryLies == 0) {
        std::copy(before.begin(), before.end(), data.begin());
        transferred = static_cast<std::uint32_t>(before.size());
      } else {
        --m_memoryLies;
        m_lied = true;
      }
    }
    return err;
  }

 private:
  TransferKey Classify(const usb::UsbSetup& setup, std::span<const std::uint8_t> data, bool dirIn) {
    TransferKey k;
    const std::uint8_t type = setup.bmRequestType & 0x60;
    const std::uint8_t selector = static_cast<std::uint8_t>(setup.wValue >> 8);
    if (type == 0x00) {
      k.source = kStandardIn;
      k.code = selector;
    } else if (type == 0x40) {
      k.source = kVendorIn;
      k.code = setup.bRequest;
    } else if (type == 0x20) {
      if (!dirIn && setup.bRequest == kSetCur && selector == kSelCommand && data.size() == 8 && data[0] != 0xFF) {
        m_group = data[0];
        m_opcode = data[1];
      }
      k.code = m_opcode;
      if (setup.bRequest == kGetCur && selector == kSelCommand) {
        k.source = kExtStatus;
      } else if (setup.bRequest == kGetLenReq && selector == kSelData) {
        k.source = kGetLen;
        k.code = 0;
      } else if (setup.bRequest == kGetCur && selector == kSelData) {
        k.source = m_group == 2 ? kExtData2 : kExtData0;
      } else {
        k.source = kClassIn;
        k.code = setup.bRequest;
      }
    }
    k.memory = MemoryRead(k.source, k.code);
    return k;
  }

  // A tag write, or an OTP write into the block table.
  bool Marker(const usb::UsbSetup& setup, std::span<const std::uint8_t> data) const {
    const std::uint8_t type = setup.bmRequestType & 0x60;
    // The tag (or held signature byte) goes as a flash write of at most two bytes.
    if (type == 0x40) return setup.bRequest == kVendorSpiWriteTag || (setup.bRequest == kVendorSpiWrite && data.size() <= 2);
    if (type == 0x20 && setup.bRequest == kSetCur && static_cast<std::uint8_t>(setup.wValue >> 8) == kSelCommand &&
        data.size() == 8) {
      if (data[0] == 2 && data[1] == kOpSpiWriteTag) return true;
      if (data[0] == 2 && data[1] == kOpSpiWrite && (data[4] | data[5] << 8) <= 2) return true;
      if (data[0] == 2 && data[1] == kOpOtpWrite && (data[2] | data[3] << 8) >= 0x3F60) return true;
    }
    return false;
  }

  const Script* m_script = nullptr;
  Journal* m_journal = nullptr;
  int m_memoryLies = 0;
  bool m_lied = false;
  std::array<std::uint32_t, 8> m_bySource{};
  std::map<std::pair<Source, std::uint8_t>, std::uint32_t> m_byKey;
  std::uint8_t m_group = 0, m_opcode = 0;
};

Tamper g_tamper;

class HostileDevice final : public usb::IUsbDevice {
 public:
  explicit HostileDevice(std::unique_ptr<usb::IUsbDevice> inner) : m_inner(std::move(inner)) {}
  std::uint32_t ControlTransfer(const usb::UsbSetup& setup, std::span<std::uint8_t> data, bool dirIn,
                                std::uint32_t timeoutMs, std::uint32_t& transferred) override {
    return g_tamper.Transfer(*m_inner, setup, data, dirIn, timeoutMs, transferred);
  }
  bool CachedDescriptors(std::vector<std::uint8_t>& device, std::vector<std::uint8_t>& config) override {
    return m_inner->CachedDescriptors(device, config);
  }

 private:
  std::unique_ptr<usb::IUsbDevice> m_inner;
};

// The simulated bus behind the alterations.
class HostileBackend final : public usb::IUsbBackend {
 public:
  explicit HostileBackend(std::shared_ptr<sim::SimBus> bus) : m_bus(std::move(bus)) {}
  std::uint32_t EnumerateFunctions(std::vector<usb::UsbFunction>& out) override { return m_bus->EnumerateFunctions(out); }
  std::uint32_t GetNode(const std::string& id, usb::UsbNode& out) override { return m_bus->GetNode(id, out); }
  std::uint32_t Open(const std::string& instance, std::unique_ptr<usb::IUsbDevice>& out) override {
    std::unique_ptr<usb::IUsbDevice> inner;
    const std::uint32_t r = m_bus->Open(instance, inner);
    if (r == 0 && inner) out = std::make_unique<HostileDevice>(std::move(inner));
    return r;
  }
  int Subscribe(std::function<void(const std::string&, usb::HotplugEvent)> cb) override {
    return m_bus->Subscribe(std::move(cb));
  }
  void Unsubscribe(int handle) override { m_bus->Unsubscribe(handle); }
  void Poll() override { m_bus->Poll(); }

 private:
  std::shared_ptr<sim::SimBus> m_bus;
};

// ---- the flows ----

Bytes LoadFirmware(const std::string& name) {
  Bytes data;
  if (!LoadFile(std::string(DROVER_FIRMWARE_DIR) + "/" + name, data) || data.size() < 0x10000)
    SetupFailed("no firmware image " + name);
  return data;
}

// An OTP image: the configuration block of a flash image at its start with the OTP kind, then
// some of its code (as the fault matrix makes it).
Bytes OtpImage(const Bytes& flashImage, std::uint8_t variant) {
  Bytes otp(0x10000, 0xFF);
  std::copy(flashImage.begin() + 0xF000, flashImage.begin() + 0x10000, otp.begin());
  std::copy(flashImage.begin(), flashImage.begin() + 0x3000, otp.begin() + 0x1000);
  otp[0] = 0x60;
  otp[0x1800] ^= variant;
  return otp;
}

struct OtpView {
  Bytes code, config;  // live blocks as the chip decodes them
  // Every entry blank or used, the used ones in address order without overlap, inside the
  // code area (fully retired entries aside).
  bool strict = true;
  // The live entries (the ones the chip boots from) inside the code area, not overlapping.
  bool live = true;
};

OtpView DecodeOtp(const Bytes& otp) {
  OtpView v;
  if (otp.size() != 0x4000) {
    v.strict = v.live = false;
    return v;
  }
  Bytes decoded = otp;
  for (std::uint32_t k = 1; k <= 16; ++k) {
    const std::uint32_t r = 0x3FBC + 4 * k;
    if (otp[r + 3] != 0x5A) continue;
    const std::uint16_t at = ReadBE16(otp, r);
    if (at < decoded.size()) decoded[at] = otp[r + 2];
  }
  std::uint32_t end = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> live;
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t e = 0x3F70 + 5 * static_cast<std::uint32_t>(i);
    const std::uint32_t start = ReadBE16(otp, e), length = ReadBE16(otp, e + 2);
    const std::uint8_t flag = otp[e + 4];
    if (flag == 0x00) {
      if (start != 0 || length != 0) v.strict = false;  // half written
      continue;
    }
    if (flag != 0x55 && flag != 0xAA && flag != 0xFF) {
      v.strict = false;
      continue;
    }
    if (flag == 0xFF && start == 0xFFFF && length == 0xFFFF) continue;  // retired entry
    const bool inside = start + length <= 0x3F60;
    if (start < end || !inside) v.strict = false;
    if (inside) end = std::max(end, start + length);
    if (flag == 0xFF) continue;
    if (!inside) {
      v.live = false;
      continue;
    }
    for (const auto& [s0, e0] : live)
      if (start < e0 && s0 < start + length) v.live = false;
    live.emplace_back(start, start + length);
    if (flag == 0x55) v.code.assign(decoded.begin() + start, decoded.begin() + start + length);
    if (flag == 0xAA) v.config.assign(decoded.begin() + start, decoded.begin() + start + length);
  }
  return v;
}

struct Flow {
  const char* name = "";
  sim::MemoryKind kind = sim::MemoryKind::Spi;
  sim::Memory memory = sim::Memory::Flash;
  Bytes preload;    // memory at power-on of the device
  Bytes file;
  const char* action = "";
  bool write = true;  // a write (PASS must leave the clean state); else a verify of another file
  Bytes older;      // OTP: an older image written first, whose result is the initial state

  // Filled by the set-up.
  std::shared_ptr<sim::SimBus> bus;
  std::shared_ptr<usb::IUsbBackend> backend;
  std::string directory;
  std::string filePath;
  int dev = -1;
  Bytes initial;      // memory before every run
  std::string record;  // the device's record (unplugged) before every run
  Bytes clean;        // after the clean run
  sim::DeviceInfo cleanInfo;
  OtpView cleanOtp;
  OtpView initialOtp;
};

struct Harness {
  std::string root;
  std::vector<Flow> flows;
  std::uint32_t statusAtEnd = 0;
};

Harness* g_harness = nullptr;

std::string MakeRoot() {
  // Shared memory when there is some: the bus rewrites a device's record after every transfer.
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string pattern = std::string(base) + "/drover-hostile-XXXXXX";
    if (::mkdtemp(pattern.data())) return pattern;
  }
  SetupFailed("no temporary directory");
}

int RunApp(Flow& f) {
  AppSeams seams = DefaultAppSeams();
  seams.chooseClock = [](bool) { return std::make_shared<VirtualClock>(); };
  std::shared_ptr<usb::IUsbBackend> backend = f.backend;
  seams.startTransport = [backend](std::uint32_t lib) { StartTransport(lib, backend); };
  const auto close = seams.closeDevice;
  seams.closeDevice = [close](AppContext& ctx) {
    g_harness->statusAtEnd = GetLastStatus();
    close(ctx);
  };
  AppOptions options;
  options.programDirectory = f.directory;
  CDroverApp app(seams, options);
  g_harness->statusAtEnd = 0;
  const int code = app.Run({f.directory + "/drover", "-f", f.action, f.filePath});
  g_lastStatus = g_harness->statusAtEnd;
  SetLastStatus(0);
  return code;
}

Bytes Memory(Flow& f) {
  Bytes m;
  if (!f.bus->ReadMemory(f.dev, f.memory, 0, f.bus->MemorySize(f.dev, f.memory), m)) SetupFailed("memory read");
  return m;
}

sim::DeviceInfo Info(Flow& f) {
  sim::DeviceInfo i;
  if (!f.bus->GetInfo(f.dev, i)) SetupFailed("device info");
  return i;
}

void PowerCycle(Flow& f) {
  f.bus->SetFaults(f.dev, {});
  f.bus->Unplug(f.dev);
  if (!f.bus->Plug(f.dev)) SetupFailed("plug");
}

std::string RecordPath(const Flow& f) { return f.directory + "/bus/dev" + std::to_string(f.dev) + ".txt"; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The device as every run finds it: its record as it was after the set-up (the chip's state
// besides its memories: fail record, counters, OTP lock, what the last run left), its memory,
// then power. Each input then meets the same device whatever ran before it.
void Restore(Flow& f, const Bytes& memory) {
  f.bus->Unplug(f.dev);
  {
    std::ofstream out(RecordPath(f), std::ios::binary | std::ios::trunc);
    out << f.record;
  }
  if (!f.bus->WriteMemory(f.dev, f.memory, 0, memory)) SetupFailed("memory write");
  if (!f.bus->Plug(f.dev)) SetupFailed("plug");
}

void SetUpFlow(Flow& f, const std::string& root, std::size_t index) {
  f.directory = root + "/flow" + std::to_string(index);
  std::filesystem::create_directories(f.directory);
  std::string error;
  f.bus = sim::SimBus::Open(f.directory + "/bus", true, &error);
  if (!f.bus) SetupFailed(error);
  f.backend = std::make_shared<HostileBackend>(f.bus);
  sim::DeviceOptions o;
  o.ic = "VQ7330";
  o.memory = f.kind;
  o.image = f.preload;
  f.dev = f.bus->AddDevice(o, &error);
  if (f.dev < 0) SetupFailed(error);
  f.filePath = f.directory + "/image.rfw";
  std::ofstream(f.filePath, std::ios::binary).write(reinterpret_cast<const char*>(f.file.data()),
                                                   static_cast<std::streamsize>(f.file.size()));
  if (!f.older.empty()) {
    // The older block first, by the program itself: its result is the part every run meets.
    const std::string olderPath = f.directory + "/older.rfw";
    std::ofstream(olderPath, std::ios::binary).write(reinterpret_cast<const char*>(f.older.data()),
                                                    static_cast<std::streamsize>(f.older.size()));
    const std::string keep = f.filePath;
    f.filePath = olderPath;
    if (RunApp(f) != 0) SetupFailed(std::string(f.name) + ": the older image was not written");
    f.filePath = keep;
    PowerCycle(f);
  }
  f.initial = Memory(f);
  f.bus->Unplug(f.dev);
  f.record = ReadText(RecordPath(f));
  if (f.record.empty()) SetupFailed("no device record");
  Restore(f, f.initial);
  if (RunApp(f) != (f.write ? 0 : 1)) SetupFailed(std::string(f.name) + ": the clean run did not end as it must");
  PowerCycle(f);
  f.clean = Memory(f);
  f.cleanInfo = Info(f);
  if (f.kind == sim::MemoryKind::Otp) {
    f.cleanOtp = DecodeOtp(f.clean);
    f.initialOtp = DecodeOtp(f.initial);
    if ((f.cleanOtp.code.empty() && f.cleanOtp.config.empty()) || !f.cleanOtp.strict)
      SetupFailed(std::string(f.name) + ": no live block after the clean run");
  }
}

Harness& SetUp() {
  static Harness h;
  if (g_harness) return h;
  g_harness = &h;
  // Runs must not depend on the caller's environment.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("DROVER_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& n : names)
    if (n != "DROVER_HOSTILE_SEEDS") ::unsetenv(n.c_str());
  h.root = MakeRoot();
  // The directory goes when the fuzzer ends normally (a crash leaves it for the inquest).
  std::atexit([] {
    std::error_code ec;
    if (g_harness) std::filesystem::remove_all(g_harness->root, ec);
  });
  SetOperatorNoteSink([](std::string_view) {});

  const Bytes fw = LoadFirmware("FFU_7330.rfw");
  Bytes other = fw;
  other[0x2000] ^= 0x5A;  // differs from the chip's image in one code byte
  auto add = [](const char* name, sim::MemoryKind kind, Bytes preload, Bytes file, const char* action, bool write,
                  Bytes older) {
    Flow f;
    f.name = name;
    f.kind = kind;
    f.memory = kind == sim::MemoryKind::Otp ? sim::Memory::Otp : sim::Memory::Flash;
    f.preload = std::move(preload);
    f.file = std::move(file);
    f.action = action;
    f.write = write;
    f.older = std::move(older);
    g_harness->flows.push_back(std::move(f));
  };
  add("SPI write on a blank chip", sim::MemoryKind::Spi, {}, fw, "-write", true, {});
  add("SPI write over another image", sim::MemoryKind::Spi, other, fw, "-write", true, {});
  add("verify of another file", sim::MemoryKind::Spi, fw, other, "-verify", false, {});
  add("OTP write on a blank part", sim::MemoryKind::Otp, {}, OtpImage(fw, 0), "-write", true, {});
  add("OTP write over an older block", sim::MemoryKind::Otp, {}, OtpImage(fw, 0), "-write", true, OtpImage(fw, 0x21));
  for (std::size_t i = 0; i < h.flows.size(); ++i) SetUpFlow(h.flows[i], h.root, i);
  return h;
}

// The table area in hex on standard error, for the inquest of a broken OTP oracle.
void DumpOtpTables(const char* when, const Bytes& otp) {
  std::fprintf(stderr, "hostile_fuzz: OTP tables %s:", when);
  for (std::size_t i = 0x3F60; i < otp.size() && i < 0x4000; ++i)
    std::fprintf(stderr, "%s%02X", (i - 0x3F60) % 16 == 0 ? "\n  " : " ", otp[i]);
  std::fprintf(stderr, "\n");
}

// A part whose table was in order stays in order; one that met a hostile table keeps at
// least its live entries sound if they were; a table broken before the run is not held to
// anything.
// After a lie about the table's content the host may place a block where it believed the
// space free: a failed block over used bytes, entries left unused. That costs space, and is
// what a lie can do; the live entries must still be sound.
void CheckOtpTables(const Bytes& before, const Bytes& otp) {
  const OtpView was = DecodeOtp(before);
  const OtpView v = DecodeOtp(otp);
  const bool strict = was.strict && !g_tamper.LiedAboutMemory();
  if (strict ? v.strict : (!was.live || v.live)) return;
  DumpOtpTables("before the run", before);
  DumpOtpTables("after the run", otp);
  Broken("OTP block table inconsistent");
}

// before: the memory the run started from.
void CheckState(Flow& f, int code, const Bytes& before) {
  PowerCycle(f);
  const Bytes after = Memory(f);
  const sim::DeviceInfo info = Info(f);
  const bool otp = f.kind == sim::MemoryKind::Otp;
  if (!f.write) {
    Check(code != 0, "a verify of another file passed");
    return;
  }
  if (otp) {
    CheckOtpTables(before, after);
    // Whatever happened, a live entry names the new block or the one it replaces (or none):
    // never a block whose bytes differ from both. Bytes poked in before the run may have
    // changed the old blocks, so those runs are not held to it.
    if (before == f.initial) {
      const OtpView v = DecodeOtp(after);
      const bool code = v.code.empty() || v.code == f.cleanOtp.code || v.code == f.initialOtp.code;
      const bool config = v.config.empty() || v.config == f.cleanOtp.config || v.config == f.initialOtp.config;
      if (!code || !config) {
        DumpOtpTables("after the run", after);
        Broken("a live OTP entry names a block that is neither the new one nor the old one");
      }
    }
  }
  if (code == 0) {
    Check(info.runningCode == f.cleanInfo.runningCode && info.versionText == f.cleanInfo.versionText,
          "a write passed and the chip does not run the new version");
    if (otp) {
      const OtpView v = DecodeOtp(after);
      Check(v.code == f.cleanOtp.code && v.config == f.cleanOtp.config, "an OTP write passed with other live blocks");
    } else {
      Check(after == f.clean, "a write passed and left another image");
    }
  }
  if (!otp && info.runningCode && info.versionText == f.cleanInfo.versionText && after != f.initial)
    Check(after == f.clean, "the chip boots the new version over an image that differs from the file");
}

int RunOne(Flow& f, const Script& s, Journal* journal, Bytes* started = nullptr) {
  Bytes start = f.initial;
  if (f.kind == sim::MemoryKind::Otp)
    for (const Poke& p : s.pokes)
      for (std::size_t i = 0; i < p.bytes.size() && p.address + i < start.size(); ++i) start[p.address + i] |= p.bytes[i];
  Restore(f, start);
  if (started) *started = start;
  g_tamper.Begin(&s, f.write, journal);
  const int code = RunApp(f);
  g_tamper.End();
  return code;
}

// ---- seeds ----

void WriteSeed(const std::string& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
}

Bytes AlterationRecord(Source source, std::uint8_t code, std::uint32_t occurrence, Op op, std::uint16_t position,
                       std::uint8_t value) {
  return {static_cast<std::uint8_t>(source << 2), code, static_cast<std::uint8_t>(occurrence),
          static_cast<std::uint8_t>(occurrence >> 8), static_cast<std::uint8_t>(op), static_cast<std::uint8_t>(position),
          static_cast<std::uint8_t>(position >> 8), value};
}

// For each flow: the clean run; then, for the answers that follow the tag write or each OTP
// table write of the clean run (found by running it with the journal), one seed per answer
// with it altered and one with it stalled, so that the corpus starts at the end of the flows.
void WriteSeeds(const std::string& dir) {
  Harness& h = SetUp();
  std::filesystem::create_directories(dir);
  int count = 0;
  for (std::size_t i = 0; i < h.flows.size(); ++i) {
    Flow& f = h.flows[i];
    const Bytes head{static_cast<std::uint8_t>(i)};
    WriteSeed(dir, "flow" + std::to_string(i) + "-clean", head);
    ++count;
    Journal journal;
    const Script none{static_cast<int>(i), {}, {}};
    RunOne(f, none, &journal);
    std::map<std::pair<Source, std::uint8_t>, std::uint32_t> seen;
    std::vector<std::uint32_t> occurrence(journal.inTransfers.size());
    for (std::size_t t = 0; t < journal.inTransfers.size(); ++t) occurrence[t] = ++seen[journal.inTransfers[t]];
    std::set<std::size_t> picks;
    for (std::size_t m : journal.markers)
      for (std::size_t t = m; t < m + 3 && t < journal.inTransfers.size(); ++t) picks.insert(t);
    // The identity and status reads at the start as well.
    for (std::size_t t = 0; t < 4 && t < journal.inTransfers.size(); ++t) picks.insert(t);
    for (std::size_t t : picks) {
      const auto [source, code] = journal.inTransfers[t];
      for (const Op op : {kXor, kStall}) {
        Bytes seed = head;
        const Bytes rec = AlterationRecord(source, code, occurrence[t], op, 0, 0x01);
        seed.insert(seed.end(), rec.begin(), rec.end());
        WriteSeed(dir, "flow" + std::to_string(i) + "-t" + std::to_string(t) + (op == kXor ? "-xor" : "-stall"), seed);
        ++count;
      }
    }
    if (f.kind == sim::MemoryKind::Otp) {
      // Parts with something already in them: an ECC record in use, a failed block entry over
      // programmed bytes, and bytes programmed behind the last block with no entry (a write cut
      // off before its entry).
      std::uint32_t end = 0;
      int firstFree = 0;
      for (int e = 0; e < 16; ++e) {
        const std::uint32_t at = 0x3F70 + 5 * static_cast<std::uint32_t>(e);
        const std::uint8_t flag = f.initial[at + 4];
        if (flag == 0x55 || flag == 0xAA || flag == 0xFF) {
          end = ReadBE16(f.initial, at) + ReadBE16(f.initial, at + 2);
          firstFree = e + 1;
        }
      }
      const Bytes ecc{3, 0x60, 0x80, static_cast<std::uint8_t>(end >> 8), static_cast<std::uint8_t>(end + 0x40), 0x77, 0x5A, 0};
      const Bytes cutOff{3, static_cast<std::uint8_t>(end), static_cast<std::uint8_t>(end >> 8), 0xA5, 0x5A, 0xC3, 0x3C, 0};
      Bytes failed;
      const auto entry = static_cast<std::uint8_t>(0x10 + 5 * firstFree);  // table-area offset of the first free entry
      for (const Bytes& rec : {Bytes{3, entry, 0x80, static_cast<std::uint8_t>(end >> 8), static_cast<std::uint8_t>(end), 0x00, 0x20, 0},
                               Bytes{3, static_cast<std::uint8_t>(entry + 4), 0x80, 0xFF, 0, 0, 0, 0}, cutOff})
        failed.insert(failed.end(), rec.begin(), rec.end());
      const std::pair<const char*, Bytes> parts[] = {{"ecc", ecc}, {"cut-off", cutOff}, {"failed-block", failed}};
      for (const auto& [what, records] : parts) {
        Bytes seed = head;
        seed.insert(seed.end(), records.begin(), records.end());
        WriteSeed(dir, "flow" + std::to_string(i) + "-" + what, seed);
        ++count;
      }
    }
    std::fprintf(stderr, "hostile_fuzz: %s: %zu answers, %zu tag or table writes\n", f.name, journal.inTransfers.size(),
                 journal.markers.size());
  }
  std::fprintf(stderr, "hostile_fuzz: %d seeds in %s\n", count, dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The program's console texts go to standard output; the fuzzer reports on standard error.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  if (const char* dir = std::getenv("DROVER_HOSTILE_SEEDS"); dir && *dir) {
    WriteSeeds(dir);
    std::exit(0);
  }
  SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = SetUp();
  const Script s = ParseScript(data, size);
  Flow& f = h.flows[static_cast<std::size_t>(s.flow)];
  g_flowName = f.name;
  Bytes before;
  const int code = RunOne(f, s, nullptr, &before);
  CheckState(f, code, before);

  // A failed write is followed by the same command on the honest device: it must pass, or an
  // OTP part may say that it is full. A part that met bytes poked in before the run may be
  // refused for good (that is what 41937 is for), so it is not asked.
  if (f.write && code != 0 && s.pokes.empty()) {
    const std::uint32_t failedWith = h.statusAtEnd;
    const Bytes failed = Memory(f);
    const Script honest{s.flow, {}, {}};
    g_tamper.Begin(&honest, true, nullptr);
    PowerCycle(f);
    const int again = RunApp(f);
    g_tamper.End();
    const bool full = h.statusAtEnd == 41916 || h.statusAtEnd == 41917 || h.statusAtEnd == 41924;
    if (!(again == 0 || (f.kind == sim::MemoryKind::Otp && full))) {
      std::fprintf(stderr, "hostile_fuzz: %s: the run failed with %u, the run after it with %u\n", f.name, failedWith,
                   h.statusAtEnd);
      if (f.kind == sim::MemoryKind::Otp) DumpOtpTables("after the failed run", failed);
      Broken("no recovery after a failed write");
    }
    CheckState(f, again, failed);
  }
  return 0;
}
