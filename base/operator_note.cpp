/*
 * Keeps one destination for operator notes, either an installed sink or standard error, under a
 * lock that covers both choosing and writing.
 */
#include "base/operator_note.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace drover {

namespace {
std::mutex g_noteLock;
std::function<void(std::string_view)> g_sink;
}  // namespace

void NoteToOperator(std::string_view text) {
  std::lock_guard<std::mutex> g(g_noteLock);
  if (g_sink) {
    g_sink(text);
    return;
  }
  // The prefix and the line break are added only on the standard-error path; a sink gets the bare
  // text.
  const std::string line = "drover: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetOperatorNoteSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> g(g_noteLock);
  g_sink = std::move(sink);
}

}  // namespace drover
