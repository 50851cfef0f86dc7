#pragma once
// The main dialog's message queue: every post of the engine and the worker, and the dialog's
// own posts, wait here in order until the user-interface thread takes them. Nothing else
// crosses from the worker to the window, so the window needs no lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace drover {

// Window messages of the platform the dialog also handles.
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_DEVICECHANGE = 0x0219;
// The dialog's own messages (application range): what the worker and the engine hand the
// window besides the protocol's messages, queued behind them so that order is kept.
inline constexpr std::uint32_t WM_APP = 0x8000;
inline constexpr std::uint32_t UM_SET_VERDICT = WM_APP + 1;  // text: the countdown's verdict text
inline constexpr std::uint32_t UM_SET_LEFT = WM_APP + 2;     // text: the "Left" text
inline constexpr std::uint32_t UM_DISABLE_START = WM_APP + 3;

// A window message with the text some of the dialog's own messages carry.
struct UiMessage {
  std::uint32_t uMsg = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  std::string text;
};

// Contract: posts never block and are taken in the order they came, whichever thread posted.
class CUiQueue {
 public:
  // Called after every post (any thread), outside the queue's lock.
  void SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> g(m_lock);
    m_wake = std::move(wake);
  }
  void Post(UiMessage message) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_items.push_back(std::move(message));
      wake = m_wake;
    }
    m_cv.notify_all();
    if (wake) wake();
  }
  std::optional<UiMessage> TryTake() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_items.empty()) return std::nullopt;
    UiMessage m = std::move(m_items.front());
    m_items.pop_front();
    return m;
  }
  // Waits in real time up to timeoutMs for a message (a guard against a test that would hang;
  // the worker on a virtual clock answers long before).
  std::optional<UiMessage> WaitTake(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return !m_items.empty(); }))
      return std::nullopt;
    UiMessage m = std::move(m_items.front());
    m_items.pop_front();
    return m;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_items.size();
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<UiMessage> m_items;
  std::function<void()> m_wake;
};

}  // namespace drover
