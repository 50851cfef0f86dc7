/*
 * Finds the program directory (an override, else the directory of /proc/self/exe), loads and
 * writes whole files, writes hex dumps, creates directory chains and keeps the shortened program
 * version text. LoadFile chains ResolvePath, FileExists, GetFileLength and ReadFileBytes, and
 * WhyNotLoadable repeats its checks to name the reason a load would fail.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/message_box.h"
#include "base/strfmt.h"

namespace drover {

namespace {

std::mutex g_dirLock;
// Empty means no override, so the directory comes from the executable's path.
std::string g_dirOverride;

std::string& VersionSlot() {
  static std::string version;
  return version;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// getcwd fails with ERANGE when the buffer is too small, so the buffer doubles until the name
// fits; any other failure gives ".".
std::string CurrentDirectory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes all bytes and closes; any short write or close error is a failure.
bool WriteWhole(const std::string& path, const char* data, std::size_t n) {
  std::FILE* raw = std::fopen(path.c_str(), "wb");
  if (!raw) return false;
  // Zero bytes skips fwrite; fclose is checked too, because buffered bytes are flushed only at
  // close.
  bool ok = n == 0 || std::fwrite(data, 1, n, raw) == n;
  if (std::fclose(raw) != 0) ok = false;
  return ok;
}

}  // namespace

std::string GetModuleDirectory(bool withSlash) {
  std::string dir;
  {
    std::lock_guard<std::mutex> g(g_dirLock);
    dir = g_dirOverride;
  }
  if (dir.empty()) {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink writes no terminating NUL, and a result that fills the whole buffer may be cut
    // short, so it counts as a failure.
    if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      std::size_t slash = buf.rfind('/');
      dir = slash == std::string::npos ? std::string(".") : buf.substr(0, slash);
    } else {
      dir = ".";
    }
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes were trimmed just before, so "/opt/drover/" becomes "/opt/drover/" again
  // while the root stays "/".
  if (withSlash && dir != "/") dir += '/';
  return dir;
}

void SetModuleDirectoryOverride(const std::string& directory) {
  std::lock_guard<std::mutex> g(g_dirLock);
  g_dirOverride = directory;
}

std::string ResolvePath(const std::string& path) {
  // A relative path is left relative to the working directory: resolving it against the
  // program directory could make a download silently pick a different image than the one named.
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The path is in and out: only a regular file passes, and only then is a relative path made
// absolute against the working directory.
bool FileExists(std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (path.front() != '/') path = CurrentDirectory() + "/" + path;
  return true;
}

std::uint64_t GetFileLength(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return 0;
  struct stat st {};
  // The size is taken from the opened handle; 0 stands for both failure and an empty file.
  if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool ReadFileBytes(const std::string& path, std::vector<std::uint8_t>& buffer, std::size_t n) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  struct stat st {};
  if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A shorter file fails and a longer one yields only its first n bytes; buffer is changed only on
  // success.
  if (static_cast<std::uint64_t>(st.st_size) < n) return false;
  std::vector<std::uint8_t> data(n);
  if (n != 0 && std::fread(data.data(), 1, n, f.get()) != n) return false;
  buffer = std::move(data);
  return true;
}

bool LoadFile(const std::string& path, std::vector<std::uint8_t>& data) {
  if (path.empty()) return false;
  std::string full = ResolvePath(path);
  if (!FileExists(full)) return false;
  const std::uint64_t length = GetFileLength(full);
  if (length == 0) return false;
  return ReadFileBytes(full, data, static_cast<std::size_t>(length));
}

std::string WhyNotLoadable(const std::string& path) {
  if (path.empty()) return "no file name";
  const std::string full = ResolvePath(path);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // Opening and closing at once tests only that the file can be read.
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  if (st.st_size == 0) return "empty file";
  return std::string();
}

// Answers 1 on success and 0 otherwise; empty data writes no file.
int WriteFileBytes(const std::string& path, std::span<const std::uint8_t> data) {
  if (path.empty() || data.empty()) return 0;
  return WriteWhole(path, reinterpret_cast<const char*>(data.data()), data.size()) ? 1 : 0;
}

int WriteHexDump(const std::string& path, std::span<const std::uint8_t> data) {
  if (path.empty() || data.empty()) return 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Three characters per byte plus CR LF per 16 bytes: 17 bytes give 16 groups, CR LF, one group,
  // 53 characters.
  text.reserve(data.size() * 3 + (data.size() / 16) * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    text += kHex[data[i] >> 4];
    text += kHex[data[i] & 0x0F];
    text += ' ';
    // Every full line of 16 groups ends in CR LF, except after the very last byte.
    if ((i + 1) % 16 == 0 && i + 1 != data.size()) text += "\r\n";
  }
  return WriteWhole(path, text.data(), text.size()) ? 1 : 0;
}

bool CreateDirectoryChain(const std::string& path) {
  if (path.empty()) return false;
  const std::string full = path.front() == '/' ? path : CurrentDirectory() + "/" + path;
  // Each "/" after the root closes one directory of the chain; the last component names a file.
  for (std::size_t pos = full.find('/', 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
    if (full[pos - 1] == '/') continue;  // "a//b": no empty directory names
    const std::string dir = full.substr(0, pos);
    if (IsDirectory(dir)) continue;
    // EEXIST is accepted only when a directory now stands there; a file in the way fails and is
    // reported in a message box.
    if (::mkdir(dir.c_str(), 0777) != 0 && !(errno == EEXIST && IsDirectory(dir))) {
      ShowMessageBox(StrFormat("Create Directory (%s) : Failed !", (dir + "/").c_str()));
      return false;
    }
  }
  return true;
}

std::string ReduceVersionText(const std::string& fourPartVersion) {
  const std::size_t p1 = fourPartVersion.find('.');
  const std::size_t dot2 = p1 == std::string::npos ? std::string::npos : fourPartVersion.find('.', p1 + 1);
  const std::size_t p3 = dot2 == std::string::npos ? std::string::npos : fourPartVersion.find('.', dot2 + 1);
  std::string reduced;
  if (p3 == std::string::npos) {
    // Not a four-part text: keep it as it is rather than invent parts.
    reduced = fourPartVersion;
  } else {
    const std::size_t p2 = dot2 + 1;
    reduced = fourPartVersion.substr(0, p2) + fourPartVersion.substr(p3 + 1);
  }
  return CutUtf8(reduced, 15);
}

void ReadProgramVersion() { VersionSlot() = ReduceVersionText(DROVER_VERSION_TEXT); }

// Empty until ReadProgramVersion has run.
const std::string& ProgramVersionText() { return VersionSlot(); }

}  // namespace drover
