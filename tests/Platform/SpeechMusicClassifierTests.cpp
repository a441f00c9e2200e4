/*
 * Runs generated signals through a classifier and checks the confidences and the layout of the
 * windows that come back. The generators build mono float samples at the classifier's own rate,
 * classify appends them in one piece to a fresh classifier and calls finish, and countWindows
 * reduces the result to the number of windows passing a condition. Random sources have fixed
 * seeds, so each run sees the same noise and chords. Expected window counts follow from the
 * length: n whole seconds give 2n - 1 windows.
 */
#include "Platform/SpeechMusicClassifier.h"

#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "tests/Qwen3TTS/AudioFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr int rate = SpeechMusicClassifier::sampleRate;
using Samples = std::vector<float>;

// Each call makes its own classifier, so no audio carries over from one signal to the next.
std::vector<SoundWindowClassification> classify(std::span<const float> samples) {
  SpeechMusicClassifier classifier;
  classifier.append(samples);
  return classifier.finish();
}

// The decoder resamples the synthesised file to the classifier's rate, and the samples are read in
// full before the folder goes out of scope.
Samples spoken(const std::string &text, const std::string &voice) {
  fixtures::TemporaryFolder folder;
  const auto file = fixtures::speech(folder / "speech.wav", text, voice);
  qwen3tts::AudioFileDecoder::Options options;
  options.sampleRate = rate;
  return qwen3tts::AudioFileDecoder(file, options).readAll();
}

// Triads of harmonic tones, a new chord every second, with a kick drum every half second and a
// hi-hat every quarter.
Samples chordsWithBeat(double seconds) {
  constexpr double progression[4][3] = {{261.63, 329.63, 392.0},
                                        {220.0, 261.63, 329.63},
                                        {174.61, 220.0, 261.63},
                                        {196.0, 246.94, 293.66}};
  std::mt19937 random(3);
  std::uniform_real_distribution<double> hiss(-1, 1);
  Samples samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The whole second picks the chord, and the progression repeats after four: t = 5.2 gives 5 %
    // 4 = 1, the second row.
    const auto &chord = progression[static_cast<int>(t) % 4];
    double value = 0;
    for (double note : chord) {
      for (int harmonic = 1; harmonic <= 5; ++harmonic) {
        // Higher harmonics weaken as 1 / harmonic. The three notes reach at most 3 * 0.04 * 2.283
        // = 0.27, so even with the kick's 0.5 and the hiss's 0.08 the sum stays below 1.
        value += 0.04 / harmonic * std::sin(2 * std::numbers::pi * note * harmonic * t);
      }
    }
    const double sinceKick = std::fmod(t, 0.5);
    // The kick falls to about 5 % within 0.1 s (e^-3), so each beat is a separate burst and not a
    // steady 60 Hz tone.
    value += 0.5 * std::exp(-30 * sinceKick) * std::sin(2 * std::numbers::pi * 60 * sinceKick);
    value += 0.08 * std::exp(-80 * std::fmod(t, 0.25)) * hiss(random);
    samples[i] = static_cast<float>(value);
  }
  return samples;
}

// Four plucked notes at once, a new chord every 0.15 s, each note fading within 0.04 s: sound
// that stops and starts at the syllable rate and changes at every chord, as speech does, but
// sounds several pitches at once.
Samples pluckedChords(double seconds) {
  constexpr double scale[] = {196.0, 220.0, 246.94, 261.63, 293.66, 329.63, 349.23, 392.0, 440.0};
  constexpr double chordLength = 0.15;
  constexpr double fade = 0.04;
  // Four different notes of the scale for every chord.
  std::mt19937 random(2);
  std::vector<std::vector<double>> chords;
  // There must be a chord for every sample, since the loop below indexes by t / chordLength: 12 s
  // takes 80 chords, and the last sample falls in chord 79.
  while (static_cast<double>(chords.size()) * chordLength < seconds) {
    std::vector<double> chord;
    while (chord.size() < 4) {
      const double note = scale[random() % std::size(scale)];
      // A note already in the chord is drawn again, because a repeat would leave fewer than four
      // pitches.
      if (std::find(chord.begin(), chord.end(), note) == chord.end()) {
        chord.push_back(note);
      }
    }
    chords.push_back(std::move(chord));
  }
  Samples samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const auto chord = static_cast<std::size_t>(t / chordLength);
    const double sincePluck = t - static_cast<double>(chord) * chordLength;
    double value = 0;
    for (const double note : chords[chord]) {
      for (int harmonic = 1; harmonic <= 5; ++harmonic) {
        // The phase counts from the pluck, so every chord starts at zero however its notes would
        // otherwise line up.
        value += 0.1 / harmonic * std::sin(2 * std::numbers::pi * note * harmonic * sincePluck);
      }
    }
    // By the next pluck the envelope is down to e^-3.75, about 0.02, which leaves a near gap
    // between chords.
    samples[i] = static_cast<float>(std::exp(-sincePluck / fade) * value);
  }
  return samples;
}

Samples whiteNoise(double seconds, float amplitude) {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> value(-amplitude, amplitude);
  Samples samples(static_cast<std::size_t>(seconds * rate));
  for (float &sample : samples) {
    sample = value(random);
  }
  return samples;
}

std::size_t countWindows(const std::vector<SoundWindowClassification> &windows,
                         const std::function<bool(const SoundWindowClassification &)> &test) {
  return static_cast<std::size_t>(std::count_if(windows.begin(), windows.end(), test));
}

// Both conditions must hold: a window at 0.3 for speech and 0.3 for music does not count, nor does
// one at 0.1 for speech and 0 for music.
bool speechAboveMusic(const SoundWindowClassification &window) {
  return window.speechConfidence >= 0.12 && window.speechConfidence > window.musicConfidence;
}

TEST(SpeechMusicClassifierTest, SpeechScoresAsSpeechInNearlyEveryWindow) {
  for (const auto &[text, voice] :
       {std::pair{fixtures::englishText, "en-us"}, std::pair{fixtures::frenchText, "fr"}}) {
    SCOPED_TRACE(voice);
    const auto windows = classify(spoken(text, voice));
    ASSERT_GE(windows.size(), 10u);
    // The division rounds down, so 25 windows need 22 that score as speech.
    EXPECT_GE(countWindows(windows, speechAboveMusic), windows.size() * 9 / 10);
  }
}

TEST(SpeechMusicClassifierTest, ChordsWithABeatScoreAsMusicInEveryWindow) {
  const auto windows = classify(chordsWithBeat(8));
  ASSERT_EQ(windows.size(), 15u);
  EXPECT_EQ(countWindows(windows,
                         [](const auto &window) {
                           return window.musicConfidence > 0.5 &&
                                  window.musicConfidence > window.speechConfidence;
                         }),
            windows.size());
}

TEST(SpeechMusicClassifierTest, PluckedChordsAreNotSpeechInAnyWindow) {
  const auto windows = classify(pluckedChords(12));
  ASSERT_EQ(windows.size(), 23u);
  EXPECT_EQ(countWindows(windows, speechAboveMusic), 0u);
}

TEST(SpeechMusicClassifierTest, SilenceAndNoiseAreNotSpeech) {
  const struct {
    const char *name;
    Samples samples;
  } cases[] = {
      {"silence", Samples(5 * rate, 0.0f)},
      {"quiet noise", whiteNoise(5, 0.0002f)},
      {"loud noise", whiteNoise(5, 0.5f)},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    const auto windows = classify(row.samples);
    ASSERT_EQ(windows.size(), 9u);
    EXPECT_EQ(countWindows(windows, [](const auto &w) { return w.speechConfidence >= 0.12; }), 0u);
  }
}

TEST(SpeechMusicClassifierTest, WindowsLastOneSecondAndStartEveryHalfSecond) {
  // A later window appears only when its full second is there: 23999 samples lack one for the
  // window from 0.5 s to 1.5 s. Only input shorter than a second gives a short window, 9600 /
  // 16000 = 0.6 s. In 51200 samples (3.2 s) the last start is 2.0, as a window from 2.5 would end
  // at 3.5.
  const struct {
    std::size_t samples;
    std::vector<std::pair<double, double>> windows; // start, duration
  } cases[] = {
      {0, {}},
      {9600, {{0.0, 0.6}}},
      {16000, {{0.0, 1.0}}},
      {23999, {{0.0, 1.0}}},
      {51200, {{0.0, 1.0}, {0.5, 1.0}, {1.0, 1.0}, {1.5, 1.0}, {2.0, 1.0}}},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.samples);
    const auto windows = classify(whiteNoise(static_cast<double>(row.samples) / rate, 0.1f));
    ASSERT_EQ(windows.size(), row.windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      EXPECT_DOUBLE_EQ(windows[i].start, row.windows[i].first);
      EXPECT_DOUBLE_EQ(windows[i].duration, row.windows[i].second);
    }
  }
}

TEST(SpeechMusicClassifierTest, PiecesOfAnySizeGiveTheSameWindows) {
  auto samples = spoken(fixtures::englishText, "en-us");
  const auto music = chordsWithBeat(3);
  samples.insert(samples.end(), music.begin(), music.end());
  const auto whole = classify(samples);

  SpeechMusicClassifier classifier;
  std::mt19937 random(5);
  // Pieces from a single sample up to 5000 put the boundaries at irregular places within the
  // windows. The last piece is cut to what remains.
  std::uniform_int_distribution<std::size_t> size(1, 5000);
  for (std::size_t offset = 0; offset < samples.size();) {
    const std::size_t count = std::min(size(random), samples.size() - offset);
    classifier.append(std::span<const float>(samples).subspan(offset, count));
    offset += count;
  }
  const auto pieces = classifier.finish();
  ASSERT_EQ(pieces.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // The confidences are compared exactly, without a tolerance, so the way the input is cut may
    // not change even the rounding.
    EXPECT_EQ(pieces[i].speechConfidence, whole[i].speechConfidence) << i;
    EXPECT_EQ(pieces[i].musicConfidence, whole[i].musicConfidence) << i;
  }
}

} // namespace
