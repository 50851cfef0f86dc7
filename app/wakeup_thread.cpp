/*
 * Runs the USB capture wake-up cycle on a thread of its own. Work lists the capture endpoints and
 * picks the first one naming USB. It records that endpoint's PCM name under the lock, then opens,
 * starts, waits kWakeUpStreamMs, captures and closes a stream again and again until the stop flag
 * is set or an open or start fails. Start clears the flag and the done event before launching;
 * Stop sets the flag, waits for done and joins.
 */
#include "app/wakeup_thread.h"

#include "base/strfmt.h"
#include "base/trace.h"

namespace drover {

const CaptureEndpoint* FindUsbEndpoint(const std::vector<CaptureEndpoint>& endpoints) {
  for (const CaptureEndpoint& e : endpoints)
    if (ContainsNoCase(e.cardName, "USB") || ContainsNoCase(e.longName, "USB")) return &e;
  return nullptr;
}

CWakeUpThread::CWakeUpThread(std::shared_ptr<IAudioEndpoints> endpoints, std::shared_ptr<ICaptureStreamFactory> streams)
    : m_pEndpoints(std::move(endpoints)), m_pStreams(std::move(streams)) {}

CWakeUpThread::~CWakeUpThread() { Stop(); }

void CWakeUpThread::Start() {
  // A second Start while the thread exists does nothing; after Stop has joined, Start launches a
  // fresh run.
  if (m_thread.joinable()) return;
  m_dwStop = 0;
  // Cleared before launching, so that Stop waits for this run's done event and not an earlier one.
  m_done.Reset();
  m_thread = std::thread([this] { Work(); });
}

void CWakeUpThread::Stop() {
  if (!m_thread.joinable()) return;
  m_dwStop = 1;
  // Every cycle is bounded (the open does not block, the stream runs 50 ms), so the done
  // event comes.
  m_done.WaitReal(kInfinite);
  m_thread.join();
}

std::string CWakeUpThread::ChosenPcm() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_strPcm;
}

void CWakeUpThread::Work() {
  TraceScope scope("CWakeUpThread::OnWakeUp");
  const std::vector<CaptureEndpoint> endpoints = m_pEndpoints ? m_pEndpoints->CaptureEndpoints() : std::vector<CaptureEndpoint>{};
  const CaptureEndpoint* endpoint = FindUsbEndpoint(endpoints);
  if (endpoint && m_pStreams) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_strPcm = endpoint->pcmName;
    }
    // Every failure ends the cycling quietly: nothing is reported to the operator.
    while (m_dwStop.load() == 0) {
      std::unique_ptr<ICaptureStream> stream = m_pStreams->Open(endpoint->pcmName);
      if (!stream) break;
      if (!stream->Start()) break;
      // The wait goes through Clock(), so a virtual clock in tests only advances its time.
      Clock().Sleep(kWakeUpStreamMs);
      stream->Capture();
      stream.reset();
      ++m_uCycles;
    }
  }
  // Set on every path, including when no USB endpoint is found, so Stop's unbounded wait always
  // returns.
  m_done.Set();
}

}  // namespace drover
