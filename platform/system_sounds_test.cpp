/*
 * Exercises the system-sound service through its public functions, with real sound files written
 * on the spot and real play threads. The fixture turns the sound server off, so a play is a sleep
 * of known length, and checks after each test that every identifier was disposed of. Completions
 * arrive on play threads, so the tests gather results in atomics or a locked counter and read them
 * after waitUntilSoundsFinished. That wait belongs in the test body: TearDown runs when the body's
 * locals, which the callbacks refer to, are already gone.
 */
#include "platform/system_sounds.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include "testing/env_guard.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper bound for a stuck play, not a delay: the wait ends as soon as no play is in progress,
// and the longest sound here lasts 60 ms.
constexpr auto kWatchdog = 5s;

// Every test plays silently, in a temporary folder of its own, and leaves no play running.
class SystemSounds : public ::testing::Test {
 protected:
  void SetUp() override {
    setSoundServerEnabled(false);
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real folder name.
    std::string pattern = (fs::temp_directory_path() / "quillsort-sounds-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_folder = pattern;
    // The service's state is shared by the whole process, so TearDown compares with this starting
    // count rather than with zero.
    m_liveBefore = liveSystemSoundIDCount();
  }
  // Waits first, because a completion may still dispose of an identifier and a play may still need
  // its file; only then are the identifiers counted and the folder removed. Last, the server
  // switch goes back to the service's default.
  void TearDown() override {
    EXPECT_TRUE(waitUntilSoundsFinished(kWatchdog));
    EXPECT_EQ(liveSystemSoundIDCount(), m_liveBefore) << "an identifier was not disposed of";
    fs::remove_all(m_folder);
    setSoundServerEnabled(true);
  }

  // A mono 16-bit WAV file of `frames` frames of a quiet tone at 8000 Hz.
  std::string writeWav(const std::string& name, sf_count_t frames) {
    const std::string path = (m_folder / name).string();
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Eight samples up and eight down repeat every 16 frames, which at 8000 Hz is a 500 Hz
      // square wave.
      samples[i] = static_cast<short>((i % 16 < 8) ? 1000 : -1000);
    }
    EXPECT_EQ(sf_writef_short(file, samples.data(), frames), frames);
    sf_close(file);
    return path;
  }

  // Creates an identifier that the test must dispose of itself, or TearDown reports it. On failure
  // the test goes on with 0, which the service never hands out.
  SystemSoundID create(const std::string& path) {
    SystemSoundID id = 0;
    EXPECT_EQ(createSystemSoundID(path, &id), system_sound_status::kOK) << path;
    return id;
  }

  fs::path m_folder;
  std::size_t m_liveBefore = 0;
};

// Counts completions per identifier, from whatever thread they arrive on.
class CompletionCounter {
 public:
  // The returned function holds a bare pointer to this counter, so the counter must outlive every
  // play that may call it.
  std::function<void(SystemSoundID)> callback() {
    return [this](SystemSoundID id) {
      std::lock_guard lock(m_mutex);
      ++m_counts[id];
    };
  }
  int count(SystemSoundID id) {
    std::lock_guard lock(m_mutex);
    // Looks before indexing, since operator[] would insert a zero entry for an identifier that
    // never completed.
    return m_counts.contains(id) ? m_counts[id] : 0;
  }
  int total() {
    std::lock_guard lock(m_mutex);
    int sum = 0;
    for (const auto& [id, n] : m_counts) sum += n;
    return sum;
  }

 private:
  std::mutex m_mutex;
  std::map<SystemSoundID, int> m_counts;
};

// The file names mislead on purpose: a text file called .wav and a directory called .caf must be
// refused for what they are. The one-frame and empty files sit on either side of the "at least one
// frame" limit.
TEST_F(SystemSounds, CreateGivesOKOnlyForAPlayableSound) {
  const std::string text = (m_folder / "notes.wav").string();
  std::ofstream(text) << "RIFF but not really a sound file\n";
  fs::create_directory(m_folder / "folder.caf");
  struct Case {
    const char* name;
    std::string path;
    int status;
  } cases[] = {
      {"sound", writeWav("tone.wav", 40), system_sound_status::kOK},
      {"one frame", writeWav("short.wav", 1), system_sound_status::kOK},
      {"no frames", writeWav("empty.wav", 0), system_sound_status::kNotASound},
      {"text file", text, system_sound_status::kNotASound},
      {"directory", (m_folder / "folder.caf").string(), system_sound_status::kNotASound},
      {"missing", (m_folder / "missing.caf").string(), system_sound_status::kFileNotFound},
      {"empty path", "", system_sound_status::kFileNotFound},
  };
  for (const auto& c : cases) {
    // A marker value no small, freshly counted identifier equals, so a failed create that wrote to
    // its output would show.
    constexpr SystemSoundID kUntouched = 77777;
    SystemSoundID id = kUntouched;
    EXPECT_EQ(createSystemSoundID(c.path, &id), c.status) << c.name;
    if (c.status == system_sound_status::kOK) {
      EXPECT_NE(id, kUntouched) << c.name;
      EXPECT_NE(id, kSystemSoundIDVibrate) << c.name;
      EXPECT_EQ(disposeSystemSoundID(id), system_sound_status::kOK) << c.name;
    } else {
      EXPECT_EQ(id, kUntouched) << c.name;
    }
  }
  // The path is that of a good sound, so the null output is the only possible reason for the
  // refusal.
  EXPECT_EQ(createSystemSoundID(cases[0].path, nullptr), system_sound_status::kBadArgument);
}

// Two identifiers for one file are separate entries: disposing of the first must leave the second
// valid, as the last check shows.
TEST_F(SystemSounds, IdentifiersAreDistinct) {
  const std::string path = writeWav("tone.wav", 40);
  const SystemSoundID first = create(path);
  const SystemSoundID second = create(path);
  EXPECT_NE(first, second);
  EXPECT_EQ(disposeSystemSoundID(first), system_sound_status::kOK);
  EXPECT_EQ(disposeSystemSoundID(second), system_sound_status::kOK);
}

// Uses an identifier that was valid a moment ago, so each call meets one that is certainly no
// longer live.
TEST_F(SystemSounds, UnknownIdentifiersAreRefused) {
  const SystemSoundID id = create(writeWav("tone.wav", 40));
  EXPECT_EQ(disposeSystemSoundID(id), system_sound_status::kOK);

  CompletionCounter counter;
  EXPECT_EQ(disposeSystemSoundID(id), system_sound_status::kUnknownID) << "disposed twice";
  EXPECT_EQ(addSystemSoundCompletion(id, counter.callback()), system_sound_status::kUnknownID);
  EXPECT_EQ(disposeSystemSoundID(kSystemSoundIDVibrate), system_sound_status::kUnknownID);
  removeSystemSoundCompletion(id);
  playSystemSound(id);
  // Can be checked without waiting: an unknown identifier returns before the count of plays is
  // raised or a thread started.
  EXPECT_EQ(playsInProgress(), 0u);
  ASSERT_TRUE(waitUntilSoundsFinished(kWatchdog));
  EXPECT_EQ(counter.total(), 0);
}

TEST_F(SystemSounds, EveryPlayCompletesExactlyOnce) {
  CompletionCounter counter;
  std::vector<SystemSoundID> ids;
  for (int i = 0; i < 6; ++i) {
    // Lengths of 8 to 48 frames last 1 to 6 ms, so the plays overlap and end at different times.
    ids.push_back(create(writeWav("tone" + std::to_string(i) + ".wav", 8 * (i + 1))));
    ASSERT_EQ(addSystemSoundCompletion(ids.back(), counter.callback()), system_sound_status::kOK);
  }
  for (SystemSoundID id : ids) {
    playSystemSound(id);
  }
  playSystemSound(ids[0]);  // the same identifier a second time, overlapping the first

  // A play leaves the count only after its completion has returned, so once this succeeds all
  // seven completions have run.
  ASSERT_TRUE(waitUntilSoundsFinished(kWatchdog));
  EXPECT_EQ(counter.count(ids[0]), 2);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(counter.count(ids[i]), 1) << "sound " << i;
  }
  for (SystemSoundID id : ids) {
    EXPECT_EQ(disposeSystemSoundID(id), system_sound_status::kOK);
  }
}

// Given a 60 ms sound, expect playSystemSound to return before the completion, and the
// completion to come no sooner than the sound's duration.
TEST_F(SystemSounds, SilentPlayLastsTheSoundsDurationInTheBackground) {
  // 480 frames at 8000 Hz last 60 ms.
  const SystemSoundID id = create(writeWav("tone.wav", 480));
  std::atomic<int> completions{0};
  std::atomic<std::chrono::steady_clock::duration> elapsed{};
  // Taken before the play starts, so the measured time includes the whole sleep.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(addSystemSoundCompletion(id,
                                     [&](SystemSoundID) {
                                       elapsed = std::chrono::steady_clock::now() - start;
                                       ++completions;
                                     }),
            system_sound_status::kOK);
  playSystemSound(id);
  EXPECT_EQ(completions.load(), 0) << "playSystemSound waited for the sound";
  ASSERT_TRUE(waitUntilSoundsFinished(kWatchdog));
  EXPECT_EQ(completions.load(), 1);
  // Only a lower bound is checked, as a busy machine may wake the play thread late.
  EXPECT_GE(elapsed.load(), 60ms);
  EXPECT_EQ(disposeSystemSoundID(id), system_sound_status::kOK);
}

// The pattern of a fire-and-forget caller: the completion removes itself and disposes of its
// own identifier. Run under ASan, this shows nothing is left behind.
TEST_F(SystemSounds, CompletionMayDisposeOfItsOwnIdentifier) {
  const std::string path = writeWav("tone.wav", 16);
  std::atomic<int> completions{0};
  for (int i = 0; i < 8; ++i) {
    const SystemSoundID id = create(path);
    ASSERT_EQ(addSystemSoundCompletion(id,
                                       [&completions](SystemSoundID done) {
                                         removeSystemSoundCompletion(done);
                                         EXPECT_EQ(disposeSystemSoundID(done),
                                                   system_sound_status::kOK);
                                         ++completions;
                                       }),
              system_sound_status::kOK);
    playSystemSound(id);
  }
  ASSERT_TRUE(waitUntilSoundsFinished(kWatchdog));
  EXPECT_EQ(completions.load(), 8);
}

// Covers both ways to silence a play: removing the completion beforehand, and disposing of the
// identifier during the play. The completion is looked up when the sound ends, so in either case
// none is found.
TEST_F(SystemSounds, RemovedOrDisposedIdentifiersReportToNoOne) {
  const std::string path = writeWav("tone.wav", 80);
  CompletionCounter counter;
  const SystemSoundID removed = create(path);
  const SystemSoundID disposed = create(path);
  ASSERT_EQ(addSystemSoundCompletion(removed, counter.callback()), system_sound_status::kOK);
  ASSERT_EQ(addSystemSoundCompletion(disposed, counter.callback()), system_sound_status::kOK);
  removeSystemSoundCompletion(removed);
  playSystemSound(removed);
  playSystemSound(disposed);
  // The play thread has its own copy of the sound's facts, so it can finish its 10 ms without the
  // entry.
  EXPECT_EQ(disposeSystemSoundID(disposed), system_sound_status::kOK);  // while it plays
  ASSERT_TRUE(waitUntilSoundsFinished(kWatchdog));
  EXPECT_EQ(counter.total(), 0);
  EXPECT_EQ(disposeSystemSoundID(removed), system_sound_status::kOK);
}

TEST_F(SystemSounds, VibrationIsObservedOncePerPlay) {
  std::atomic<int> vibrations{0};
  CompletionCounter counter;
  // Keeps the earlier observer so that it can be put back below.
  auto previous = setVibrationObserver([&vibrations] { ++vibrations; });
  ASSERT_EQ(addSystemSoundCompletion(kSystemSoundIDVibrate, counter.callback()),
            system_sound_status::kOK);
  playSystemSound(kSystemSoundIDVibrate);
  playSystemSound(kSystemSoundIDVibrate);
  ASSERT_TRUE(waitUntilSoundsFinished(kWatchdog));
  EXPECT_EQ(vibrations.load(), 2);
  EXPECT_EQ(counter.count(kSystemSoundIDVibrate), 2);

  // The vibration cannot be disposed of, so its completion and observer would stay in the service
  // after this test, referring to dead locals. The play that follows shows both are detached: the
  // counts stay at 2.
  removeSystemSoundCompletion(kSystemSoundIDVibrate);
  setVibrationObserver(std::move(previous));
  playSystemSound(kSystemSoundIDVibrate);
  ASSERT_TRUE(waitUntilSoundsFinished(kWatchdog));
  EXPECT_EQ(vibrations.load(), 2);
  EXPECT_EQ(counter.count(kSystemSoundIDVibrate), 2);
}

TEST_F(SystemSounds, UnreachableSoundServerFallsBackToSilentPlay) {
  // Names a socket that does not exist in the test's own folder, so connecting fails whether or
  // not the machine runs a sound server.
  const testing_support::EnvVarGuard server("PULSE_SERVER",
                                            "unix:" + (m_folder / "no-server").string());
  // Undoes the fixture's setting; otherwise the play would go straight to the silent back end
  // without trying the server.
  setSoundServerEnabled(true);
  const SystemSoundID id = create(writeWav("tone.wav", 80));
  CompletionCounter counter;
  ASSERT_EQ(addSystemSoundCompletion(id, counter.callback()), system_sound_status::kOK);
  playSystemSound(id);
  ASSERT_TRUE(waitUntilSoundsFinished(kWatchdog));
  EXPECT_EQ(counter.count(id), 1);
  EXPECT_EQ(disposeSystemSoundID(id), system_sound_status::kOK);
}

// The check is inside create(), which fails unless the file opens as a sound with frames. Nothing
// is played.
TEST_F(SystemSounds, ShippedNewMailSoundIsPlayable) {
  const std::string path = QUILLSORT_SOURCE_DIR "/platform/sounds/new-mail.caf";
  const SystemSoundID id = create(path);
  EXPECT_EQ(disposeSystemSoundID(id), system_sound_status::kOK);
}

}  // namespace
}  // namespace platform
