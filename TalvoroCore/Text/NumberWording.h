#pragma once

// The number wording of the text normaliser: its pattern pass, the spell-out of whole and decimal
// numbers, and the passes over decimal and grouped numbers, whole numbers and French euro
// amounts. Internal to the normaliser; callers use SpeechTextNormalizer::normalize.

#include <unicode/rbnf.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace SpeechTextNormalizer {

// One match of a pattern pass: the ranges of the whole match (group 0) and of its capture groups,
// as UTF-16 offsets into the text the pass started from; a group that took no part is empty.
class PatternMatch {
public:
  struct Range {
    int32_t start = 0;
    int32_t end = 0;
  };

  explicit PatternMatch(std::vector<Range> groups)
      : groups_(std::move(groups)) {}

  Range range(std::size_t group = 0) const { return groups_.at(group); }
  icu::UnicodeString group(std::size_t group, const icu::UnicodeString &text) const;

private:
  std::vector<Range> groups_;
};

using MatchTransform = std::function<std::optional<icu::UnicodeString>(
    const PatternMatch &match, const icu::UnicodeString &text)>;

// Finds every match of `pattern` (ICU syntax) from left to right without overlap, then replaces
// each, from the last back to the first, by what `transform` returns for it; a match for which
// it returns nothing stays as written. The transform sees the text as it was before the pass, and
// inserted text is not searched again. A pattern that does not compile leaves the text unchanged.
icu::UnicodeString replaceMatches(const icu::UnicodeString &pattern, const icu::UnicodeString &text,
                                  uint32_t options, const MatchTransform &transform);

// A number formatter in spell-out style for one locale ("fr-FR"), made once per normalisation.
class SpellOutFormatter {
public:
  explicit SpellOutFormatter(std::string_view languageTag);

  // The words of a number in the formatter's locale, or nothing.
  std::optional<icu::UnicodeString> words(int64_t number) const;
  std::optional<icu::UnicodeString> words(double number) const;

private:
  std::unique_ptr<icu::RuleBasedNumberFormat> format_;
};

// The words of `number`, or nothing when the formatter gives none.
std::optional<icu::UnicodeString> spellInteger(int64_t number, const SpellOutFormatter &formatter);

// The words of the decimal number at the start of `text` once its white space is removed and its
// commas are read as points; only the leading number counts ("1.2.3" reads 1.2). Nothing when the
// text does not start with a number. Read in the POSIX convention, whatever the process locale.
std::optional<icu::UnicodeString> spellDecimal(const icu::UnicodeString &text,
                                               const SpellOutFormatter &formatter);

// A run of ASCII digits as a 64-bit integer; nothing for any other text or on overflow.
std::optional<int64_t> parseASCIIInteger(const icu::UnicodeString &digits);

// Numbers with digit groups ("1 234,56") and decimal numbers ("3,5", "3.5") in words; a comma
// and a point are always the decimal separator.
icu::UnicodeString expandGroupedAndDecimalNumbers(const icu::UnicodeString &text,
                                                  const SpellOutFormatter &formatter);

// Runs of one to twelve digits, standing alone, in words.
icu::UnicodeString expandWholeNumbers(const icu::UnicodeString &text,
                                      const SpellOutFormatter &formatter);

// French euro amounts with two digits of cents ("12,50 €") as euros and centimes in words.
icu::UnicodeString expandFrenchEuroAmounts(const icu::UnicodeString &text,
                                           const SpellOutFormatter &formatter);

} // namespace SpeechTextNormalizer
