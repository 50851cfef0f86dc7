#include "base/progress.h"

#include <mutex>

#include "base/status.h"

namespace drover {

namespace {
// Held while the listener runs, so that a listener taken away is never called afterwards.
std::mutex g_listenerLock;
IProgressListener* g_listener = nullptr;
}  // namespace

void SetProgressListener(IProgressListener* listener) {
  std::lock_guard<std::mutex> g(g_listenerLock);
  g_listener = listener;
}

void ProgressSpan::Begin() const {
  if (m_step != 0) PostToDialog(UM_STEP, m_step, 0);
}

void ProgressSpan::Advance(std::uint64_t done, std::uint64_t total) const {
  if (m_posts) PostToDialog(UM_PROGRESS, PercentAt(done, total), 0);
  std::lock_guard<std::mutex> g(g_listenerLock);
  if (g_listener) g_listener->OnPhaseBytes(m_step, done, total);
}

void ProgressSpan::End() const {
  if (m_posts) PostToDialog(UM_PROGRESS, m_from + m_width, 0);
}

void PostJobDone(std::uint32_t resultId) {
  PostToDialog(UM_PROGRESS, 100, 0);
  PostToDialog(UM_RESULT, resultId, 0);
}

}  // namespace drover
