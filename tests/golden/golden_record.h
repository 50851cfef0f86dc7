#pragma once
// Deterministic text records of one run against the simulated chip, and their comparison
// with the committed files under tests/golden/records. The records pin what a user, a script
// or the device can observe: console texts, result files, exit codes, every post, the
// bytes on the bus (as digests of 256-transfer blocks) and the memories afterwards.
//
// DROVER_UPDATE_GOLDEN=1 in the environment rewrites the committed files from this run
// instead of comparing (review the diff before committing it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "base/status.h"
#include "base/strfmt.h"
#include "sim/sim_bus.h"
#include "tests/support/temp_dir.h"
#include "transport/recording_backend.h"

namespace drover::golden {

// FNV-1a, 64 bits: small, stable across platforms, and enough to tell two streams apart.
class Fnv64 {
 public:
  void Add(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      m_hash ^= b;
      m_hash *= 0x100000001B3ull;
    }
  }
  void AddLE(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const std::uint8_t b = static_cast<std::uint8_t>(value >> (8 * i));
      Add(std::span<const std::uint8_t>(&b, 1));
    }
  }
  std::uint64_t Value() const { return m_hash; }

 private:
  std::uint64_t m_hash = 0xCBF29CE484222325ull;
};

inline std::string Hex64(std::uint64_t v) { return StrFormat("%016llx", static_cast<unsigned long long>(v)); }

// Every post in order, from any thread (installed as the post observer, so the console
// progress or the test's own sink keep theirs).
class PostLog final : public IPostSink {
 public:
  struct Entry {
    std::uint32_t message;
    std::uintptr_t first;
    std::intptr_t second;
  };
  void OnPost(std::uint32_t message, std::uintptr_t first, std::intptr_t second) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.push_back({message, first, second});
  }
  std::vector<Entry> Take() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<Entry> out;
    out.swap(m_entries);
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<Entry> m_entries;
};

// Installs a PostLog as the post observer for its lifetime.
class ScopedPostLog {
 public:
  ScopedPostLog() { SetPostObserver(&log); }
  ~ScopedPostLog() { SetPostObserver(nullptr); }
  ScopedPostLog(const ScopedPostLog&) = delete;
  ScopedPostLog& operator=(const ScopedPostLog&) = delete;
  PostLog log;
};

inline std::string MessageName(std::uint32_t m) {
  switch (m) {
    case UM_PROGRESS: return "PROGRESS";
    case UM_ERROR: return "ERROR";
    case UM_RESULT: return "RESULT";
    case UM_STEP: return "STEP";
    case UM_STATUS: return "STATUS";
    case UM_WORKER_EXIT: return "WORKER_EXIT";
    case UM_DEVICE_OPENED: return "DEVICE_OPENED";
    default: return StrFormat("MSG_%04X", m);
  }
}

// Replaces every occurrence of each `from` by its `to` (paths of temporary directories).
inline std::string Normalise(std::string text, const std::vector<std::pair<std::string, std::string>>& swaps) {
  for (const auto& [from, to] : swaps) {
    if (from.empty()) continue;
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  }
  return text;
}

// A text shown byte for byte: one record line per line of the text, CR and LF made visible,
// other control bytes as \xNN. A text without a final line break ends on a line of its own.
inline std::string Quote(const std::string& label, const std::string& text) {
  std::string out = label + ": " + std::to_string(text.size()) + " bytes\n";
  std::string line;
  for (unsigned char c : text) {
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      out += "  | " + line + "\\n\n";
      line.clear();
    } else if (c < 0x20 || c >= 0x7F || c == '\\') {
      line += c == '\\' ? std::string("\\\\") : StrFormat("\\x%02X", c);
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) out += "  | " + line + "\n";
  return out;
}

// Every post as "MESSAGE first second" with the identifier's text; runs of equal lines
// collapse into one with " xN".
inline std::string RenderPosts(const std::vector<PostLog::Entry>& posts) {
  std::vector<std::string> lines;
  for (const PostLog::Entry& p : posts) {
    std::string line = MessageName(p.message) + " " + std::to_string(p.first) + " " + std::to_string(p.second);
    if (p.message != UM_PROGRESS) {
      const std::string_view text = StatusText(static_cast<std::uint32_t>(p.first));
      if (!text.empty()) line += " \"" + std::string(text) + "\"";
    }
    lines.push_back(std::move(line));
  }
  std::string out = "posts: " + std::to_string(posts.size()) + "\n";
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t j = i;
    while (j < lines.size() && lines[j] == lines[i]) ++j;
    out += "  " + lines[i] + (j - i > 1 ? " x" + std::to_string(j - i) : "") + "\n";
    i = j;
  }
  return out;
}

// The transfers on the bus: their count, opens, and one digest per block of 256 transfers
// over setup, direction, wLength, data and result, so a mismatch shows where streams part.
inline std::string RenderBus(const RecordingBackend& recorder) {
  constexpr std::size_t kBlock = 256;
  const std::vector<RecordedTransfer> transfers = recorder.Transfers();
  std::string out = "bus: " + std::to_string(transfers.size()) + " transfers, " +
                    std::to_string(recorder.Opens().size()) + " opens\n";
  std::size_t failed = 0;
  for (const RecordedTransfer& t : transfers) failed += t.result != 0 ? 1 : 0;
  out += "  failed transfers: " + std::to_string(failed) + "\n";
  for (std::size_t from = 0; from < transfers.size(); from += kBlock) {
    Fnv64 h;
    const std::size_t to = std::min(transfers.size(), from + kBlock);
    for (std::size_t i = from; i < to; ++i) {
      const RecordedTransfer& t = transfers[i];
      h.AddLE(t.setup.bmRequestType, 1);
      h.AddLE(t.setup.bRequest, 1);
      h.AddLE(t.setup.wValue, 2);
      h.AddLE(t.setup.wIndex, 2);
      h.AddLE(t.dirIn ? 1 : 0, 1);
      h.AddLE(t.wLength, 2);
      h.AddLE(t.data.size(), 4);
      h.Add(t.data);
      h.AddLE(t.result, 4);
    }
    out += StrFormat("  [%zu..%zu] ", from, to - 1) + Hex64(h.Value()) + "\n";
  }
  return out;
}

inline std::string Digest(std::span<const std::uint8_t> bytes) {
  Fnv64 h;
  h.Add(bytes);
  return Hex64(h.Value());
}

// What device n shows afterwards: its state and a digest of each of its memories.
inline std::string RenderDevice(sim::SimBus& bus, int n) {
  sim::DeviceInfo i;
  if (!bus.GetInfo(n, i)) return StrFormat("device %d: none\n", n);
  std::string out = StrFormat(
      "device %d: present=%d plugged=%d resetPending=%d running=%d boot=%02X \"%s\" version=\"%s\" tag=%02X%02X "
      "sr=%02X wp(flash,eeprom)=%d,%d resets(7,8,9,10)=%u,%u,%u,%u dataControl=%u lastStatus=%02X otpLocked=%d\n",
      n, i.present, i.plugged, i.resetPending, i.runningCode, i.bootStatus, i.bootText.c_str(), i.versionText.c_str(),
      i.tag[0], i.tag[1], i.statusRegister, i.flashWpReleased, i.eepromWpReleased, i.resets[0], i.resets[1], i.resets[2],
      i.resets[3], i.dataControlSize, i.lastStatus, i.otpLocked);
  const std::pair<sim::Memory, const char*> memories[] = {
      {sim::Memory::Flash, "flash"}, {sim::Memory::Eeprom, "eeprom"}, {sim::Memory::Otp, "otp"}};
  for (const auto& [which, name] : memories) {
    const std::uint32_t size = bus.MemorySize(n, which);
    if (size == 0) continue;
    std::vector<std::uint8_t> bytes;
    if (!bus.ReadMemory(n, which, 0, size, bytes)) continue;
    out += StrFormat("  %s: %u bytes, ", name, size) + Digest(bytes) + "\n";
  }
  return out;
}

// The file name of a scenario: letters and digits, everything else '_'.
inline std::string FileNameOf(const std::string& scenario) {
  std::string name;
  for (char c : scenario) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// Where two records part: the first differing line with a little context from each.
inline std::string FirstDifference(const std::string& expected, const std::string& actual) {
  auto split = [](const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) lines.push_back(text.substr(from, at - from));
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
  };
  const std::vector<std::string> e = split(expected), a = split(actual);
  std::size_t i = 0;
  while (i < e.size() && i < a.size() && e[i] == a[i]) ++i;
  std::string out = "first difference at line " + std::to_string(i + 1) + "\n";
  const std::size_t from = i >= 3 ? i - 3 : 0;
  for (const auto& [label, lines] : {std::pair{"golden", &e}, std::pair{"now", &a}}) {
    out += std::string("--- ") + label + "\n";
    for (std::size_t k = from; k < std::min(lines->size(), i + 4); ++k) out += (k == i ? "> " : "  ") + (*lines)[k] + "\n";
  }
  return out;
}

// Compares the record with tests/golden/records/<scenario>.txt, or rewrites that file when
// DROVER_UPDATE_GOLDEN is "1".
inline void ExpectMatchesGolden(const std::string& scenario, const std::string& record) {
  const std::string path = std::string(DROVER_SOURCE_DIR) + "/tests/golden/records/" + FileNameOf(scenario) + ".txt";
  const char* update = std::getenv("DROVER_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing_support::WriteAll(path, record);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "no golden record " << path << " (DROVER_UPDATE_GOLDEN=1 writes it)";
  const std::string expected = testing_support::ReadAll(path);
  if (expected == record) return;
  ADD_FAILURE() << "behaviour differs from " << path << "\n" << FirstDifference(expected, record);
}

}  // namespace drover::golden
