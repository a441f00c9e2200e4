/*
 * Pins the exact wording of AudioGenerationError and AudioGenerationInfo. Each test builds objects
 * from fixed values and compares the text they return character by character, so a change in
 * spacing, rounding or number format fails here. The tables of cases share no state between tests.
 */
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Core/AudioGenerationInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qwen3tts::AudioGenerationError;
using qwen3tts::AudioGenerationInfo;

TEST(AudioGenerationError, DescriptionIsTheKindsPrefixAndTheDetail) {
  const struct {
    AudioGenerationError error;
    const char *description;
  } cases[] = {
      {AudioGenerationError::modelNotInitialized("Speaker encoder not available for this model"),
       "Model not initialized: Speaker encoder not available for this model"},
      {AudioGenerationError::generationFailed("No tokens generated"),
       "Generation failed: No tokens generated"},
      {AudioGenerationError::invalidInput(
           "Only 24kHz audio is supported for speaker embedding extraction"),
       "Invalid input: Only 24kHz audio is supported for speaker embedding extraction"},
      {AudioGenerationError::audioDecodingFailed("x"), "Audio decoding failed: x"},
      {AudioGenerationError::audioEncodingFailed(""), "Audio encoding failed: "},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(c.error.what(), c.description);
  }
  // Index 2 is the invalidInput row, so this depends on the table's order. The detail comes back
  // without the prefix.
  EXPECT_EQ(cases[2].error.kind(), AudioGenerationError::Kind::invalidInput);
  EXPECT_EQ(cases[2].error.detail(),
            "Only 24kHz audio is supported for speaker embedding extraction");
}

TEST(AudioGenerationInfo, SummaryHasThreeLinesWithTheirFormats) {
  // The generation rate is the fifth value, not a quotient: 40 / 2.0006 would print 19.99, while
  // 19.9950012 rounds to 20.00. The prompt rate is computed, 12 / 0.25 = 48.
  const AudioGenerationInfo info{12, 40, 0.25, 2.0006, 19.9950012, 1.734};
  EXPECT_EQ(info.summary(), "Prompt:     12 tokens, 48.00 tokens/s, 0.250s\n"
                            "Generation: 40 tokens, 20.00 tokens/s, 2.001s\n"
                            "Peak Memory Usage: 1.734 GB");
}

// For 0.0004 s the rate is 12 / 0.001 = 12000, not 30000, and a time of zero needs no special
// result. At 0.002 s the real time counts again, giving 6000.
TEST(AudioGenerationInfo, PromptRateDividesByAtLeastOneMillisecond) {
  const struct {
    double prefillTime;
    const char *line;
  } cases[] = {
      {0, "Prompt:     12 tokens, 12000.00 tokens/s, 0.000s"},
      {0.0004, "Prompt:     12 tokens, 12000.00 tokens/s, 0.000s"},
      {0.002, "Prompt:     12 tokens, 6000.00 tokens/s, 0.002s"},
  };
  for (const auto &c : cases) {
    const AudioGenerationInfo info{12, 0, c.prefillTime, 0, 0, 0};
    const std::string summary = info.summary();
    EXPECT_EQ(summary.substr(0, summary.find('\n')), c.line) << c.prefillTime;
  }
}

// Whole numbers keep a ".0". The cases sit on both sides of the switch to exponents: 0.0001 is
// plain and 1e-05 is not, and exponents have at least two digits.
TEST(AudioGenerationInfo, PeakMemoryIsTheShortestTextThatReadsBack) {
  const struct {
    double gigabytes;
    const char *text;
  } cases[] = {
      {2, "2.0"},
      {1.734, "1.734"},
      {0, "0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {123456789, "123456789.0"},
      {1e16, "1e+16"},
      {2.5e-7, "2.5e-07"},
  };
  for (const auto &c : cases) {
    const AudioGenerationInfo info{0, 0, 0, 0, 0, c.gigabytes};
    const std::string summary = info.summary();
    // Takes what follows the last line break, so the summary must not end with one.
    EXPECT_EQ(summary.substr(summary.rfind('\n') + 1),
              std::string("Peak Memory Usage: ") + c.text + " GB");
  }
}

} // namespace
