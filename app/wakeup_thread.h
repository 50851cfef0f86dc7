#pragma once
// CWakeUpThread: with "RTD3" set, keeps the audio function of a USB device from falling into
// its runtime low-power state by opening a capture stream on the first USB capture device
// for about 50 ms, closing it, and doing it again until the dialog closes. What is captured
// is thrown away. The sound system is reached through two interfaces so that the cycle is
// tested without sound hardware.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_ports.h"
#include "base/clock.h"

namespace drover {

// One capture device of the sound system.
struct CaptureEndpoint {
  std::string cardName;  // short card name ("USB Audio")
  std::string longName;  // long card name (vendor, product, bus position)
  std::string pcmName;   // what the stream opens ("plughw:1,0")
};

// Contract: the capture devices present now, in the sound system's order; empty when there
// are none or the question fails.
class IAudioEndpoints {
 public:
  virtual ~IAudioEndpoints() = default;
  virtual std::vector<CaptureEndpoint> CaptureEndpoints() = 0;
};

// An open capture stream. Contract: Start runs it; Capture takes what has arrived without
// waiting; destroying it stops and closes it.
class ICaptureStream {
 public:
  virtual ~ICaptureStream() = default;
  virtual bool Start() = 0;
  virtual void Capture() = 0;
};

// Contract: opens a capture stream without blocking; nullptr when the device is busy, gone or
// refuses the format.
class ICaptureStreamFactory {
 public:
  virtual ~ICaptureStreamFactory() = default;
  virtual std::unique_ptr<ICaptureStream> Open(const std::string& pcmName) = 0;
};

// The first endpoint whose card name or long name contains "USB", ignoring case; nullptr
// for none.
const CaptureEndpoint* FindUsbEndpoint(const std::vector<CaptureEndpoint>& endpoints);

inline constexpr std::uint32_t kWakeUpStreamMs = 50;

class CWakeUpThread final : public IWakeUp {
 public:
  CWakeUpThread(std::shared_ptr<IAudioEndpoints> endpoints, std::shared_ptr<ICaptureStreamFactory> streams);
  // Stops the cycle and ends the thread.
  ~CWakeUpThread() override;
  CWakeUpThread(const CWakeUpThread&) = delete;
  CWakeUpThread& operator=(const CWakeUpThread&) = delete;

  // Starts the thread once; the wake-up work begins at once.
  void Start() override;
  // Sets the stop flag, waits for the done event and ends the thread.
  void Stop() override;

  // Cycles run so far (a stream opened, run and closed).
  std::uint64_t Cycles() const { return m_uCycles.load(); }
  bool Done() const { return m_done.IsSet(); }
  // The endpoint the work chose (empty before the search or without one).
  std::string ChosenPcm() const;

 private:
  void Work();

  std::shared_ptr<IAudioEndpoints> m_pEndpoints;
  std::shared_ptr<ICaptureStreamFactory> m_pStreams;
  std::thread m_thread;
  std::atomic<std::uint32_t> m_dwStop{0};
  CEvent m_done{true, false};
  std::atomic<std::uint64_t> m_uCycles{0};
  mutable std::mutex m_lock;
  std::string m_strPcm;
};

}  // namespace drover
