#pragma once

#include "Platform/SpeechMusicClassifier.h"
#include "Platform/SpeechRecognizer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Speech recognition by PocketSphinx with its US English model: English locales ("en", "en-US",
// "en_GB") have a recogniser, every other locale has none. Recognition runs in the process, so
// there is no permission to ask for and authorisation is always granted.
//
// A recogniser hears no speech in a clip where the speech and music classifier finds too little
// speech (music, silence, noise), and none in one whose hypothesis is below the confidence floor:
// the English model turns any sound and any language into English words, but with low
// posteriors. How both thresholds were chosen is in docs/ARCHITECTURE.md.
class PocketSphinxRecognitionService final : public SpeechRecognitionService {
public:
  // A file's audio as mono samples at the rate they were recorded at.
  struct Audio {
    std::vector<float> samples;
    int sampleRate = 0;
  };
  // Reads a file's audio; throws when the file cannot be read.
  using AudioReader = std::function<Audio(const std::filesystem::path &file)>;

  // What a recogniser measures in a clip, whether or not it then takes the words.
  struct Hearing {
    std::vector<SoundWindowClassification> windows; // the classifier's, over the clip
    std::string hypothesis; // the decoder's words; "" when the clip holds no speech
    // The duration-weighted geometric mean of the words' posteriors; 0 without words.
    double confidence = 0;
  };

  // A clip holds speech when at least this share of its windows is speech.
  static constexpr double speechShareFloor = 0.5;
  // Below this confidence a hypothesis counts as no speech.
  static constexpr double confidenceFloor = 0.4;

  // Where the Debian package puts the model: the acoustic model `en-us/`, the language model
  // `en-us.lm.bin` and the dictionary `cmudict-en-us.dict`.
  static std::filesystem::path defaultModelFolder();

  explicit PocketSphinxRecognitionService(AudioReader reader,
                                          std::filesystem::path modelFolder = defaultModelFolder());

  SpeechRecognitionAuthorization requestAuthorization() override;
  std::unique_ptr<SpeechRecognizer> makeRecognizer(const std::string &locale) override;

  // True for a locale identifier whose language is English, in any case.
  static bool isEnglishLocale(const std::string &locale);

  // Reads and classifies the file and, when it holds speech, decodes it, as a recogniser does;
  // for measuring the thresholds. Throws when the file cannot be read or decoded.
  Hearing hear(const std::filesystem::path &file) const;

  // Whether a window holds speech: a speech confidence of at least 0.5, above its music confidence.
  static bool isSpeechWindow(const SoundWindowClassification &window);
  // Whether the windows hold speech (see speechShareFloor); none do not.
  static bool holdsSpeech(const std::vector<SoundWindowClassification> &windows);
  // The words a recogniser takes from what it heard: the hypothesis, or "" for no speech.
  static std::string transcript(const Hearing &hearing);

private:
  AudioReader reader_;
  std::filesystem::path modelFolder_;
};
