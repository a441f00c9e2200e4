/*
 * Decides a text's language in stages: a cheap letter count turns very short texts away, the rest
 * is cleaned into input fit for the CLD2 recogniser, and the recogniser's answer is mapped to a
 * speech language. Any stage can end in no language. The functions share no mutable state.
 */
#include "TalvoroCore/Text/SpeechLanguageDetector.h"

#include "TalvoroCore/Text/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>

#include <cld2/public/compact_lang_det.h>
#include <cstdio> // compact_lang_det.h uses FILE without including it

#include <limits>
#include <memory>
#include <string>

namespace {

constexpr int letterFloor = 4;

// Counts user-perceived characters whose first scalar is alphabetic, stopping at the floor.
bool hasEnoughLetters(std::string_view text) {
  const icu::UnicodeString utf16 = UnicodeText::utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    return false;
  }
  // The iterator refers to this string without owning it, so utf16 must outlive it.
  characters->setText(utf16);
  int letters = 0;
  for (int32_t start = characters->first(), end = characters->next();
       end != icu::BreakIterator::DONE && letters < letterFloor;
       start = end, end = characters->next()) {
    letters += u_hasBinaryProperty(utf16.char32At(start), UCHAR_ALPHABETIC) ? 1 : 0;
  }
  return letters >= letterFloor;
}

bool isNonCharacter(char32_t scalar) {
  // The mask ignores the lowest bit and the plane, so it catches the last two code points of each
  // plane, such as U+FFFE and U+1FFFF.
  return (scalar >= 0xFDD0 && scalar <= 0xFDEF) || (scalar & 0xFFFE) == 0xFFFE;
}

std::optional<SpeechLanguage> speechLanguage(CLD2::Language language) {
  switch (language) {
  case CLD2::ENGLISH:
    return SpeechLanguage::english;
  case CLD2::FRENCH:
    return SpeechLanguage::french;
  case CLD2::SPANISH:
    return SpeechLanguage::spanish;
  case CLD2::JAPANESE:
    return SpeechLanguage::japanese;
  case CLD2::CHINESE:
  case CLD2::CHINESE_T:
    return SpeechLanguage::chinese;
  case CLD2::KOREAN:
    return SpeechLanguage::korean;
  case CLD2::GERMAN:
    return SpeechLanguage::german;
  case CLD2::ITALIAN:
    return SpeechLanguage::italian;
  case CLD2::PORTUGUESE:
    return SpeechLanguage::portuguese;
  case CLD2::RUSSIAN:
    return SpeechLanguage::russian;
  default:
    return std::nullopt;
  }
}

// Expects the well-formed UTF-8 of recogniserInput; the step back below relies on it.
CLD2::Language dominantLanguage(const std::string &input) {
  // The recogniser takes an int length; a longer text is judged by its first two gigabytes.
  const std::size_t limit = std::numeric_limits<int>::max();
  std::size_t length = std::min(input.size(), limit);
  // input[length] is the first byte left out. While it is a continuation byte, the cut lies inside
  // a character: a cut after two of the three bytes of "€" moves back two bytes and leaves the
  // character out whole.
  while (length < input.size() && (static_cast<unsigned char>(input[length]) & 0xC0) == 0x80) {
    --length; // never cut a sequence in two
  }
  CLD2::Language top3[3];
  int percent3[3];
  double scores3[3];
  int textBytes = 0;
  bool reliable = false;
  // Best effort asks for an answer even on short text, where CLD2 might otherwise report an
  // unknown language. The arrays and flags are outputs the call fills in; only the returned
  // language is used.
  return CLD2::ExtDetectLanguageSummary(input.data(), static_cast<int>(length),
                                        /*is_plain_text=*/true, /*cld_hints=*/nullptr,
                                        CLD2::kCLDFlagBestEffort, top3, percent3, scores3,
                                        /*resultchunkvector=*/nullptr, &textBytes, &reliable);
}

} // namespace

namespace SpeechLanguageDetector {

// Tabs and line breaks are control characters too, so "a\nb" becomes "a b". A space, rather than
// nothing, keeps the words on either side apart.
std::string recogniserInput(std::string_view text) {
  std::string input;
  input.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const UnicodeText::Scalar scalar = UnicodeText::scalarAt(text, offset);
    const bool control = u_charType(static_cast<UChar32>(scalar.value)) == U_CONTROL_CHAR;
    if (!scalar.wellFormed || control || isNonCharacter(scalar.value)) {
      input.push_back(' ');
    } else {
      input.append(text.substr(offset, scalar.next - offset));
    }
    offset = scalar.next;
  }
  return input;
}

std::optional<SpeechLanguage> detect(std::string_view text) {
  if (!hasEnoughLetters(text)) {
    return std::nullopt;
  }
  return speechLanguage(dominantLanguage(recogniserInput(text)));
}

} // namespace SpeechLanguageDetector
