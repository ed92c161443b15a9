#include "platform/system_sounds.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <sndfile.h>

#include "platform/system_sounds_p.h"

namespace platform {

namespace {

using system_sounds_detail::SoundFile;

struct Entry {
  SoundFile sound;
  std::function<void(SystemSoundID)> completion;
};

// Everything the service knows, behind one lock. It is never destroyed: play threads are
// detached and may still be finishing while the process exits.
struct State {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<SystemSoundID, Entry> sounds;
  std::function<void(SystemSoundID)> vibrationCompletion;
  std::function<void()> vibrationObserver;
  SystemSoundID nextID = 1;
  std::size_t playing = 0;
  bool serverEnabled = true;
  int forcedAddCompletionStatus = system_sound_status::kOK;
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

// Reads the facts of a sound file; a status other than kOK when it is not a playable sound.
int probeSoundFile(const std::string& path, SoundFile* sound) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (path.empty() || !std::filesystem::exists(status)) {
    return system_sound_status::kFileNotFound;
  }
  // Only regular files: a directory has no frames, and opening a pipe or device could block.
  if (!std::filesystem::is_regular_file(status)) {
    return system_sound_status::kNotASound;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    return system_sound_status::kNotASound;
  }
  sf_close(file);
  if (info.frames <= 0 || info.samplerate <= 0 || info.channels <= 0) {
    return system_sound_status::kNotASound;
  }
  sound->path = path;
  sound->frames = info.frames;
  sound->sampleRate = info.samplerate;
  sound->channels = info.channels;
  return system_sound_status::kOK;
}

// The body of one play thread: the sound (or the vibration), then the completion, then the
// count of plays in progress goes down.
void runPlay(SystemSoundID id, const SoundFile& sound, bool useServer) {
  State& s = state();
  if (id == kSystemSoundIDVibrate) {
    std::function<void()> observer;
    {
      std::lock_guard lock(s.mutex);
      observer = s.vibrationObserver;
    }
    if (observer) {
      observer();
    }
  } else if (!useServer || !system_sounds_detail::playThroughSoundServer(sound)) {
    system_sounds_detail::playSilently(sound);
  }

  std::function<void(SystemSoundID)> completion;
  {
    std::lock_guard lock(s.mutex);
    if (id == kSystemSoundIDVibrate) {
      completion = s.vibrationCompletion;
    } else if (auto found = s.sounds.find(id); found != s.sounds.end()) {
      completion = found->second.completion;
    }
  }
  // Called on a copy with no lock held, so the completion may dispose of its own identifier.
  if (completion) {
    completion(id);
  }

  std::lock_guard lock(s.mutex);
  --s.playing;
  s.idle.notify_all();
}

}  // namespace

int createSystemSoundID(const std::string& path, SystemSoundID* outID) {
  if (outID == nullptr) {
    return system_sound_status::kBadArgument;
  }
  SoundFile sound;
  if (const int status = probeSoundFile(path, &sound); status != system_sound_status::kOK) {
    return status;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Identifiers are handed out in turn, skipping 0, the vibration and any still in use.
  while (s.nextID == 0 || s.nextID == kSystemSoundIDVibrate || s.sounds.contains(s.nextID)) {
    ++s.nextID;
  }
  const SystemSoundID id = s.nextID++;
  s.sounds.emplace(id, Entry{std::move(sound), {}});
  *outID = id;
  return system_sound_status::kOK;
}

int addSystemSoundCompletion(SystemSoundID id, std::function<void(SystemSoundID)> completion) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.forcedAddCompletionStatus != system_sound_status::kOK) {
    return s.forcedAddCompletionStatus;
  }
  if (id == kSystemSoundIDVibrate) {
    s.vibrationCompletion = std::move(completion);
    return system_sound_status::kOK;
  }
  auto found = s.sounds.find(id);
  if (found == s.sounds.end()) {
    return system_sound_status::kUnknownID;
  }
  found->second.completion = std::move(completion);
  return system_sound_status::kOK;
}

void removeSystemSoundCompletion(SystemSoundID id) {
  std::function<void(SystemSoundID)> removed;  // destroyed after the lock is released
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (id == kSystemSoundIDVibrate) {
    removed = std::exchange(s.vibrationCompletion, {});
  } else if (auto found = s.sounds.find(id); found != s.sounds.end()) {
    removed = std::exchange(found->second.completion, {});
  }
}

int disposeSystemSoundID(SystemSoundID id) {
  Entry removed;  // destroyed after the lock is released
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto found = s.sounds.find(id);
  if (found == s.sounds.end()) {
    return system_sound_status::kUnknownID;
  }
  removed = std::move(found->second);
  s.sounds.erase(found);
  return system_sound_status::kOK;
}

void playSystemSound(SystemSoundID id) {
  State& s = state();
  SoundFile sound;
  bool useServer = false;
  {
    std::lock_guard lock(s.mutex);
    if (id != kSystemSoundIDVibrate) {
      auto found = s.sounds.find(id);
      if (found == s.sounds.end()) {
        return;
      }
      sound = found->second.sound;
    }
    useServer = s.serverEnabled;
    ++s.playing;
  }
  try {
    std::thread(runPlay, id, std::move(sound), useServer).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the play does not happen, like any play of an unknown sound.
    std::lock_guard lock(s.mutex);
    --s.playing;
    s.idle.notify_all();
  }
}

std::function<void()> setVibrationObserver(std::function<void()> observer) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.vibrationObserver, std::move(observer));
}

void setSoundServerEnabled(bool enabled) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.serverEnabled = enabled;
}

std::size_t playsInProgress() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.playing;
}

bool waitUntilSoundsFinished(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  return s.idle.wait_for(lock, timeout, [&s] { return s.playing == 0; });
}

std::size_t liveSystemSoundIDCount() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.sounds.size();
}

void TEST_setAddCompletionStatus(int status) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.forcedAddCompletionStatus = status;
}

}  // namespace platform
