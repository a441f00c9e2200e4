/*
 * Screens a transcript in two stages: sanitized trims it and rejects placeholders and near-empty
 * text, then conditioningText compares its word and character rates with the length of the clip.
 * Letter case and accents are folded only for the placeholder comparison, so accepted text keeps
 * its own spelling. No state is kept between calls.
 */
#include "TalvoroCore/Text/SpeechTranscript.h"

#include "TalvoroCore/Text/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <array>
#include <cmath>
#include <cstddef>

namespace {

// Entries must be written as folded() leaves its result, in lower case and without accents,
// because the comparison is exact. The brackets are part of the key: a bare "music" is kept as a
// transcript.
constexpr std::array<std::u16string_view, 10> placeholders = {
    u"[music]", u"[musique]", u"[noise]", u"[bruit]", u"[silence]",
    u"(music)", u"(musique)", u"(noise)", u"(bruit)", u"(silence)",
};

// Letters, marks and numbers: the scalars a transcript's words are made of.
bool isAlphanumeric(char32_t scalar) {
  constexpr std::uint32_t categories = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & categories) != 0;
}

std::size_t alphanumericCount(std::string_view text) {
  std::size_t count = 0;
  UnicodeText::forEachScalar(text, [&](char32_t scalar) { count += isAlphanumeric(scalar); });
  return count;
}

// Folded for case and diacritics: decomposed, without its nonspacing marks, case-folded.
icu::UnicodeString folded(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *decomposition = icu::Normalizer2::getNFDInstance(status);
  // If ICU cannot supply its decomposition data, the text is only case-folded, and a placeholder
  // with precomposed accents then no longer matches.
  icu::UnicodeString decomposed = U_SUCCESS(status)
                                      ? decomposition->normalize(UnicodeText::utf16(text), status)
                                      : UnicodeText::utf16(text);
  icu::UnicodeString result;
  // Steps by code point, not by UTF-16 unit, so that a surrogate pair is classified and copied
  // whole.
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 scalar = decomposed.char32At(i);
    if (u_charType(scalar) != U_NON_SPACING_MARK) {
      result.append(scalar);
    }
  }
  return result.foldCase();
}

bool isPlaceholder(std::string_view text) {
  const icu::UnicodeString key = folded(text);
  for (std::u16string_view placeholder : placeholders) {
    if (key == icu::UnicodeString(placeholder.data(), static_cast<int32_t>(placeholder.size()))) {
      return true;
    }
  }
  return false;
}

std::size_t wordCount(std::string_view text) {
  std::size_t words = 0;
  bool inWord = false;
  UnicodeText::forEachScalar(text, [&](char32_t scalar) {
    const bool space = UnicodeText::isWhiteSpace(scalar);
    // A word is counted at its first scalar after white space, so a wide gap between two words
    // still gives 2.
    words += !space && !inWord;
    inWord = !space;
  });
  return words;
}

// Kana, CJK ideographs (extension A and the unified block) and Hangul syllables.
bool containsCJK(std::string_view text) {
  bool found = false;
  UnicodeText::forEachScalar(text, [&](char32_t scalar) {
    found = found || (scalar >= 0x3040 && scalar <= 0x30FF) ||
            (scalar >= 0x3400 && scalar <= 0x9FFF) || (scalar >= 0xAC00 && scalar <= 0xD7AF);
  });
  return found;
}

bool isPlausibleRate(std::string_view cleaned, double duration) {
  const auto words = static_cast<double>(wordCount(cleaned));
  const double charactersPerSecond = static_cast<double>(alphanumericCount(cleaned)) / duration;
  // Twelve kana without spaces in 6 s are one word, 0.17 words per second, which would fail the
  // floor below; their 2 characters per second pass here.
  if (containsCJK(cleaned) && words <= 2) {
    // Unspaced Japanese, Chinese or Korean: judged by its characters alone.
    return charactersPerSecond >= 0.5 && charactersPerSecond <= 16;
  }
  const double wordsPerSecond = words / duration;
  // Ten words with 50 letters in 5 s give 2 words and 10 characters per second and pass; the same
  // text in 1 s gives 10 words per second and fails.
  return wordsPerSecond >= 0.25 && wordsPerSecond <= 5.8 && charactersPerSecond >= 1 &&
         charactersPerSecond <= 34;
}

} // namespace

namespace SpeechTranscript {

std::string sanitized(std::string_view transcript) {
  const std::string_view text = UnicodeText::trimmed(transcript);
  // The count alone would let "[music]" through with its five letters, hence the separate
  // placeholder test.
  if (text.empty() || isPlaceholder(text) || alphanumericCount(text) < 2) {
    return "";
  }
  return std::string(text);
}

std::string conditioningText(std::string_view transcript, double audioDuration) {
  std::string cleaned = sanitized(transcript);
  if (cleaned.empty()) {
    return "";
  }
  // Tested before anything is divided by the duration, so zero and negative values return here.
  // NaN compares false and falls through to the next test.
  if (audioDuration < 0.35) {
    return cleaned;
  }
  if (std::isnan(audioDuration) || std::isinf(audioDuration)) {
    return "";
  }
  return isPlausibleRate(cleaned, audioDuration) ? cleaned : "";
}

} // namespace SpeechTranscript
