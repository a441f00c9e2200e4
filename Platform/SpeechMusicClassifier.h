#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

// How confident the classifier is that one window of sound holds speech and that it holds music,
// each 0 to 1. Silence and plain noise score low on both.
struct SoundWindowClassification {
  double start = 0;    // seconds from the first sample
  double duration = 0; // seconds
  double speechConfidence = 0;
  double musicConfidence = 0;
};

// A small speech and music classifier over one-second windows that start every half second. It
// measures each 60 ms frame (level, periodicity, spectral change, held spectral peaks) and maps
// what a window's frames show — voicing, pauses between syllables, a changing spectrum, held
// tones — through fixed curves to the two confidences. Samples arrive as a stream; only the
// current window's frames are held.
class SpeechMusicClassifier {
public:
  // Rate of the samples it takes, in hertz.
  static constexpr int sampleRate = 16000;

  SpeechMusicClassifier();
  ~SpeechMusicClassifier();
  SpeechMusicClassifier(const SpeechMusicClassifier &) = delete;
  SpeechMusicClassifier &operator=(const SpeechMusicClassifier &) = delete;

  // Feeds the next mono samples at `sampleRate`.
  void append(std::span<const float> samples);

  // Ends the stream and returns every window in order of its start. A stream shorter than one
  // window gives one window over what it holds; an empty one gives none.
  std::vector<SoundWindowClassification> finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};
