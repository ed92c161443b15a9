// The silent back end: no sound server, so a play is the sound's duration spent waiting.

#include <chrono>
#include <thread>

#include "platform/system_sounds_p.h"

namespace platform::system_sounds_detail {

void playSilently(const SoundFile& sound) {
  if (sound.frames <= 0 || sound.sampleRate <= 0) {
    return;
  }
  const auto duration = std::chrono::duration<double>(static_cast<double>(sound.frames) /
                                                      static_cast<double>(sound.sampleRate));
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(duration));
}

}  // namespace platform::system_sounds_detail
