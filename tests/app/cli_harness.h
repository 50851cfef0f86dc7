#pragma once
// Helpers of the tests that run the real program: a private copy of the program directory
// (where "Result.txt" goes), a child process with its own environment and working directory,
// texts with wildcards, and the firmware images of the build.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace drover::testing_support {

struct ProcessResult {
  int exitCode = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

// Where a child's standard streams go: a path (opened for it, output files truncated) or, for
// standard error, a descriptor of the caller's (a pseudo-terminal).
struct ChildStreams {
  std::string in = "/dev/null";
  std::string out;
  std::string err;
  int errFd = -1;  // used instead of err when not negative
};

// Starts exe with args in cwd; env entries ("NAME=value") replace the inherited ones, and every
// DROVER_ variable not given is removed. The child sees SIGINT as a Ctrl-C whatever the test
// runner set, and is killed when it runs for more than two minutes.
inline pid_t SpawnProgram(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& cwd, const ChildStreams& io) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("DROVER_", 0) != 0) envText.emplace_back(*e);
  for (const std::string& e : env) envText.push_back(e);
  std::vector<std::string> argText{exe};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(io.in.c_str(), O_RDONLY);
    const int out = ::open(io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = io.errFd >= 0 ? io.errFd : ::open(io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::signal(SIGINT, SIG_DFL);
    ::alarm(120);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// SpawnProgram with standard input /dev/null and standard output and error in files of
// scratch ("stdout.txt", "stderr.txt").
inline pid_t StartProcess(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& cwd, const std::string& scratch) {
  ChildStreams io;
  io.out = scratch + "/stdout.txt";
  io.err = scratch + "/stderr.txt";
  return SpawnProgram(exe, args, env, cwd, io);
}

// Waits for a child of StartProcess and collects what it wrote.
inline ProcessResult WaitProcess(pid_t pid, const std::string& scratch) {
  ProcessResult r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = ReadAll(scratch + "/stdout.txt");
  r.err = ReadAll(scratch + "/stderr.txt");
  return r;
}

inline ProcessResult RunProcess(const std::string& exe, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, const std::string& cwd,
                                const std::string& scratch) {
  return WaitProcess(StartProcess(exe, args, env, cwd, scratch), scratch);
}

// A private program directory holding a copy of the built program.
class ProgramCopy {
 public:
  // folder: where the copy sits inside the private directory (a path may hold "-f").
  explicit ProgramCopy(std::string folder = "bin") : m_folder(std::move(folder)) {
    std::filesystem::create_directories(m_dir.File(m_folder));
    std::filesystem::copy_file(DROVER_BIN_DIR "/drover", Exe(), std::filesystem::copy_options::overwrite_existing);
  }
  std::string Dir() const { return m_dir.File(m_folder); }
  std::string Exe() const { return m_dir.File(m_folder + "/drover"); }
  std::string ResultPath() const { return m_dir.File(m_folder + "/Result.txt"); }
  bool HasResult() const {
    std::string p = ResultPath();
    return FileExists(p);
  }
  std::string Result() const { return ReadAll(ResultPath()); }
  // Room for the test's own files (working directory, images, dumps).
  std::string Scratch() const { return m_dir.Path(); }

 private:
  TempDir m_dir;
  std::string m_folder;
};

// True when text matches pattern, where "{*}" in the pattern stands for any run of characters
// without a line break and everything else must match exactly.
inline bool MatchPieces(const std::string& text, std::size_t at, const std::vector<std::string>& pieces,
                        std::size_t k) {
  if (k == pieces.size()) return at == text.size();
  // Piece k follows a wildcard: try every place the wildcard can end without a line break.
  for (std::size_t end = at; end <= text.size(); ++end) {
    if (text.compare(end, pieces[k].size(), pieces[k]) == 0 && MatchPieces(text, end + pieces[k].size(), pieces, k + 1))
      return true;
    if (end < text.size() && (text[end] == '\r' || text[end] == '\n')) break;
  }
  return false;
}

inline bool MatchesPattern(const std::string& text, const std::string& pattern) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = pattern.find("{*}", pos);
    pieces.push_back(pattern.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) break;
    pos = at + 3;
  }
  if (text.compare(0, pieces[0].size(), pieces[0]) != 0) return false;
  if (pieces.size() == 1) return text.size() == pieces[0].size();
  return MatchPieces(text, pieces[0].size(), pieces, 1);
}

// The first 64 KiB of a written SPI flash hold the image but for the tag bytes (0xEFFE and
// 0xEFFF), which the update sets on its own.
inline bool HoldsImage(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& image) {
  if (flash.size() < 0x10000 || image.size() < 0x10000) return false;
  return std::equal(image.begin(), image.begin() + 0xEFFE, flash.begin()) &&
         std::equal(image.begin() + 0xF000, image.begin() + 0x10000, flash.begin() + 0xF000);
}

inline std::vector<std::uint8_t> Firmware(const std::string& name) {
  std::vector<std::uint8_t> data;
  LoadFile(std::string(DROVER_FIRMWARE_DIR) + "/" + name, data);
  return data;
}

}  // namespace drover::testing_support
