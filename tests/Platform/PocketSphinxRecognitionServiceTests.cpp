#include "Platform/PocketSphinxRecognitionService.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Recognition with real speech runs through the transcriber's tests.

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

} // namespace
