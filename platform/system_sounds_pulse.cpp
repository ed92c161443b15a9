// The sound-server back end: decodes the file with libsndfile and streams it to PulseAudio
// through one short-lived simple connection per play, then waits until the server has played
// it all.

#include <memory>
#include <vector>

#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/simple.h>
#include <sndfile.h>

#include "platform/system_sounds_p.h"

namespace platform::system_sounds_detail {

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
struct SimpleCloser {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};

constexpr sf_count_t kChunkFrames = 4096;

}  // namespace

bool playThroughSoundServer(const SoundFile& sound) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(sound.path.c_str(), SFM_READ, &info));
  if (!file || info.frames <= 0 || info.channels <= 0) {
    return false;
  }
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(info.samplerate);
  spec.channels = static_cast<std::uint8_t>(info.channels);
  if (info.channels > static_cast<int>(PA_CHANNELS_MAX) || info.samplerate <= 0 ||
      !pa_sample_spec_valid(&spec)) {
    return false;
  }
  int error = 0;
  std::unique_ptr<pa_simple, SimpleCloser> stream(
      pa_simple_new(nullptr, "Quillsort", PA_STREAM_PLAYBACK, nullptr, "system sound", &spec,
                    nullptr, nullptr, &error));
  if (!stream) {
    return false;
  }
  std::vector<float> buffer(static_cast<std::size_t>(kChunkFrames * info.channels));
  for (;;) {
    const sf_count_t read = sf_readf_float(file.get(), buffer.data(), kChunkFrames);
    if (read <= 0) {
      break;
    }
    const auto bytes = static_cast<std::size_t>(read * info.channels) * sizeof(float);
    if (pa_simple_write(stream.get(), buffer.data(), bytes, &error) < 0) {
      // The server went away mid-sound; what was sent has been heard.
      return true;
    }
  }
  pa_simple_drain(stream.get(), &error);
  return true;
}

}  // namespace platform::system_sounds_detail
