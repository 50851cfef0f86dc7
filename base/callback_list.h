#pragma once
// A list of callbacks with the removal rule every event source of the program keeps: once
// Remove returns, the removed callback never runs again. Remove waits for a call of that
// callback still running on another thread, and returns at once for a call running on its own
// thread (a callback may remove itself, or the object that owns it, from inside the call).
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace drover {

template <class... Args>
class CCallbackList {
 public:
  using Callback = std::function<void(Args...)>;

  CCallbackList() = default;
  CCallbackList(const CCallbackList&) = delete;
  CCallbackList& operator=(const CCallbackList&) = delete;

  // Answers the handle for Remove (never 0).
  int Add(Callback callback) {
    auto entry = std::make_shared<Entry>();
    entry->callback = std::move(callback);
    std::lock_guard<std::mutex> g(m_lock);
    const int handle = m_next++;
    m_entries[handle] = std::move(entry);
    return handle;
  }

  void Remove(int handle) {
    std::unique_lock<std::mutex> g(m_lock);
    auto it = m_entries.find(handle);
    if (it == m_entries.end()) return;
    std::shared_ptr<Entry> entry = std::move(it->second);
    m_entries.erase(it);
    entry->removed = true;
    const auto self = std::this_thread::get_id();
    m_done.wait(g, [&] {
      return std::all_of(entry->running.begin(), entry->running.end(), [&](std::thread::id t) { return t == self; });
    });
  }

  bool Empty() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_entries.empty();
  }

  // Calls every callback in the list when the call reaches it; one removed meanwhile is
  // skipped. No lock of the list is held while a callback runs.
  void Call(Args... args) {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard<std::mutex> g(m_lock);
      for (auto& [handle, entry] : m_entries) entries.push_back(entry);
    }
    const auto self = std::this_thread::get_id();
    for (auto& entry : entries) {
      {
        std::lock_guard<std::mutex> g(m_lock);
        if (entry->removed) continue;
        entry->running.push_back(self);
      }
      // The call is over for Remove also when the callback leaves by an exception.
      struct Leave {
        CCallbackList& list;
        Entry& entry;
        std::thread::id self;
        ~Leave() {
          std::lock_guard<std::mutex> g(list.m_lock);
          entry.running.erase(std::find(entry.running.begin(), entry.running.end(), self));
          list.m_done.notify_all();
        }
      } leave{*this, *entry, self};
      entry->callback(args...);
    }
  }

 private:
  struct Entry {
    Callback callback;
    bool removed = false;
    std::vector<std::thread::id> running;  // threads inside the callback now
  };
  mutable std::mutex m_lock;
  std::condition_variable m_done;
  std::map<int, std::shared_ptr<Entry>> m_entries;
  int m_next = 1;
};

}  // namespace drover
