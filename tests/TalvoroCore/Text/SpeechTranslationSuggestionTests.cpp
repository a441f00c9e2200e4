/*
 * Checks that two suggestions are equal, and hash alike, when both languages match in the same
 * order, so that French to English and its reverse stay distinct.
 */
#include "TalvoroCore/Text/SpeechTranslationSuggestion.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(SpeechTranslationSuggestion, EqualByBothLanguagesInOrder) {
  const SpeechTranslationSuggestion frenchToEnglish{SpeechLanguage::french,
                                                    SpeechLanguage::english};
  const SpeechTranslationSuggestion same{SpeechLanguage::french, SpeechLanguage::english};
  const SpeechTranslationSuggestion swapped{SpeechLanguage::english, SpeechLanguage::french};
  const std::hash<SpeechTranslationSuggestion> hash;
  EXPECT_EQ(frenchToEnglish, same);
  EXPECT_EQ(hash(frenchToEnglish), hash(same));
  EXPECT_NE(frenchToEnglish, swapped);
  // C++ allows unequal values to share a hash, so this asks for more: a hash that ignores order,
  // such as a plain XOR, would fail.
  EXPECT_NE(hash(frenchToEnglish), hash(swapped));
  EXPECT_NE(frenchToEnglish,
            (SpeechTranslationSuggestion{SpeechLanguage::french, SpeechLanguage::german}));
}

} // namespace
