/*
 * Simulates a USB bus whose devices are shared between processes through one directory: a bus file
 * holding the device count, one text record per device, memory files mapped shared, a counter file
 * for object names, and an events file whose rewrites tell other processes to look again. Most
 * device accesses go through WithDevice, which takes the process mutex and the device's file lock,
 * reloads the record, lets a pending reset return complete, runs the operation and saves. After
 * each access, presence and generation are compared with the last snapshot to make Left and
 * Arrived events, which are fired once the locks are released. An inotify watcher thread and a
 * return timer refresh every device when other processes or due resets change them. SimUsbDevice
 * passes control transfers to the chip model only while its device keeps the generation it was
 * opened in.
 */
#include "sim/sim_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/callback_list.h"
#include "base/clock.h"
#include "base/strfmt.h"
#include "sim/sim_chip.h"
#include "sim/sim_record.h"
#include "sim/usb_identity.h"

namespace drover::sim {

namespace {

// Names inside the bus directory: the bus file holds the header and the "devices: N" line, the
// counter file holds the last object-name number, and the events file is rewritten to wake
// watchers in other processes.
constexpr const char* kBusFile = "bus.txt";
constexpr const char* kCounterFile = "counter";
constexpr const char* kEventsFile = "events";

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { Reset(); }
  // A move leaves the source at -1, so only the new owner closes the descriptor.
  Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      m_fd = o.m_fd;
      o.m_fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  void Reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

// An exclusive advisory lock on an open file, held for one operation.
class FileLock {
 public:
  // Blocks until the lock is held, retrying whenever a signal interrupts the wait.
  explicit FileLock(int fd) : m_fd(fd) {
    while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(m_fd, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int m_fd;
};

// A memory file mapped shared, so that every process sees the same bytes.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Unmap(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens (creating it filled with `fill` when missing or short) and maps size bytes.
  bool Map(const std::string& path, std::size_t size, std::uint8_t fill) {
    // Any earlier mapping is released first, so a failed Map leaves the object empty.
    Unmap();
    // A memory the device does not have stays unmapped: its file is never opened and Span() is
    // empty.
    if (size == 0) return true;
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid()) return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return false;
    const std::size_t have = static_cast<std::size_t>(st.st_size);
    // ftruncate fills the new tail with zeros, and only the bytes past the old end receive fill,
    // so an existing file keeps its contents. Example: a new 64 KiB flash file has size 0, grows
    // to 0x10000 and is then set to 0xFF throughout.
    if (have < size) {
      if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) return false;
    }
    // MAP_SHARED sends writes to the file and to every process that maps it; the mapping outlives
    // the Fd that closes on return.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (p == MAP_FAILED) return false;
    m_data = static_cast<std::uint8_t*>(p);
    m_size = size;
    if (have < size && fill != 0) std::memset(m_data + have, fill, size - have);
    return true;
  }
  void Unmap() {
    if (m_data) ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
  }
  std::span<std::uint8_t> Span() { return {m_data, m_size}; }

 private:
  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
};

// Reads from offset 0 with pread, so the descriptor's own file position neither matters nor moves.
// EINTR retries, and end of file ends with success.
bool ReadWholeFd(int fd, std::string& out) {
  out.clear();
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Replaces the whole file: it writes text from offset 0, then truncates to the text's length so
// that a shorter text leaves no old tail, as when "devices: 10" becomes "devices: 9".
bool WriteWholeFd(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// owner is a reset token of the form "pid/random", and atoi takes the pid before the slash. The
// owner counts as alive when it is this process or when kill with signal 0 finds the process;
// EPERM means the process exists but belongs to another user.
bool OwnerAlive(const std::string& owner) {
  const int pid = std::atoi(owner.c_str());
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Where an image sits in the flash: at 0x10000 for chip code 23, at an offset equal to its own
// length for chip code 26 (a 0x8000-byte image goes at 0x8000), and at 0 for any other chip.
std::uint32_t ImageFlashOffset(std::uint8_t chipCode, std::size_t length) {
  if (chipCode == 23) return 0x10000;
  if (chipCode == 26) return static_cast<std::uint32_t>(length);
  return 0;
}

// Any CR or LF makes a text unusable as an identity text in Add.
bool HasNewline(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Two port chains clash when the shorter is a prefix of the longer. {1} and {1,3} clash, as a hub
// and a device behind it do; {1,2} and {1,3} do not. An empty chain clashes with every chain.
bool PortsClash(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace

// This process's view of one device: its open record file, the parsed record with its text, the
// mapped memories, and the presence last reported to subscribers.
struct SimSlot {
  int number = 0;
  Fd fd;
  std::string text;  // the record text as last read or written
  DeviceRecord rec;
  bool loaded = false;
  // Memories are mapped once, from the options of the first successful load.
  bool mapped = false;
  MappedFile flash, eeprom, otp, regs, aux;
  // Snapshot compares the next state against these three fields; snapshot stays false until the
  // first comparison.
  bool snapshot = false;
  bool lastPresent = false;
  std::uint64_t lastGeneration = 0;
  // The recording flag and the log exist only in this process and are not part of the saved
  // record.
  bool recording = false;
  std::vector<TransferRecord> log;

  // A device is on the bus when it is plugged and not away after a reset.
  bool Present() const { return rec.presence.plugged && !rec.presence.resetPending; }
  ChipMemories Memories() {
    return {flash.Span(), eeprom.Span(), otp.Span(), regs.Span(), aux.Span()};
  }
};

using EventList = std::vector<std::pair<std::string, usb::HotplugEvent>>;

// State shared by one bus object. The recursive mutex serializes this process's threads over the
// slots and descriptors, and the flock locks serialize processes.
class SimBusImpl {
 public:
  std::string dir;
  // token has the form "pid/random" and marks resets sent by this bus object; CompleteReturnIfDue
  // compares it with a record's owner.
  std::string token;
  std::recursive_mutex mutex;
  std::map<int, std::unique_ptr<SimSlot>> slots;
  Fd busFd;
  CCallbackList<const std::string&, usb::HotplugEvent> subscribers;
  std::thread watcher;
  Fd stopFd;
  std::atomic<bool> watching{false};
  std::mutex timerLock;
  std::condition_variable timerWake;
  // returnsDue holds the millisecond times of pending returns; timerLock guards it together with
  // timerStop.
  std::vector<std::uint64_t> returnsDue;
  std::thread timer;
  bool timerStop = false;
  bool opened = false;  // the devices present at opening are known
  std::atomic<std::uint64_t> owedBusUs{0};  // bus time below a millisecond, on a virtual clock

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string DevPath(int n, const char* ext) const { return Path(StrFormat("dev%d.%s", n, ext)); }

  // Reads the bus file under its lock; the offset 9 skips "devices: ". A missing line or an
  // unreadable file counts as 0 devices.
  int ReadDeviceCount() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    std::string text;
    {
      FileLock lock(busFd.Get());
      if (!ReadWholeFd(busFd.Get(), text)) return 0;
    }
    const std::size_t at = text.find("devices: ");
    if (at == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + 9);
  }

  // Object names count upward across all processes because the counter is read, incremented and
  // rewritten under the counter file's lock. Example: a file holding "41" gives \Device\USBPDO-42
  // and holds "42" afterwards. An empty file gives 1; if the file cannot be opened, the name uses
  // 1 and nothing is stored.
  std::string NewObjectName() {
    Fd fd(::open(Path(kCounterFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    std::uint64_t value = 1;
    if (fd.Valid()) {
      FileLock lock(fd.Get());
      std::string text;
      ReadWholeFd(fd.Get(), text);
      value = std::strtoull(text.c_str(), nullptr, 10) + 1;
      WriteWholeFd(fd.Get(), StrFormat("%llu\n", static_cast<unsigned long long>(value)));
    }
    return StrFormat("\\Device\\USBPDO-%llu", static_cast<unsigned long long>(value));
  }

  // Rewriting this file is what other processes' watchers notice; WatchLoop looks only at the file
  // name, never at the time written into it.
  void TouchEvents() {
    Fd fd(::open(Path(kEventsFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.Valid()) {
      const std::string text = StrFormat("%llu\n", static_cast<unsigned long long>(Clock().NowMs()));
      (void)!::write(fd.Get(), text.data(), text.size());
    }
  }

  // Slots are created on first use and cached. A device whose record file cannot be opened yields
  // null and is not cached, so a later call tries again.
  SimSlot* GetSlot(int n) {
    auto it = slots.find(n);
    if (it != slots.end()) return it->second.get();
    if (n < 0) return nullptr;
    Fd fd(::open(DevPath(n, "txt").c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.Valid()) return nullptr;
    auto slot = std::make_unique<SimSlot>();
    slot->number = n;
    slot->fd = std::move(fd);
    SimSlot* raw = slot.get();
    slots[n] = std::move(slot);
    return raw;
  }

  // Parsing is skipped when the text equals the cached one, and a parse failure keeps the old
  // record.
  bool Load(SimSlot& s) {
    std::string text;
    if (!ReadWholeFd(s.fd.Get(), text)) return false;
    if (s.loaded && text == s.text) return true;
    DeviceRecord rec;
    if (!ParseRecord(text, rec)) return false;
    s.rec = std::move(rec);
    s.text = std::move(text);
    s.loaded = true;
    return true;
  }

  // The memory kind decides which memories exist: flash for SPI and NOR, EEPROM for both EEPROM
  // kinds, and OTP for the OTP kind or any device with hasOtp; registers and aux always exist.
  // Blank OTP is 0x00, while blank flash and EEPROM are 0xFF.
  bool MapMemories(SimSlot& s) {
    if (s.mapped) return true;
    const DeviceOptions& o = s.rec.options;
    const bool flash = o.memory == MemoryKind::Spi || o.memory == MemoryKind::Nor;
    const bool eeprom = o.memory == MemoryKind::Eeprom8 || o.memory == MemoryKind::Eeprom16;
    const bool otp = o.memory == MemoryKind::Otp || o.hasOtp;
    const int n = s.number;
    if (!s.flash.Map(DevPath(n, "flash"), flash ? o.flashSize : 0, 0xFF) ||
        !s.eeprom.Map(DevPath(n, "eeprom"), eeprom ? o.eepromSize : 0, 0xFF) ||
        !s.otp.Map(DevPath(n, "otp"), otp ? kOtpSize : 0, 0x00) || !s.regs.Map(DevPath(n, "regs"), kRegsSize, 0) ||
        !s.aux.Map(DevPath(n, "aux"), kAuxSize, 0))
      return false;
    s.mapped = true;
    return true;
  }

  // The record is written only when its serialization differs from the cached text, so a read-only
  // access leaves the file untouched.
  void Save(SimSlot& s) {
    std::string text = SerializeRecord(s.rec);
    if (text != s.text) {
      WriteWholeFd(s.fd.Get(), text);
      s.text = std::move(text);
    }
  }

  // A device away after a reset comes back once its delay has passed on this process's clock,
  // or at once when the reset was sent by a bus object that is gone (another process).
  bool CompleteReturnIfDue(SimSlot& s, bool anyOwner) {
    // Example: a reset at 1000 ms with a 500 ms delay has returnAtMs 1500. The owning bus object
    // completes the return at 1500 or later, or at once if its clock reads below 1000.
    Presence& p = s.rec.presence;
    if (!p.resetPending) return false;
    bool due;
    if (p.owner == token) {
      const std::uint64_t now = Clock().NowMs();
      due = now >= p.returnAtMs || now < p.resetAtMs;
    } else {
      // A return pending for another bus object waits for that object, unless anyOwner is set or
      // the owner's process no longer exists.
      due = anyOwner || !OwnerAlive(p.owner);
    }
    if (!due) return false;
    SimChip chip(s.rec.options, s.rec.chip, s.rec.faults, s.Memories());
    chip.CompleteReset(p.resetType);
    p.resetPending = false;
    p.owner.clear();
    // A device that was unplugged while away stays gone. A device that comes back gets a new
    // generation, which makes Transfer refuse handles opened before the reset, and it also gets a
    // fresh object name.
    if (p.plugged) {
      ++p.generation;
      p.objectName = NewObjectName();
    }
    return true;
  }

  // Turns the change since the last snapshot into events. Example: a device seen present in
  // generation 3 and then present in generation 4 has re-enumerated, which gives Left then
  // Arrived; one that turned absent gives only Left. A device's first snapshot gives Arrived only
  // once opened is set, so devices already present at Open are not announced.
  void Snapshot(SimSlot& s, EventList& events) {
    const bool present = s.Present();
    const std::uint64_t gen = s.rec.presence.generation;
    const std::string instance = DeviceInstanceId(s.rec.options);
    if (s.snapshot) {
      const bool changed = gen != s.lastGeneration;
      if (s.lastPresent && (!present || changed)) events.emplace_back(instance, usb::HotplugEvent::Left);
      if (present && (!s.lastPresent || changed)) events.emplace_back(instance, usb::HotplugEvent::Arrived);
    } else if (opened && present) {
      // A device added after this bus object was opened has arrived.
      events.emplace_back(instance, usb::HotplugEvent::Arrived);
    }
    s.snapshot = true;
    s.lastPresent = present;
    s.lastGeneration = gen;
  }

  // Runs fn on device n under the device's file lock, with its record loaded and saved after.
  // fn answers whether the presence changed (others are told through the events file).
  template <typename F>
  bool WithDevice(int n, EventList& events, F&& fn, bool anyOwner = false) {
    // The lock order is the process mutex, then the device's file lock. The events file is touched
    // after the file lock is released, and events are only collected here, for the caller to fire
    // once WithDevice has returned and no lock is held.
    std::lock_guard<std::recursive_mutex> guard(mutex);
    SimSlot* s = GetSlot(n);
    if (!s) return false;
    bool touched = false;
    {
      FileLock lock(s->fd.Get());
      // If the record cannot be read or mapped, the whole call fails and fn does not run.
      if (!Load(*s) || !MapMemories(*s)) return false;
      touched = CompleteReturnIfDue(*s, anyOwner);
      // fn runs even when a return has just completed, and the events file is touched if either of
      // them changed the presence.
      touched = fn(*s) || touched;
      Save(*s);
    }
    if (touched) TouchEvents();
    Snapshot(*s, events);
    return true;
  }

  // Each collected event goes to the subscribers in the order it was collected.
  void Fire(const EventList& events) {
    for (const auto& [instance, event] : events) subscribers.Call(instance, event);
  }

  int Add(const DeviceOptions& options, std::string* error, EventList& events);

  // Applies an empty operation to devices 0 to count-1: pending returns complete and presence
  // changes become events.
  void RefreshAll(EventList& events, bool anyOwner = false) {
    const int count = ReadDeviceCount();
    for (int n = 0; n < count; ++n) WithDevice(n, events, [](SimSlot&) { return false; }, anyOwner);
  }

  // owner keeps the bus alive while a report runs, so that a callback letting go of the last
  // reference destroys it here, after the report, and the loop then ends without touching it.
  void WatchLoop(Fd inotify, const std::weak_ptr<SimBus>& owner) {
    for (;;) {
      pollfd fds[2] = {{inotify.Get(), POLLIN, 0}, {stopFd.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A signal on the stop eventfd ends the loop at once, even when file events are still
      // waiting.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      alignas(inotify_event) char buf[4096];
      bool relevant = false;
      // The inotify descriptor is non-blocking, so this drains every queued event until read
      // returns nothing, and several changes lead to a single refresh.
      for (;;) {
        const ssize_t len = ::read(inotify.Get(), buf, sizeof buf);
        if (len <= 0) break;
        for (ssize_t at = 0; at < len;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
          if (ev->len > 0) {
            const std::string name(ev->name);
            // Only the events file and the bus file count; changes to other files in the
            // directory, such as the counter, cause no refresh.
            if (name == kEventsFile || name == kBusFile) relevant = true;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      if (relevant) {
        std::shared_ptr<SimBus> keep = owner.lock();
        if (!keep) return;  // the bus is going: its destructor stops this loop
        EventList events;
        RefreshAll(events);
        Fire(events);
        const std::weak_ptr<SimBus> still = keep;
        keep.reset();
        // Gone: destroyed by this release (the thread was detached) or by another thread,
        // which joins this one; either way nothing of it may be touched any more.
        if (still.expired()) return;
      }
    }
  }

  void StartWatcher(std::weak_ptr<SimBus> owner) {
    bool expected = false;
    // Only the first Subscribe starts the watcher; later calls only add their callback.
    if (!watching.compare_exchange_strong(expected, true)) return;
    stopFd = Fd(::eventfd(0, EFD_CLOEXEC));
    if (!stopFd.Valid()) return;
    // The watch is in place before Subscribe returns: a change another process makes right
    // after it is queued for the thread, however late the thread first runs.
    Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify.Valid()) return;
    if (::inotify_add_watch(inotify.Get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) return;
    // The thread owns the inotify descriptor and holds only a weak owner, so it never keeps the
    // bus alive between reports.
    watcher = std::thread([this, fd = std::move(inotify), owner = std::move(owner)]() mutable {
      WatchLoop(std::move(fd), owner);
    });
  }

  void StopWatcher() {
    if (!watcher.joinable()) return;
    if (watcher.get_id() == std::this_thread::get_id()) {
      // The last owner let go inside a hot-plug callback: the loop ends on its own.
      const std::uint64_t one = 1;
      (void)!::write(stopFd.Get(), &one, sizeof one);
      watcher.detach();
      return;
    }
    // Otherwise the loop is woken through the eventfd and joined, so it has stopped before the
    // impl it uses is destroyed.
    const std::uint64_t one = 1;
    (void)!::write(stopFd.Get(), &one, sizeof one);
    watcher.join();
  }

  // Returns of devices this bus object reset. On a real clock a timer completes each one when
  // it is due, so that the arrival is reported at the moment the device comes back, here and,
  // through the events file, in every other process. On a virtual clock time only moves when
  // the program waits, and the next look at the bus completes the return.
  void ScheduleReturn(std::uint64_t atMs) {
    if (Clock().IsVirtual()) return;
    std::lock_guard<std::mutex> g(timerLock);
    // Once StopTimer has run, no new returns are queued and no timer thread is started.
    if (timerStop) return;
    returnsDue.push_back(atMs);
    // The timer thread starts with the first scheduled return and runs until StopTimer.
    if (!timer.joinable()) timer = std::thread([this] { TimerLoop(); });
    timerWake.notify_all();
  }

  // Sleeps until the earliest due time, drops every time already reached, and refreshes all
  // devices once. The lock is released during the refresh, so a ScheduleReturn made by a callback
  // does not wait on it. Example: due times 1500 and 1520 at now 1510 leave only 1520 pending.
  void TimerLoop() {
    std::unique_lock<std::mutex> g(timerLock);
    while (!timerStop) {
      if (returnsDue.empty()) {
        timerWake.wait(g);
        continue;
      }
      const std::uint64_t next = *std::min_element(returnsDue.begin(), returnsDue.end());
      const std::uint64_t now = Clock().NowMs();
      if (now < next) {
        // A newly scheduled time or timerStop wakes this wait through timerWake, and the loop then
        // recomputes the earliest time.
        timerWake.wait_for(g, std::chrono::milliseconds(next - now));
        continue;
      }
      returnsDue.erase(std::remove_if(returnsDue.begin(), returnsDue.end(), [&](std::uint64_t t) { return t <= now; }),
                       returnsDue.end());
      g.unlock();
      EventList events;
      RefreshAll(events);
      Fire(events);
      g.lock();
    }
  }

  void StopTimer() {
    {
      std::lock_guard<std::mutex> g(timerLock);
      timerStop = true;
    }
    timerWake.notify_all();
    if (!timer.joinable()) return;
    if (timer.get_id() == std::this_thread::get_id()) {
      timer.detach();  // the last owner let go inside a hot-plug callback of the timer
      return;
    }
    timer.join();
  }

  std::uint32_t Transfer(int n, std::uint64_t generation, const usb::UsbSetup& setup, std::span<std::uint8_t> data,
                         bool dirIn, std::uint32_t timeoutMs, std::uint32_t& transferred) {
    // Unless the device is found present in the same generation, the result stays
    // kErrDeviceNotConnected with nothing transferred.
    transferred = 0;
    std::uint32_t result = usb::kErrDeviceNotConnected;
    std::optional<std::uint64_t> returnAt;
    std::uint32_t busTimeUs = 0;
    EventList events;
    WithDevice(n, events, [&](SimSlot& s) {
      Presence& p = s.rec.presence;
      if (!s.Present() || p.generation != generation) return false;
      busTimeUs = s.rec.options.busTimeUs;
      usb::UsbSetup wire = setup;
      // Bit 7 is forced from dirIn, so the chip sees the direction the transfer actually takes:
      // 0x40 with dirIn becomes 0xC0.
      wire.bmRequestType = static_cast<std::uint8_t>((setup.bmRequestType & 0x7F) | (dirIn ? 0x80 : 0x00));
      TransferRecord record;
      // OUT data is recorded before the chip handles the buffer, and IN data afterwards, cut to
      // the bytes transferred.
      if (s.recording && !dirIn) record.data.assign(data.begin(), data.end());
      SimChip chip(s.rec.options, s.rec.chip, s.rec.faults, s.Memories());
      const ChipReply reply = chip.Control(wire, data, dirIn, timeoutMs);
      result = reply.error;
      transferred = reply.transferred;
      if (s.recording) {
        record.bmRequestType = wire.bmRequestType;
        record.bRequest = wire.bRequest;
        record.wValue = wire.wValue;
        record.wIndex = wire.wIndex;
        record.wLength = static_cast<std::uint16_t>(data.size());
        record.error = reply.error;
        if (dirIn) record.data.assign(data.begin(), data.begin() + reply.transferred);
        s.log.push_back(std::move(record));
      }
      bool changed = false;
      // A reset request takes the device off the bus unless the faults say to ignore resets. The
      // return time is kept in the record so that any process can complete it, and owner shows
      // whose clock the delay runs on.
      if (reply.resetType != 0 && !s.rec.faults.ignoreReset) {
        // The chip answers the reset, then drops off the bus for a while.
        p.resetPending = true;
        p.resetType = reply.resetType;
        p.resetAtMs = Clock().NowMs();
        p.returnAtMs = p.resetAtMs + s.rec.options.resetDelayMs;
        returnAt = p.returnAtMs;
        p.owner = token;
        p.objectName.clear();
        changed = true;
      }
      Faults& f = s.rec.faults;
      // leaveAfter counts transfers down: with 2, the second transfer unplugs the device. It is
      // then set to -1, which stops the count so that it fires only once.
      if (f.leaveAfter > 0 && --f.leaveAfter == 0) {
        f.leaveAfter = -1;
        p.plugged = false;
        p.objectName.clear();
        changed = true;
      }
      return changed;
    });
    // The return is scheduled and bus time is charged only after WithDevice has released every
    // lock.
    if (returnAt) ScheduleReturn(*returnAt);
    ChargeBusTime(busTimeUs);
    Fire(events);
    return result;
  }

  // The transfer's time on the bus, outside every lock: other devices go on meanwhile. On a
  // virtual clock whole milliseconds of it advance the clock instead.
  void ChargeBusTime(std::uint32_t us) {
    // Example on a virtual clock: four transfers of 300 µs leave 300, 600, 900 and then 1200 owed.
    // The fourth transfer advances the clock by 1 ms and leaves 200 owed.
    if (us == 0) return;
    IClock& clock = Clock();
    if (!clock.IsVirtual()) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      return;
    }
    const std::uint64_t owed = owedBusUs.fetch_add(us) + us;
    if (owed >= 1000) {
      owedBusUs.fetch_sub((owed / 1000) * 1000);
      clock.Sleep(static_cast<std::uint32_t>(owed / 1000));
    }
  }
};

// An opened simulated device: transfers go to the device for as long as it stays on the bus
// in the enumeration it was opened in.
class SimUsbDevice final : public usb::IUsbDevice {
 public:
  // The shared bus pointer keeps the bus and its impl alive for as long as any opened device
  // exists.
  SimUsbDevice(std::shared_ptr<SimBus> bus, int n, std::uint64_t generation, std::vector<std::uint8_t> dev,
               std::vector<std::uint8_t> config)
      : m_bus(std::move(bus)), m_n(n), m_generation(generation), m_dev(std::move(dev)), m_config(std::move(config)) {}

  std::uint32_t ControlTransfer(const usb::UsbSetup& setup, std::span<std::uint8_t> data, bool dirIn,
                                std::uint32_t timeoutMs, std::uint32_t& transferred) override {
    return m_bus->m_impl->Transfer(m_n, m_generation, setup, data, dirIn, timeoutMs, transferred);
  }
  // The descriptors are built once at Open and served from these copies, even after the device has
  // left.
  bool CachedDescriptors(std::vector<std::uint8_t>& deviceDescriptor,
                         std::vector<std::uint8_t>& configDescriptor) override {
    deviceDescriptor = m_dev;
    configDescriptor = m_config;
    return true;
  }

 private:
  std::shared_ptr<SimBus> m_bus;
  int m_n;
  std::uint64_t m_generation;
  std::vector<std::uint8_t> m_dev, m_config;
};

SimBus::SimBus(std::unique_ptr<SimBusImpl> impl) : m_impl(std::move(impl)) {}

// The watcher stops before the timer. Either thread is detached instead of joined when the last
// owner lets go on that thread.
SimBus::~SimBus() {
  m_impl->StopWatcher();
  m_impl->StopTimer();
}

std::shared_ptr<SimBus> SimBus::Open(const std::string& directory, bool create, std::string* error) {
  auto fail = [error](const std::string& text) -> std::shared_ptr<SimBus> {
    if (error) *error = text;
    return nullptr;
  };
  if (directory.empty()) return fail("no bus directory given");
  // Trailing slashes are trimmed, keeping "/" itself, so that file paths are joined with exactly
  // one separator.
  std::string dir = directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!IsDirectory(dir)) {
    if (!create) return fail(StrFormat("bus directory %s does not exist", dir.c_str()));
    // Create the missing chain of directories.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
      if (at == dir.size() || dir[at] == '/') {
        const std::string part = dir.substr(0, at);
        if (!IsDirectory(part) && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
          return fail(StrFormat("cannot create bus directory %s: %s", dir.c_str(), std::strerror(errno)));
      }
    }
  }
  auto impl = std::make_unique<SimBusImpl>();
  impl->dir = dir;
  const std::string busPath = impl->Path(kBusFile);
  // Without create, a missing bus file fails. With create, a new empty file gets the header below
  // under its lock, so only one of two racing processes writes it.
  Fd busFd(::open(busPath.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
  if (!busFd.Valid()) return fail(StrFormat("%s is not a simulated bus (no %s)", dir.c_str(), kBusFile));
  {
    FileLock lock(busFd.Get());
    std::string text;
    ReadWholeFd(busFd.Get(), text);
    if (text.empty()) {
      WriteWholeFd(busFd.Get(), "record: drover-sim bus\ndevices: 0\n");
    } else if (text.find("record: drover-sim bus") != 0) {
      return fail(StrFormat("%s is not a simulated bus file", busPath.c_str()));
    }
  }
  impl->busFd = std::move(busFd);
  std::random_device rd;
  // The pid that OwnerAlive reads is joined with 64 random bits, so two bus objects in the same
  // process still get different tokens.
  impl->token = StrFormat("%d/%08x%08x", static_cast<int>(::getpid()), rd(), rd());
  std::shared_ptr<SimBus> bus(new SimBus(std::move(impl)));
  EventList events;
  // The first refresh completes every pending return whoever owns it, and takes snapshots without
  // events because opened is still false: devices present now become known but are not announced.
  bus->m_impl->RefreshAll(events, true);
  bus->m_impl->opened = true;
  return bus;
}

const std::string& SimBus::Directory() const { return m_impl->dir; }

int SimBus::AddDevice(const DeviceOptions& options, std::string* error) {
  EventList events;
  const int n = m_impl->Add(options, error, events);
  m_impl->Fire(events);
  return n;
}

// Validates the options, picks a free port chain if none is given, and creates device number count
// with fresh memory files. It then places the image and powers the chip on, and raises the bus
// count only after that, so other processes never see a device without a record.
int SimBusImpl::Add(const DeviceOptions& options, std::string* error, EventList& events) {
  auto fail = [error](const std::string& text) {
    if (error) *error = text;
    return -1;
  };
  DeviceOptions o = options;
  const SimIcType* ic = FindSimIcType(o.ic);
  if (!ic) return fail(StrFormat("unknown IC type %s", o.ic.c_str()));
  if (HasNewline(o.manufacturer) || HasNewline(o.product) || HasNewline(o.serial) || HasNewline(o.friendlyName) ||
      HasNewline(o.rootHub))
    return fail("identity texts must be single lines");
  // Example: 0x10000 passes, while 0x10800 fails because its low 12 bits are not zero.
  if (o.flashSize < 0x10000 || o.flashSize > 0x4000000 || (o.flashSize & 0xFFF))
    return fail("flash size must be a multiple of 4 KiB between 64 KiB and 64 MiB");
  if (o.eepromSize == 0 || o.eepromSize > 0x1000000) return fail("EEPROM size must be between 1 byte and 16 MiB");
  if (o.maxDataControlSize < 8 || o.maxDataControlSize > 4096)
    return fail("largest data control size must be between 8 and 4096");
  if (o.ports.size() > 7) return fail("a port chain has at most 7 levels");
  for (std::uint8_t p : o.ports)
    if (p == 0) return fail("port numbers start at 1");
  if (o.unitId == 0) return fail("the extension unit ID must not be 0");
  // The stored options therefore show hasOtp for every OTP device.
  if (o.memory == MemoryKind::Otp) o.hasOtp = true;
  // The image is moved out so that the saved record carries no image bytes; they are written into
  // the memories below.
  std::vector<std::uint8_t> image = std::move(o.image);
  o.image.clear();
  if (!image.empty()) {
    const std::size_t len = image.size();
    switch (o.memory) {
      case MemoryKind::Spi:
      case MemoryKind::Nor: {
        const std::uint32_t at = ImageFlashOffset(ic->chipCode, len);
        if (at + len > o.flashSize) return fail("the image does not fit into the flash");
        break;
      }
      case MemoryKind::Eeprom8:
      case MemoryKind::Eeprom16:
        if (len > o.eepromSize) return fail("the image does not fit into the EEPROM");
        break;
      case MemoryKind::Otp:
        // 0x3F60 is the end of the OTP code area, kCodeAreaEnd in the OTP layout.
        if (len > 0x3F60) return fail("the image does not fit into the OTP code area");
        break;
    }
  }

  // The bus file lock is held until Add returns, so two processes adding at the same time get
  // different numbers.
  std::lock_guard<std::recursive_mutex> guard(mutex);
  FileLock busLock(busFd.Get());
  std::string busText;
  ReadWholeFd(busFd.Get(), busText);
  const std::size_t at = busText.find("devices: ");
  const int count = at == std::string::npos ? 0 : std::atoi(busText.c_str() + at + 9);

  // Ports in use on the same bus (a device behind a hub and the hub's own port clash too).
  std::vector<std::vector<std::uint8_t>> used;
  // Each record is loaded under its own lock while the bus lock is held; a device whose record
  // cannot be loaded is left out of the clash check.
  for (int n = 0; n < count; ++n) {
    SimSlot* s = GetSlot(n);
    if (!s) continue;
    FileLock lock(s->fd.Get());
    if (Load(*s) && s->rec.options.bus == o.bus) used.push_back(s->rec.options.ports);
  }
  // With no ports given, the lowest single port from 1 to 254 that clashes with nothing is used.
  // Example: devices at {1} and {2,1} leave {3}.
  if (o.ports.empty()) {
    for (std::uint8_t p = 1; p < 255 && o.ports.empty(); ++p) {
      const std::vector<std::uint8_t> chain{p};
      if (std::none_of(used.begin(), used.end(), [&](const auto& u) { return PortsClash(u, chain); }))
        o.ports = chain;
    }
  }
  for (const auto& u : used)
    if (PortsClash(u, o.ports)) return fail(StrFormat("port %s is in use", PortText(o).c_str()));

  const int n = count;
  // Remove leftovers of an earlier bus with the same number.
  for (const char* ext : {"flash", "eeprom", "otp", "regs", "aux"}) ::unlink(DevPath(n, ext).c_str());
  // O_TRUNC discards any old record with the same number.
  Fd fd(::open(DevPath(n, "txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) return fail(StrFormat("cannot create the record of device %d: %s", n, std::strerror(errno)));
  auto slot = std::make_unique<SimSlot>();
  slot->number = n;
  slot->fd = std::move(fd);
  slot->rec.number = n;
  slot->rec.options = o;
  slot->rec.chip.otpLocked = o.otpLocked;
  slot->rec.faults.signature = o.signature;
  slot->loaded = true;
  // On this failure the count is unchanged, so the next Add reuses the number and truncates the
  // record again.
  if (!MapMemories(*slot)) return fail("cannot create the memory files");

  auto mem = slot->Memories();
  if (!image.empty()) {
    switch (o.memory) {
      case MemoryKind::Spi:
      case MemoryKind::Nor: {
        // As the flash update leaves it: the image at its bank, the tag kept as 0xFF 0xFF on
        // chips that report their boot status.
        const std::uint32_t base = ImageFlashOffset(ic->chipCode, image.size());
        const std::array<std::uint8_t, 2> id = o.chipIdSet ? o.chipId : ic->chipId;
        if (SimChip::IsBootStatusChip(id[0], id[1]) && ic->tagAddress + 2 <= image.size()) {
          image[ic->tagAddress] = 0xFF;
          image[ic->tagAddress + 1] = 0xFF;
        }
        std::copy(image.begin(), image.end(), mem.flash.begin() + base);
        slot->rec.chip.flashWriteEnd = base + static_cast<std::uint32_t>(image.size());
        break;
      }
      case MemoryKind::Eeprom8:
      case MemoryKind::Eeprom16:
        std::copy(image.begin(), image.end(), mem.eeprom.begin());
        if (mem.eeprom.size() > 1) mem.eeprom[1] = 0xA5;  // the tag is written last
        break;
      case MemoryKind::Otp: {
        std::copy(image.begin(), image.end(), mem.otp.begin());
        // The image becomes the one live code block: entry 0 of the block table at 0x3F70 gets
        // start 0, the length big-endian, and the code flag 0x55. Example: a 0x1234-byte image
        // gives 00 00 12 34 55.
        const std::uint32_t e = 0x3F70;
        mem.otp[e] = 0;
        mem.otp[e + 1] = 0;
        mem.otp[e + 2] = static_cast<std::uint8_t>(image.size() >> 8);
        mem.otp[e + 3] = static_cast<std::uint8_t>(image.size());
        mem.otp[e + 4] = 0x55;
        break;
      }
    }
  }
  {
    SimChip chip(slot->rec.options, slot->rec.chip, slot->rec.faults, mem);
    // The chip powers on with the image already in place.
    chip.PowerOn();
  }
  slot->rec.presence.plugged = true;
  // Generation 1 is the first enumeration; Plug and every reset return increase it.
  slot->rec.presence.generation = 1;
  slot->rec.presence.objectName = NewObjectName();
  Save(*slot);
  SimSlot* added = slot.get();
  slots[n] = std::move(slot);
  // The count rises only after the record is saved. The events file then wakes other processes'
  // watchers, and the snapshot produces this process's Arrived event.
  WriteWholeFd(busFd.Get(), StrFormat("record: drover-sim bus\ndevices: %d\n", n + 1));
  TouchEvents();
  Snapshot(*added, events);
  return n;
}

int SimBus::DeviceCount() { return m_impl->ReadDeviceCount(); }

// A number below the count whose record file cannot be opened is not a device.
bool SimBus::HasDevice(int n) { return n >= 0 && n < DeviceCount() && m_impl->GetSlot(n) != nullptr; }

bool SimBus::GetOptions(int n, DeviceOptions& out) {
  EventList events;
  const bool ok = m_impl->WithDevice(n, events, [&](SimSlot& s) {
    out = s.rec.options;
    return false;
  });
  m_impl->Fire(events);
  return ok;
}

bool SimBus::GetInfo(int n, DeviceInfo& out) {
  EventList events;
  const bool ok = m_impl->WithDevice(n, events, [&](SimSlot& s) {
    const DeviceRecord& r = s.rec;
    SimChip chip(s.rec.options, s.rec.chip, s.rec.faults, s.Memories());
    DeviceInfo info;
    info.number = n;
    info.ic = r.options.ic;
    info.memory = r.options.memory;
    info.vid = r.options.vid;
    info.pid = r.options.pid;
    info.rev = r.options.rev;
    info.present = s.Present();
    info.plugged = r.presence.plugged;
    info.resetPending = r.presence.resetPending;
    info.runningCode = r.chip.runningCode;
    info.bootStatus = r.chip.bootStatus;
    info.bootText = SimChip::BootText(r.chip.bootStatus);
    // A device that is not running its code reports eight 0xBB bytes as its version.
    info.versionBytes = r.chip.runningCode ? r.chip.version : std::array<std::uint8_t, 8>{0xBB, 0xBB, 0xBB, 0xBB,
                                                                                          0xBB, 0xBB, 0xBB, 0xBB};
    info.versionText = SimChip::VersionText(info.versionBytes);
    info.tag = chip.Tag();
    info.statusRegister = r.chip.statusRegister;
    info.flashWpReleased = chip.FlashWpReleased();
    info.eepromWpReleased = chip.EepromWpReleased();
    info.resets = r.chip.resets;
    info.transfers = r.chip.transfers;
    info.dataControlSize = r.chip.dataControlSize;
    info.lastStatus = r.chip.status;
    // The OTP counts as locked when the record's chip state says so or when bit 3 is set in the
    // lock register byte of the register memory.
    info.otpLocked = r.chip.otpLocked || (s.regs.Span()[kRegOtpLock] & 0x08);
    info.deviceInstance = DeviceInstanceId(r.options);
    info.functionInstance = FunctionInstanceId(r.options);
    info.locationPath = LocationPathOf(r.options.bus, r.options.ports);
    info.objectName = info.present ? r.presence.objectName : std::string();
    out = std::move(info);
    return false;
  });
  m_impl->Fire(events);
  return ok;
}

// Sizes are those of the mapped spans, so a memory the device lacks gives 0, and so does an
// unknown device.
std::uint32_t SimBus::MemorySize(int n, Memory which) {
  std::uint32_t size = 0;
  EventList events;
  m_impl->WithDevice(n, events, [&](SimSlot& s) {
    const auto mem = s.Memories();
    switch (which) {
      case Memory::Flash: size = static_cast<std::uint32_t>(mem.flash.size()); break;
      case Memory::Eeprom: size = static_cast<std::uint32_t>(mem.eeprom.size()); break;
      case Memory::Otp: size = static_cast<std::uint32_t>(mem.otp.size()); break;
      case Memory::Regs: size = static_cast<std::uint32_t>(mem.regs.size()); break;
    }
    return false;
  });
  m_impl->Fire(events);
  return size;
}

namespace {
std::span<std::uint8_t> Pick(const ChipMemories& mem, Memory which) {
  switch (which) {
    case Memory::Flash: return mem.flash;
    case Memory::Eeprom: return mem.eeprom;
    case Memory::Otp: return mem.otp;
    case Memory::Regs: return mem.regs;
  }
  return {};
}
}  // namespace

bool SimBus::ReadMemory(int n, Memory which, std::uint32_t offset, std::uint32_t length,
                        std::vector<std::uint8_t>& out) {
  bool ok = false;
  EventList events;
  m_impl->WithDevice(n, events, [&](SimSlot& s) {
    const auto mem = Pick(s.Memories(), which);
    // Offset is checked first and length is then checked against what remains, so no sum can wrap.
    // Example: size 0x4000, offset 0x3FFF and length 2 fail.
    if (offset <= mem.size() && length <= mem.size() - offset) {
      out.assign(mem.begin() + offset, mem.begin() + offset + length);
      ok = true;
    }
    return false;
  });
  m_impl->Fire(events);
  return ok;
}

// Copies straight into the mapped memory without going through the chip model; every process sees
// the bytes at once.
bool SimBus::WriteMemory(int n, Memory which, std::uint32_t offset, std::span<const std::uint8_t> data) {
  bool ok = false;
  EventList events;
  m_impl->WithDevice(n, events, [&](SimSlot& s) {
    auto mem = Pick(s.Memories(), which);
    if (offset <= mem.size() && data.size() <= mem.size() - offset) {
      std::copy(data.begin(), data.end(), mem.begin() + offset);
      ok = true;
    }
    return false;
  });
  m_impl->Fire(events);
  return ok;
}

bool SimBus::SetStatusRegister(int n, std::uint8_t value) {
  EventList events;
  const bool ok = m_impl->WithDevice(n, events, [&](SimSlot& s) {
    // Bits 0 and 1 are cleared: 0xFF is stored as 0xFC.
    s.rec.chip.statusRegister = static_cast<std::uint8_t>(value & 0xFC);
    return false;
  });
  m_impl->Fire(events);
  return ok;
}

bool SimBus::SetFaults(int n, const Faults& faults) {
  EventList events;
  const bool ok = m_impl->WithDevice(n, events, [&](SimSlot& s) {
    s.rec.faults = faults;
    // leaveAfter 0 unplugs the device at once instead of counting. It becomes -1 so that transfers
    // do not count it again.
    if (s.rec.faults.leaveAfter == 0) {
      s.rec.faults.leaveAfter = -1;
      s.rec.presence.plugged = false;
      s.rec.presence.objectName.clear();
      return true;
    }
    return false;
  });
  m_impl->Fire(events);
  return ok;
}

bool SimBus::GetFaults(int n, Faults& out) {
  EventList events;
  const bool ok = m_impl->WithDevice(n, events, [&](SimSlot& s) {
    out = s.rec.faults;
    return false;
  });
  m_impl->Fire(events);
  return ok;
}

// Plugging powers the chip on, clears any pending reset and its owner, and starts a new generation
// with a new object name. A device that is already plugged is left alone and counts as unchanged.
bool SimBus::Plug(int n) {
  EventList events;
  const bool ok = m_impl->WithDevice(n, events, [&](SimSlot& s) {
    Presence& p = s.rec.presence;
    if (p.plugged) return false;
    p.plugged = true;
    p.resetPending = false;
    p.owner.clear();
    SimChip chip(s.rec.options, s.rec.chip, s.rec.faults, s.Memories());
    chip.PowerOn();
    ++p.generation;
    p.objectName = m_impl->NewObjectName();
    return true;
  });
  m_impl->Fire(events);
  return ok;
}

// Unplugging keeps the generation and the memories and sets the chip phase back to None; a device
// already unplugged is left alone.
bool SimBus::Unplug(int n) {
  EventList events;
  const bool ok = m_impl->WithDevice(n, events, [&](SimSlot& s) {
    Presence& p = s.rec.presence;
    if (!p.plugged) return false;
    p.plugged = false;
    p.objectName.clear();
    s.rec.chip.phase = Phase::None;
    return true;
  });
  m_impl->Fire(events);
  return ok;
}

// Recording belongs to this bus object only, and it can be switched only for a device whose record
// file opens.
void SimBus::RecordTransfers(int n, bool on) {
  std::lock_guard<std::recursive_mutex> guard(m_impl->mutex);
  if (SimSlot* s = m_impl->GetSlot(n)) s->recording = on;
}

// swap hands over the whole log and leaves it empty.
std::vector<TransferRecord> SimBus::TakeTransfers(int n) {
  std::lock_guard<std::recursive_mutex> guard(m_impl->mutex);
  std::vector<TransferRecord> out;
  if (SimSlot* s = m_impl->GetSlot(n)) out.swap(s->log);
  return out;
}

// Only present devices are listed, ordered by bus, then by port chain element by element, then by
// number. Example: {1,2} comes before {2}. If no device is present, the list is empty and the
// result is kErrNoMoreItems.
std::uint32_t SimBus::EnumerateFunctions(std::vector<usb::UsbFunction>& out) {
  out.clear();
  EventList events;
  struct Entry {
    std::uint8_t bus;
    std::vector<std::uint8_t> ports;
    int n;
    usb::UsbFunction f;
  };
  std::vector<Entry> entries;
  const int count = m_impl->ReadDeviceCount();
  for (int n = 0; n < count; ++n) {
    m_impl->WithDevice(n, events, [&](SimSlot& s) {
      if (!s.Present()) return false;
      const DeviceOptions& o = s.rec.options;
      usb::UsbFunction f;
      f.instanceId = FunctionInstanceId(o);
      f.deviceInstance = DeviceInstanceId(o);
      f.friendlyName = o.friendlyName;
      f.locationPath = LocationPathOf(o.bus, o.ports);
      f.problem = o.problem;
      entries.push_back({o.bus, o.ports, n, std::move(f)});
      return false;
    });
  }
  m_impl->Fire(events);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    if (a.ports != b.ports) return a.ports < b.ports;
    return a.n < b.n;
  });
  for (auto& e : entries) out.push_back(std::move(e.f));
  return out.empty() ? usb::kErrNoMoreItems : usb::kErrSuccess;
}

// Root hub and hub nodes are derived from any device's bus and port chain, so they are found even
// while that device is away; device and function nodes require the device to be present. For a
// composite device, the device node is the composite parent and the function node, tagged with the
// audio-control interface, has class MEDIA.
std::uint32_t SimBus::GetNode(const std::string& instanceId, usb::UsbNode& out) {
  EventList events;
  bool found = false;
  const int count = m_impl->ReadDeviceCount();
  for (int n = 0; n < count && !found; ++n) {
    m_impl->WithDevice(n, events, [&](SimSlot& s) {
      const DeviceOptions& o = s.rec.options;
      const std::string device = DeviceInstanceId(o);
      const std::string function = FunctionInstanceId(o);
      const std::string root = RootHubInstanceId(o);
      const std::string location = LocationPathOf(o.bus, o.ports);
      const std::string parentOfDevice = o.ports.size() > 1 ? HubInstanceId(o.bus, o.ports, o.ports.size() - 1) : root;
      const bool composite = o.composite != Composite::None;
      const std::string ids = StrFormat("USB\\VID_%04X&PID_%04X", o.vid, o.pid);
      const std::string rev = StrFormat("&REV_%04X", o.rev);
      usb::UsbNode node;
      if (EqualsNoCase(instanceId, root)) {
        node.instanceId = root;
        node.className = "USB";
        node.description = o.speed == Speed::High ? "USB Root Hub (USB 3.0)" : "USB Root Hub";
        node.locationPath = LocationPathOf(o.bus, {});
        node.objectName = StrFormat("\\Device\\USBROOTHUB-%u", static_cast<unsigned>(o.bus));
        found = true;
      }
      for (std::size_t depth = 1; !found && depth < o.ports.size(); ++depth) {
        const std::string hub = HubInstanceId(o.bus, o.ports, depth);
        if (!EqualsNoCase(instanceId, hub)) continue;
        const std::vector<std::uint8_t> chain(o.ports.begin(), o.ports.begin() + static_cast<std::ptrdiff_t>(depth));
        node.instanceId = hub;
        node.parentInstance = depth > 1 ? HubInstanceId(o.bus, o.ports, depth - 1) : root;
        node.className = "USB";
        node.description = "Generic USB Hub";
        node.busAddress = chain.back();
        node.locationPath = LocationPathOf(o.bus, chain);
        // The hub's object name uses the part of its instance ID after the last backslash.
        node.objectName = StrFormat("\\Device\\USBHUB-%s", hub.substr(hub.rfind('\\') + 1).c_str());
        node.hardwareIds = {"USB\\VID_05E3&PID_0610&REV_9226", "USB\\VID_05E3&PID_0610"};
        found = true;
      }
      if (!found && s.Present() && EqualsNoCase(instanceId, device)) {
        node.instanceId = device;
        node.parentInstance = parentOfDevice;
        node.className = composite ? "USB" : "MEDIA";
        node.friendlyName = composite ? std::string() : o.friendlyName;
        node.description = composite ? "USB Composite Device" : o.product;
        node.busAddress = o.ports.empty() ? 0 : o.ports.back();
        node.locationPath = location;
        node.objectName = s.rec.presence.objectName;
        node.hardwareIds = {ids + rev, ids};
        found = true;
      } else if (!found && composite && s.Present() && EqualsNoCase(instanceId, function)) {
        const std::string mi = StrFormat("&MI_%02X", AudioControlInterface(o));
        node.instanceId = function;
        node.parentInstance = device;
        node.className = "MEDIA";
        node.friendlyName = o.friendlyName;
        node.description = o.product;
        node.busAddress = o.ports.empty() ? 0 : o.ports.back();
        node.locationPath = location;
        // mi.substr(1) drops the '&', so interface 0 gives an object name ending in "-MI_00".
        node.objectName = s.rec.presence.objectName + "-" + mi.substr(1);
        node.hardwareIds = {ids + rev + mi, ids + mi};
        found = true;
      }
      if (found) out = std::move(node);
      return false;
    });
  }
  m_impl->Fire(events);
  return found ? usb::kErrSuccess : usb::kErrNotFound;
}

// Matches either the device or the function instance ID of a present device. The handle remembers
// this generation, so its transfers fail once the device re-enumerates.
std::uint32_t SimBus::Open(const std::string& deviceInstance, std::unique_ptr<usb::IUsbDevice>& out) {
  EventList events;
  int number = -1;
  std::uint64_t generation = 0;
  std::vector<std::uint8_t> dev, config;
  const int count = m_impl->ReadDeviceCount();
  for (int n = 0; n < count && number < 0; ++n) {
    m_impl->WithDevice(n, events, [&](SimSlot& s) {
      const DeviceOptions& o = s.rec.options;
      if (!s.Present()) return false;
      if (!EqualsNoCase(deviceInstance, DeviceInstanceId(o)) && !EqualsNoCase(deviceInstance, FunctionInstanceId(o)))
        return false;
      number = n;
      generation = s.rec.presence.generation;
      dev = BuildDeviceDescriptor(o);
      config = BuildConfigDescriptor(o);
      return false;
    });
  }
  m_impl->Fire(events);
  if (number < 0) return usb::kErrNotFound;
  // shared_from_this works because Open hands out the bus as a shared_ptr.
  out = std::make_unique<SimUsbDevice>(shared_from_this(), number, generation, std::move(dev), std::move(config));
  return usb::kErrSuccess;
}

// The watcher gets only a weak reference, so subscribing does not keep the bus alive.
int SimBus::Subscribe(std::function<void(const std::string& deviceInstance, usb::HotplugEvent)> callback) {
  const int handle = m_impl->subscribers.Add(std::move(callback));
  m_impl->StartWatcher(weak_from_this());
  return handle;
}

void SimBus::Unsubscribe(int handle) { m_impl->subscribers.Remove(handle); }

// Refreshes on the calling thread; on a virtual clock, or without subscribers, this is how due
// returns get completed and reported.
void SimBus::Poll() {
  EventList events;
  m_impl->RefreshAll(events);
  m_impl->Fire(events);
}

// DROVER_SIM must name a directory that already holds a bus. When the variable is unset or empty,
// the result is null and no error text is set.
std::shared_ptr<usb::IUsbBackend> OpenBusFromEnvironment(std::string* error) {
  const char* dir = std::getenv("DROVER_SIM");
  if (!dir || !*dir) return nullptr;
  std::shared_ptr<SimBus> bus = SimBus::Open(dir, false, error);
  if (!bus) return nullptr;
  return bus;
}

bool SimulationRequested() {
  const char* dir = std::getenv("DROVER_SIM");
  return dir && *dir;
}

// Only the exact value "1" requests real time.
bool SimulationRealtimeRequested() {
  const char* v = std::getenv("DROVER_SIM_REALTIME");
  return v && std::string(v) == "1";
}

}  // namespace drover::sim
