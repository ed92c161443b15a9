// Writes new-mail.caf, the default new-mail sound: a short two-note chime, 16-bit mono CAF.
// Rebuild it with:  g++ -std=c++20 generate_new_mail.cpp -lsndfile && ./a.out new-mail.caf

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include <sndfile.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.caf\n", argv[0]);
    return 2;
  }
  constexpr int kRate = 22050;
  constexpr double kNoteSeconds = 0.16;
  constexpr double kNotes[] = {1318.5, 1760.0};  // E6, then A6
  std::vector<short> samples;
  for (double frequency : kNotes) {
    // At 22050 Hz, 0.16 s is 3528 frames a note, so 7056 for the whole chime.
    const int frames = static_cast<int>(kNoteSeconds * kRate);
    for (int i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // Ramps up from zero over the first 5 ms, about 110 frames, so neither note starts with a
      // click: t restarts at zero for each.
      const double attack = std::fmin(1.0, t / 0.005);
      // By the end of a note this has fallen to exp(-2.88), about 0.056.
      const double decay = std::exp(-t * 18.0);
      const double value = 0.4 * attack * decay * std::sin(2 * std::numbers::pi * frequency * t);
      // The factor 0.4 keeps the peak under 13107, well within the range of a short.
      samples.push_back(static_cast<short>(value * 32767));
    }
  }
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
  if (file == nullptr) {
    // There is no handle after a failed open, so null asks for the library's last open error.
    std::fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  const auto written =
      sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return written == static_cast<sf_count_t>(samples.size()) ? 0 : 1;
}
