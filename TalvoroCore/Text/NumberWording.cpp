/*
 * Replaces numbers in a text by words, using ICU's spell-out rules for a language. replaceMatches
 * finds the matches of a pattern and asks a callback for the new text; the expand functions supply
 * the pattern and a callback that parses the digits and passes the value to a SpellOutFormatter. A
 * nullopt from any of these steps leaves the match as written. Order matters when they are
 * combined: euro amounts first, then grouped and decimal numbers, then whole numbers, since the
 * last would turn "3.14" into two separate numbers.
 */
#include "TalvoroCore/Text/NumberWording.h"

#include <unicode/uchar.h>

#include <charconv>
#include <string>
#include <system_error>

namespace SpeechTextNormalizer {

namespace {

// No words means nullopt, so that a match keeps its digits instead of being replaced by nothing.
std::optional<icu::UnicodeString> nonEmpty(const icu::UnicodeString &words) {
  return words.isEmpty() ? std::nullopt : std::optional(words);
}

bool isASCIIDigit(UChar32 c) {
  return c >= u'0' && c <= u'9';
}

// The decimal digits of `text`, without its group separators.
icu::UnicodeString digitsOnly(const icu::UnicodeString &text) {
  icu::UnicodeString digits;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    // u_isdigit accepts the digits of other scripts as well; parseASCIIInteger refuses these
    // later, and the amount stays as written.
    if (u_isdigit(c)) {
      digits.append(c);
    }
  }
  return digits;
}

} // namespace

icu::UnicodeString PatternMatch::group(std::size_t group, const icu::UnicodeString &text) const {
  const Range r = range(group);
  // ICU reports -1 as the start of a group that took no part in the match; it reads as an empty
  // string.
  return r.start < 0 ? icu::UnicodeString() : icu::UnicodeString(text, r.start, r.end - r.start);
}

icu::UnicodeString replaceMatches(const icu::UnicodeString &pattern, const icu::UnicodeString &text,
                                  uint32_t options, const MatchTransform &transform) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(pattern, options, parseError, status));
  if (U_FAILURE(status)) {
    return text;
  }
  // The matcher refers to the pattern and the text without copying them, so both must outlive it.
  // `compiled` is declared earlier and therefore destroyed later.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  if (U_FAILURE(status)) {
    return text;
  }
  std::vector<PatternMatch> matches;
  while (matcher->find(status) && U_SUCCESS(status)) {
    std::vector<PatternMatch::Range> groups;
    // groupCount leaves out group 0, the whole match, hence the "<=".
    for (int32_t group = 0; group <= matcher->groupCount(); ++group) {
      groups.push_back({matcher->start(group, status), matcher->end(group, status)});
    }
    matches.emplace_back(std::move(groups));
  }
  if (U_FAILURE(status)) {
    return text;
  }
  icu::UnicodeString result = text;
  // Replacing from the back keeps the earlier offsets valid. In "1 and 2" the matches start at 0
  // and 6; putting a longer word at 6 first does not move the one at 0. The callback receives the
  // original text, to which the ranges belong.
  for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
    if (const auto replacement = transform(*match, text)) {
      const PatternMatch::Range whole = match->range();
      result.replace(whole.start, whole.end - whole.start, *replacement);
    }
  }
  return result;
}

// A failure does not throw: format_ stays empty, words() returns nullopt and the numbers keep
// their digits.
SpellOutFormatter::SpellOutFormatter(std::string_view languageTag) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = icu::Locale::forLanguageTag(
      icu::StringPiece(languageTag.data(), static_cast<int32_t>(languageTag.size())), status);
  if (U_FAILURE(status)) {
    return;
  }
  auto format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, locale, status);
  if (U_SUCCESS(status)) {
    format_ = std::move(format);
  }
}

std::optional<icu::UnicodeString> SpellOutFormatter::words(int64_t number) const {
  if (!format_) {
    return std::nullopt;
  }
  icu::UnicodeString words;
  return nonEmpty(format_->format(number, words));
}

std::optional<icu::UnicodeString> SpellOutFormatter::words(double number) const {
  if (!format_) {
    return std::nullopt;
  }
  icu::UnicodeString words;
  return nonEmpty(format_->format(number, words));
}

std::optional<icu::UnicodeString> spellInteger(int64_t number, const SpellOutFormatter &formatter) {
  return formatter.words(number);
}

// "1 234,50" is collected as "1234.50" and spelled as 1234.5, so a closing zero is lost. A second
// separator ends the number: "1.2.3" is read as 1.2.
std::optional<icu::UnicodeString> spellDecimal(const icu::UnicodeString &text,
                                               const SpellOutFormatter &formatter) {
  // The leading number, digits and at most one point, in ASCII.
  std::string number;
  bool seenPoint = false;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    UChar32 c = text.char32At(i);
    // The no-break spaces U+00A0 and U+202F count as white space here, so they work as group
    // separators like a plain space.
    if (u_isUWhiteSpace(c)) {
      continue;
    }
    c = c == u',' ? u'.' : c;
    const bool continues = isASCIIDigit(c) || (c == u'.' && !seenPoint && !number.empty());
    if (!continues) {
      break;
    }
    seenPoint = seenPoint || c == u'.';
    number.push_back(static_cast<char>(c));
  }
  if (!number.empty() && number.back() == '.') {
    number.pop_back(); // a point that no digit follows is no part of the number
  }
  if (number.empty()) {
    return std::nullopt;
  }
  double value = 0;
  // from_chars expects a point whatever the locale, which is why the comma was changed above. A
  // value out of range gives nullopt.
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                            std::chars_format::fixed);
  if (error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return formatter.words(value);
}

// Refuses an empty text, any other character, a sign included, and a value beyond int64_t. Half of
// a surrogate pair is no ASCII digit either, so stepping by code unit is enough.
std::optional<int64_t> parseASCIIInteger(const icu::UnicodeString &digits) {
  std::string ascii;
  for (int32_t i = 0; i < digits.length(); ++i) {
    const char16_t c = digits.charAt(i);
    if (!isASCIIDigit(c)) {
      return std::nullopt;
    }
    ascii.push_back(static_cast<char>(c));
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  if (ascii.empty() || error != std::errc() || end != ascii.data() + ascii.size()) {
    return std::nullopt;
  }
  return value;
}

icu::UnicodeString expandGroupedAndDecimalNumbers(const icu::UnicodeString &text,
                                                  const SpellOutFormatter &formatter) {
  // Matches either groups of three digits with an optional fraction, such as "12 345,6", or a
  // plain decimal such as "2.5". An ungrouped "12345" is left to expandWholeNumbers. The
  // look-arounds refuse a number that touches a letter or digit, so "v2.5" stays.
  return replaceMatches(
      uR"re((?<![\p{L}\p{N}])(?:\d{1,3}(?:[ \u00A0\u202F]\d{3})+(?:[.,]\d+)?|\d+[.,]\d+)(?![\p{L}\p{N}]))re",
      text, 0, [&](const PatternMatch &match, const icu::UnicodeString &original) {
        return spellDecimal(match.group(0, original), formatter);
      });
}

icu::UnicodeString expandWholeNumbers(const icu::UnicodeString &text,
                                      const SpellOutFormatter &formatter) {
  // Twelve digits fit easily into int64_t. A longer run is left whole, because the look-arounds
  // forbid matching a part of it; "A4" stays for the same reason.
  return replaceMatches(uR"re((?<![\p{L}\p{N}])\d{1,12}(?![\p{L}\p{N}]))re", text, 0,
                        [&](const PatternMatch &match, const icu::UnicodeString &original)
                            -> std::optional<icu::UnicodeString> {
                          const auto number = parseASCIIInteger(match.group(0, original));
                          return number ? spellInteger(*number, formatter) : std::nullopt;
                        });
}

icu::UnicodeString expandFrenchEuroAmounts(const icu::UnicodeString &text,
                                           const SpellOutFormatter &formatter) {
  // Group 1 holds the euros, group 2 exactly two digits of cents, and the unit is matched so that
  // it is replaced too. "1 234,50 €" gives 1234 and 50.
  return replaceMatches(
      uR"re((?<![\p{L}\p{N}])(\d{1,3}(?:[ \u00A0\u202F]\d{3})*|\d+),(\d{2})\s*(euros?|€)(?!\p{L}))re",
      text, UREGEX_CASE_INSENSITIVE,
      [&](const PatternMatch &match,
          const icu::UnicodeString &original) -> std::optional<icu::UnicodeString> {
        const icu::UnicodeString euroDigits = digitsOnly(match.group(1, original));
        if (euroDigits.isEmpty()) {
          return std::nullopt;
        }
        const auto euros = parseASCIIInteger(euroDigits);
        const auto cents = parseASCIIInteger(match.group(2, original));
        if (!euros || !cents) {
          return std::nullopt;
        }
        const auto euroWords = spellInteger(*euros, formatter);
        const auto centWords = spellInteger(*cents, formatter);
        if (!euroWords || !centWords) {
          return std::nullopt;
        }
        icu::UnicodeString amount = *euroWords;
        // The unit names are fixed French while the number words come from `formatter`, which
        // should therefore be a French one. "1,01 €" takes both singular forms, "2,50 €" both
        // plurals.
        amount += *euros == 1 ? u" euro" : u" euros";
        amount += u" et ";
        amount += *centWords;
        amount += *cents == 1 ? u" centime" : u" centimes";
        return amount;
      });
}

} // namespace SpeechTextNormalizer
