#pragma once

#include "Platform/SpeechRecognizer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Speech recognition by PocketSphinx with its US English model: English locales ("en", "en-US",
// "en_GB") have a recogniser, every other locale has none. Recognition runs in the process, so
// there is no permission to ask for and authorisation is always granted.
class PocketSphinxRecognitionService final : public SpeechRecognitionService {
public:
  // A file's audio as mono samples at the rate they were recorded at.
  struct Audio {
    std::vector<float> samples;
    int sampleRate = 0;
  };
  // Reads a file's audio; throws when the file cannot be read.
  using AudioReader = std::function<Audio(const std::filesystem::path &file)>;

  // Below this confidence (the geometric mean of the word posteriors, weighted by the words'
  // durations) a hypothesis counts as no speech: the English model turns any language into
  // English words, but with low posteriors.
  static constexpr double confidenceFloor = 0.2;

  // Where the Debian package puts the model: the acoustic model `en-us/`, the language model
  // `en-us.lm.bin` and the dictionary `cmudict-en-us.dict`.
  static std::filesystem::path defaultModelFolder();

  explicit PocketSphinxRecognitionService(AudioReader reader,
                                          std::filesystem::path modelFolder = defaultModelFolder());

  SpeechRecognitionAuthorization requestAuthorization() override;
  std::unique_ptr<SpeechRecognizer> makeRecognizer(const std::string &locale) override;

  // True for a locale identifier whose language is English, in any case.
  static bool isEnglishLocale(const std::string &locale);

private:
  AudioReader reader_;
  std::filesystem::path modelFolder_;
};
