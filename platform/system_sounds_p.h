#pragma once

// The back ends of the system-sound service (system_sounds.cpp chooses one per play). Each
// call blocks its calling thread, a play thread of the service, until the sound has ended.

#include <cstdint>
#include <string>

namespace platform::system_sounds_detail {

// What the service learnt of a sound file when its identifier was created.
struct SoundFile {
  std::string path;
  std::int64_t frames = 0;
  int sampleRate = 0;
  int channels = 0;
};

// Plays the file through the session's sound server. Returns false, having played nothing,
// when no server can be reached or the server refuses the sound's format.
bool playThroughSoundServer(const SoundFile& sound);

// Waits for as long as the sound lasts.
void playSilently(const SoundFile& sound);

}  // namespace platform::system_sounds_detail
