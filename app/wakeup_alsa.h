#pragma once
// The wake-up thread's sound system on Linux: ALSA's cards and capture devices, and a capture
// stream opened without blocking. Built into the dialog program only, so that command-line
// runs need no sound library.
#include <memory>
#include <string>
#include <vector>

#include "app/wakeup_thread.h"

namespace drover {

// Contract: every card with a capture device, one entry per capture device ("plughw:C,D").
class CAlsaEndpoints final : public IAudioEndpoints {
 public:
  std::vector<CaptureEndpoint> CaptureEndpoints() override;
};

// Contract: a non-blocking capture open of any ALSA PCM name in 16-bit stereo at 48 kHz
// (converted by ALSA where the device has another format); nullptr when busy or refused.
class CAlsaStreamFactory final : public ICaptureStreamFactory {
 public:
  std::unique_ptr<ICaptureStream> Open(const std::string& pcmName) override;
};

// The wake-up thread over ALSA.
std::unique_ptr<IWakeUp> CreateAlsaWakeUp();

}  // namespace drover
