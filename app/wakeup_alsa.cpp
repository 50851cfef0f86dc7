#include "app/wakeup_alsa.h"

#include <alsa/asoundlib.h>

#include <cstdlib>

#include "base/strfmt.h"

namespace drover {

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr unsigned kFrameBytes = kChannels * 2;  // 16-bit samples
constexpr unsigned kLatencyUs = 20000;           // the 20 ms buffer of the capture client
// 50 ms of audio: what one cycle could capture.
constexpr unsigned kBufferFrames = kRate / 20;

struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

struct CtlClose {
  void operator()(snd_ctl_t* c) const { snd_ctl_close(c); }
};

struct PcmClose {
  void operator()(snd_pcm_t* p) const {
    snd_pcm_drop(p);
    snd_pcm_close(p);
  }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmClose>;

class CAlsaCaptureStream final : public ICaptureStream {
 public:
  explicit CAlsaCaptureStream(PcmHandle pcm) : m_pcm(std::move(pcm)), m_buffer(kBufferFrames * kFrameBytes) {}
  bool Start() override {
    if (snd_pcm_prepare(m_pcm.get()) < 0) return false;
    return snd_pcm_start(m_pcm.get()) >= 0;
  }
  void Capture() override {
    // Whatever has arrived, without waiting; an overrun or an empty buffer is no failure here.
    const snd_pcm_sframes_t got = snd_pcm_readi(m_pcm.get(), m_buffer.data(), kBufferFrames);
    (void)got;
  }

 private:
  PcmHandle m_pcm;
  std::vector<std::uint8_t> m_buffer;
};

// ALSA prints its own complaints (a busy or unknown device) to standard error; the wake-up
// work ends quietly on any failure, so they are dropped.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
  static const bool once = [] {
    snd_lib_error_set_handler(SilentAlsaErrors);
    return true;
  }();
  (void)once;
}

}  // namespace

std::vector<CaptureEndpoint> CAlsaEndpoints::CaptureEndpoints() {
  SilenceAlsa();
  std::vector<CaptureEndpoint> out;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    char* rawName = nullptr;
    char* rawLong = nullptr;
    snd_card_get_name(card, &rawName);
    snd_card_get_longname(card, &rawLong);
    const MallocText name(rawName), longName(rawLong);
    snd_ctl_t* rawCtl = nullptr;
    if (snd_ctl_open(&rawCtl, StrFormat("hw:%d", card).c_str(), SND_CTL_NONBLOCK) < 0) continue;
    const std::unique_ptr<snd_ctl_t, CtlClose> ctl(rawCtl);
    int device = -1;
    while (snd_ctl_pcm_next_device(ctl.get(), &device) == 0 && device >= 0) {
      snd_pcm_info_t* info = nullptr;
      snd_pcm_info_alloca(&info);
      snd_pcm_info_set_device(info, static_cast<unsigned>(device));
      snd_pcm_info_set_subdevice(info, 0);
      snd_pcm_info_set_stream(info, SND_PCM_STREAM_CAPTURE);
      if (snd_ctl_pcm_info(ctl.get(), info) < 0) continue;  // a playback-only device
      out.push_back({name ? name.get() : "", longName ? longName.get() : "", StrFormat("plughw:%d,%d", card, device)});
    }
  }
  return out;
}

std::unique_ptr<ICaptureStream> CAlsaStreamFactory::Open(const std::string& pcmName) {
  SilenceAlsa();
  snd_pcm_t* raw = nullptr;
  // Non-blocking: a device another program holds answers busy at once.
  if (snd_pcm_open(&raw, pcmName.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return nullptr;
  PcmHandle pcm(raw);
  if (snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels, kRate, 1,
                         kLatencyUs) < 0)
    return nullptr;
  return std::make_unique<CAlsaCaptureStream>(std::move(pcm));
}

std::unique_ptr<IWakeUp> CreateAlsaWakeUp() {
  return std::make_unique<CWakeUpThread>(std::make_shared<CAlsaEndpoints>(), std::make_shared<CAlsaStreamFactory>());
}

}  // namespace drover
