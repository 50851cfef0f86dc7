/*
 * Turns the status list into a sorted lookup table and routes every post to the sink and then the
 * observer. After each post it records the first parameter as the last status, unless the message
 * is UM_WORKER_EXIT. It then zeroes that status again when it is a clearing identifier.
 */
#include "base/status.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace drover {

namespace {

// Made from the one list, so a number, its name and its text cannot drift apart.
constexpr StatusEntry kStatusTable[] = {
#define DROVER_STATUS_ROW(name, number, text) {number, #name, text},
    DROVER_STATUS_IDS(DROVER_STATUS_ROW)
#undef DROVER_STATUS_ROW
};
// The check runs at compile time, so a row added out of order fails the build instead of making
// lookups miss.
static_assert(std::is_sorted(std::begin(kStatusTable), std::end(kStatusTable),
                             [](const StatusEntry& a, const StatusEntry& b) { return a.id < b.id; }),
              "StatusText halves the list: keep its rows in ascending order");

std::atomic<std::uint32_t> g_lastStatus{0};
std::atomic<bool> g_dialogExists{false};
std::mutex g_sinkLock;
// Both pointers are read and written only under g_sinkLock.
IPostSink* g_sink = nullptr;
IPostSink* g_observer = nullptr;

}  // namespace

std::span<const StatusEntry> StatusTable() { return kStatusTable; }

std::string_view StatusText(std::uint32_t id) {
  auto it = std::lower_bound(std::begin(kStatusTable), std::end(kStatusTable), id,
                             [](const StatusEntry& e, std::uint32_t v) { return e.id < v; });
  // lower_bound returns the first row with an id not below the one asked for, so the equality test
  // rejects gaps: 41501 lands on 41511 and gives an empty text.
  if (it != std::end(kStatusTable) && it->id == id) return it->text;
  return {};
}

bool IsClearingStatus(std::uint32_t id) {
  return std::find(std::begin(kClearingIds), std::end(kClearingIds), id) != std::end(kClearingIds);
}

void SetPostSink(IPostSink* sink) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  g_sink = sink;
}

void SetPostObserver(IPostSink* observer) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  g_observer = observer;
}

void SetMainDialogExists(bool exists) { g_dialogExists = exists; }
bool MainDialogExists() { return g_dialogExists; }

void PostToDialog(std::uint32_t message, std::uintptr_t first, std::intptr_t second) {
  {
    // Calls run under the lock. Once SetPostSink or SetPostObserver returns, no call to the old
    // receiver is still running. A receiver must not post from OnPost, because the mutex is not
    // recursive.
    std::lock_guard<std::mutex> g(g_sinkLock);
    if (g_sink) g_sink->OnPost(message, first, second);
    if (g_observer) g_observer->OnPost(message, first, second);
  }
  // UM_WORKER_EXIT's first parameter is not recorded as a status.
  if (message != UM_WORKER_EXIT) g_lastStatus = static_cast<std::uint32_t>(first);
  ApplyClearingRule();
}

std::uint32_t GetLastStatus() { return g_lastStatus; }
void SetLastStatus(std::uint32_t status) { g_lastStatus = status; }

void ApplyClearingRule() {
  std::uint32_t s = g_lastStatus;
  // The exchange zeroes only the value that was checked, so a status stored by another thread in
  // between survives. For example, 41751 becomes 0, while 41704 stays.
  if (IsClearingStatus(s)) g_lastStatus.compare_exchange_strong(s, 0);
}

}  // namespace drover
