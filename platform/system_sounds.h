#pragma once

// The system-sound service: short sound files played once, in the background, and the device's
// vibration. A caller creates an identifier for a sound file, may register one completion for
// it, plays it any number of times and disposes of it when done.
//
// Playback goes to the session's sound server (PulseAudio) when one is reachable and the server
// is enabled; otherwise the sound "plays" silently for its duration (frames / sample rate), so
// completions arrive when they would have. Each play runs on a background thread of its own,
// and the completion is called there, once per play, with no lock of the service held (it may
// call back into the service, e.g. to dispose of its own identifier).
//
// Playing kSystemSoundIDVibrate vibrates: the vibration observer is told once per play, then
// the identifier's completion (if any) runs. Any thread may call any function here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using SystemSoundID = std::uint32_t;

// The built-in identifier of the vibration. It needs no creating and cannot be disposed of.
inline constexpr SystemSoundID kSystemSoundIDVibrate = 4095;

// The statuses the service returns. They are fixed: callers log them as numbers.
namespace system_sound_status {
inline constexpr int kOK = 0;
// The path names nothing.
inline constexpr int kFileNotFound = 1;
// The path names something that is not a playable sound: a directory, a file the sound
// library cannot read, or a sound without frames.
inline constexpr int kNotASound = 2;
// The identifier was never created, or has been disposed of.
inline constexpr int kUnknownID = 3;
// A required output argument was null.
inline constexpr int kBadArgument = 4;
}  // namespace system_sound_status

// Creates a new identifier for the sound file at `path` (a real file-system path) and stores it
// in `*outID`. Returns kOK only when the file opens as a sound with at least one frame;
// otherwise a non-zero status and `*outID` is left alone.
[[nodiscard]] int createSystemSoundID(const std::string& path, SystemSoundID* outID);

// Registers `completion`, called after each play of `id` ends; replaces an earlier one.
// Returns kUnknownID for an identifier that does not exist.
[[nodiscard]] int addSystemSoundCompletion(SystemSoundID id,
                                           std::function<void(SystemSoundID)> completion);

// Removes the completion of `id`, if any. A play already finished but not yet reported may
// still call it.
void removeSystemSoundCompletion(SystemSoundID id);

// Releases `id` and its completion. A play of it still running finishes, but reports to no
// one. Returns kUnknownID for an identifier that does not exist (or the vibration).
int disposeSystemSoundID(SystemSoundID id);

// Starts playing `id` and returns at once. An unknown identifier plays nothing and completes
// nothing.
void playSystemSound(SystemSoundID id);

// Installs the function told of each vibration (on the playing thread); an empty function
// removes it. Returns the previous one.
std::function<void()> setVibrationObserver(std::function<void()> observer);

// Whether plays may use the sound server (default true). Tests and headless runs switch it off
// so every play is silent and lasts exactly the sound's duration.
void setSoundServerEnabled(bool enabled);

// Probes, for tests and orderly shut-down.
// The number of plays started and not yet completed.
[[nodiscard]] std::size_t playsInProgress();
// Waits until no play is in progress or `timeout` has passed; true when none is in progress.
[[nodiscard]] bool waitUntilSoundsFinished(std::chrono::milliseconds timeout);
// The number of identifiers created and not yet disposed of.
[[nodiscard]] std::size_t liveSystemSoundIDCount();
// While `status` is not kOK, addSystemSoundCompletion registers nothing and returns it, so tests
// can reach a caller's handling of that failure. Tests only; set kOK again when done.
void TEST_setAddCompletionStatus(int status);

}  // namespace platform
