/*
 * Checks how the voice design sliders and the free direction become one instruction. Each slider
 * value picks one of three sentences, and complete() joins the preset's instruction, the warmth
 * sentence, the energy sentence and the trimmed direction with single spaces.
 */
#include "Talvoro/Interface/VoiceDesignInstruction.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The expected sentences are spelled out here, so a change of wording in the application has to be
// repeated in this list.
constexpr std::string_view clean = "Keep the timbre clean, direct and neutral.";
constexpr std::string_view balanced = "Balance clarity with gentle warmth.";
constexpr std::string_view warm = "Make the timbre especially warm, rounded and human.";
constexpr std::string_view calm = "Use calm, measured energy.";
constexpr std::string_view natural = "Use natural conversational energy.";
constexpr std::string_view lively = "Use lively, engaging energy while remaining controlled.";

TEST(VoiceDesignInstructionTests, EachSliderPicksItsSentenceWithTheBoundsInTheMiddle) {
  struct Case {
    double value;
    std::string_view warmth;
    std::string_view energy;
  };
  // Both sliders share the bounds 0.34 and 0.66, and both bounds belong to the middle: 0.3399 is
  // still low and 0.6601 is already high.
  const Case cases[] = {
      {0.0, clean, calm},       {0.3399, clean, calm},     {0.34, balanced, natural},
      {0.5, balanced, natural}, {0.66, balanced, natural}, {0.6601, warm, lively},
      {1.0, warm, lively},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VoiceDesignInstruction::warmthSentence(c.value), c.warmth) << c.value;
    EXPECT_EQ(VoiceDesignInstruction::energySentence(c.value), c.energy) << c.value;
  }
}

TEST(VoiceDesignInstructionTests, JoinsTheTrimmedPiecesAndLeavesOutABlankDirection) {
  // The table below uses warmth 0.55 and energy 0.45, both in the middle range, which gives the
  // balanced and natural sentences.
  const std::string start =
      std::string(VoiceDesignPreset(VoiceDesignPreset::conversational).instruction()) + " " +
      std::string(balanced) + " " + std::string(natural);
  struct Case {
    std::string_view direction;
    std::string expected;
  };
  // White space is trimmed at the ends only, so the line break inside "Older.\nSlow pace." stays.
  // A blank direction adds no trailing space either.
  const Case cases[] = {
      {"", start},
      {"  \n\t \n", start},
      {"  Slightly husky.\n", start + " Slightly husky."},
      {"Older.\nSlow pace.", start + " Older.\nSlow pace."},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VoiceDesignInstruction::complete(VoiceDesignPreset::conversational, 0.55, 0.45,
                                               c.direction),
              c.expected);
  }
}

TEST(VoiceDesignInstructionTests, StartsWithTheChosenPresetsInstruction) {
  // The sliders stand at opposite ends, 0.1 for warmth and 0.9 for energy, so swapping the two
  // arguments would change the result.
  const std::string instruction =
      VoiceDesignInstruction::complete(VoiceDesignPreset::cinematic, 0.1, 0.9, "");
  EXPECT_EQ(instruction,
            std::string(VoiceDesignPreset(VoiceDesignPreset::cinematic).instruction()) + " " +
                std::string(clean) + " " + std::string(lively));
}

} // namespace
