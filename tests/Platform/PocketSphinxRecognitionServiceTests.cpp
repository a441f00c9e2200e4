#include "Platform/PocketSphinxRecognitionService.h"

#include "Qwen3TTS/Core/AudioFileDecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(PocketSphinxRecognitionService, OnlyEnglishLocalesHaveARecognizer) {
  PocketSphinxRecognitionService service(
      [](const auto &) { return PocketSphinxRecognitionService::Audio{}; });
  EXPECT_EQ(service.requestAuthorization(), SpeechRecognitionAuthorization::authorized);
  struct Case {
    std::string locale;
    bool english;
  };
  for (const Case &c :
       {Case{"en-US", true}, Case{"en-us", true}, Case{"EN_GB", true}, Case{"en", true},
        Case{"en_US.UTF-8", true}, Case{"fr-FR", false}, Case{"eng", false}, Case{"de-EN", false},
        Case{"", false}, Case{"C", false}, Case{"ja-JP", false}}) {
    const auto recognizer = service.makeRecognizer(c.locale);
    EXPECT_EQ(recognizer != nullptr, c.english) << c.locale;
    if (recognizer) {
      EXPECT_TRUE(recognizer->isAvailable()) << c.locale;
      EXPECT_TRUE(recognizer->supportsOnDeviceRecognition()) << c.locale;
    }
  }
}

TEST(PocketSphinxRecognitionService, AMissingModelIsUnavailable) {
  PocketSphinxRecognitionService service(
      [](const auto &) { return PocketSphinxRecognitionService::Audio{}; },
      "/nonexistent/pocketsphinx/model");
  EXPECT_FALSE(service.makeRecognizer("en-US")->isAvailable());
}

// A file that cannot be read, or audio without a rate, ends the recognition with a failure;
// silence at another rate is resampled and ends it with a final, empty result.
TEST(PocketSphinxRecognitionService, ReportsReadFailuresAndSilence) {
  using Audio = PocketSphinxRecognitionService::Audio;
  PocketSphinxRecognitionService service([](const std::filesystem::path &file) {
    if (file == "unreadable.wav") {
      throw std::runtime_error("cannot read unreadable.wav");
    }
    return file == "no-rate.wav" ? Audio{std::vector<float>(100), 0}
                                 : Audio{std::vector<float>(48000), 48000};
  });
  struct Case {
    const char *file;
    std::optional<std::string> expectedFailure;
  };
  for (const Case &c :
       {Case{"unreadable.wav", "cannot read unreadable.wav"},
        Case{"no-rate.wav", "the audio has no sample rate"}, Case{"silence.wav", std::nullopt}}) {
    std::vector<
        std::pair<std::optional<SpeechRecognitionResult>, std::optional<SpeechRecognitionFailure>>>
        calls;
    service.makeRecognizer("en-US")->recognize(
        c.file,
        [&](const auto &result, const auto &failure) { calls.emplace_back(result, failure); });
    ASSERT_EQ(calls.size(), 1u) << c.file;
    const auto &[result, failure] = calls.front();
    if (c.expectedFailure) {
      EXPECT_FALSE(result) << c.file;
      ASSERT_TRUE(failure) << c.file;
      EXPECT_EQ(failure->description, *c.expectedFailure);
    } else {
      EXPECT_FALSE(failure) << c.file;
      ASSERT_TRUE(result) << c.file;
      EXPECT_TRUE(result->isFinal);
      EXPECT_EQ(result->bestTranscription, "");
    }
  }
}

// Half the windows decide, and only windows where speech clearly outweighs music count.
TEST(PocketSphinxRecognitionService, HoldsSpeechWhenHalfTheWindowsAreSpeech) {
  const auto window = [](double speech, double music) {
    return SoundWindowClassification{0, 1, speech, music};
  };
  EXPECT_TRUE(PocketSphinxRecognitionService::isSpeechWindow(window(0.5, 0.49)));
  EXPECT_FALSE(PocketSphinxRecognitionService::isSpeechWindow(window(0.49, 0)));
  EXPECT_FALSE(PocketSphinxRecognitionService::isSpeechWindow(window(0.6, 0.6)));
  struct Case {
    std::vector<SoundWindowClassification> windows;
    bool speech;
  };
  for (const Case &c :
       {Case{{window(0.9, 0), window(0.1, 0)}, true},
        Case{{window(0.9, 0), window(0.1, 0), window(0.2, 0.1)}, false},
        Case{{window(0.9, 0)}, true}, Case{{window(0, 0)}, false}, Case{{}, false}}) {
    EXPECT_EQ(PocketSphinxRecognitionService::holdsSpeech(c.windows), c.speech)
        << c.windows.size() << " windows";
  }
}

// Recordings that Debian packages install (scripts/install-deps): telephone prompts read by an
// American English and a Canadian French speaker, and a game's soundtrack.
const std::filesystem::path englishPrompts = "/usr/share/asterisk/sounds/en_US_f_Allison";
const std::filesystem::path frenchPrompts = "/usr/share/asterisk/sounds/fr_CA_f_June";
const std::filesystem::path soundtrack = "/usr/share/games/tumiki-fighters/sounds";

// The words a recogniser hears in 12 seconds of the file from `start`, decoded to 24 kHz as a
// reference clip is; "" for no speech.
std::string recognized(const std::filesystem::path &file, double start = 0) {
  PocketSphinxRecognitionService service([start](const std::filesystem::path &source) {
    qwen3tts::AudioFileDecoder::Options options;
    options.sampleRate = 24000;
    options.startFrame = static_cast<std::uint64_t>(start * 24000);
    options.endFrame = options.startFrame + 12 * 24000;
    return PocketSphinxRecognitionService::Audio{
        qwen3tts::AudioFileDecoder(source, options).readAll(), 24000};
  });
  std::vector<std::string> finals;
  service.makeRecognizer("en-US")->recognize(file, [&](const auto &result, const auto &failure) {
    EXPECT_FALSE(failure) << file;
    if (result && result->isFinal) {
      finals.push_back(result->bestTranscription);
    }
  });
  EXPECT_EQ(finals.size(), 1u) << file;
  return finals.empty() ? "" : finals.front();
}

TEST(PocketSphinxRecognitionServiceRecordings, EnglishSpeechGivesItsWords) {
  for (const auto &[file, words] : {std::pair{"im-sorry.g722", "i'm sorry"},
                                    std::pair{"one-moment-please.g722", "one moment please"},
                                    std::pair{"telephone-number.g722", "telephone number"}}) {
    EXPECT_EQ(recognized(englishPrompts / file), words) << file;
  }
}

// The classifier finds too little speech in it, so it is not decoded at all.
TEST(PocketSphinxRecognitionServiceRecordings, MusicIsNoSpeech) {
  for (const auto &[file, start] :
       {std::pair{"we_are_tumiki_fighters.ogg", 20.0}, std::pair{"panic_on_meadow.ogg", 0.0},
        std::pair{"just_over_the_horizon.ogg", 20.0}}) {
    EXPECT_EQ(recognized(soundtrack / file, start), "") << file << " from " << start << " s";
  }
}

// Sentences in French are heard as English words of low confidence: no speech.
TEST(PocketSphinxRecognitionServiceRecordings, FrenchSpeechIsNoSpeech) {
  for (const char *file : {"conf-onlyperson.g722", "vm-intro.g722", "demo-congrats.g722"}) {
    EXPECT_EQ(recognized(frenchPrompts / file), "") << file;
  }
}

} // namespace
