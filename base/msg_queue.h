#pragma once
// A thread-safe FIFO: posts never block; Take waits until a message is there.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace drover {

// Contract: posts never block and are taken in the order they came, whichever thread posted.
template <typename T>
class CMessageQueue {
 public:
  // Called after every post (on the posting thread), outside the queue's lock: a consumer
  // that sleeps in an event loop of its own is woken this way.
  void SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> g(m_lock);
    m_wake = std::move(wake);
  }
  void Post(T message) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_items.push_back(std::move(message));
      wake = m_wake;
    }
    m_cv.notify_all();
    if (wake) wake();
  }
  // Blocks until a message is queued and removes the oldest one.
  T Take() {
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait(g, [this] { return !m_items.empty(); });
    T m = std::move(m_items.front());
    m_items.pop_front();
    return m;
  }
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_items.empty()) return std::nullopt;
    T m = std::move(m_items.front());
    m_items.pop_front();
    return m;
  }
  // Waits in real time up to timeoutMs for a message (a guard against a consumer that would
  // hang; producers on a virtual clock answer long before).
  std::optional<T> WaitTake(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return !m_items.empty(); }))
      return std::nullopt;
    T m = std::move(m_items.front());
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
  std::deque<T> m_items;
  std::function<void()> m_wake;
};

// A window or thread message: number and two parameters, as the dialog protocol carries them.
struct Message {
  std::uint32_t uMsg = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

}  // namespace drover
