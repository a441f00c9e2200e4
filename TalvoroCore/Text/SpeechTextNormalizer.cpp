/*
 * Rewrites text into words a speech engine can read aloud, as a chain of passes that each take the
 * whole text and return a new one. The caller's replacements run first and for any language; the
 * number, time and initialism passes follow only when the language is in the table. The order is
 * part of the behaviour, because each pass consumes digits or points that a later one would read
 * differently. What a pass cannot put into words stays as written, for the passes after it to see.
 */
#include "TalvoroCore/Text/SpeechTextNormalizer.h"

#include "TalvoroCore/Text/NumberWording.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace SpeechTextNormalizer {

namespace {

enum class Language {
  french,
  spanish,
  japanese,
  english,
  chinese,
  korean,
  german,
  italian,
  portuguese,
  russian
};

// One accepted spelling of a language, with the case that chooses the time wording and the locale
// that spells the numbers.
struct LanguageRow {
  std::string_view text;
  Language language;
  std::string_view formatterLocale;
};

// Keys must be lower case with hyphens, the form recognizedLanguage looks up. The array size must
// equal the number of rows: a spare slot would have an empty key, which an empty language name
// would match. Regional spellings may share a locale, as "en-gb" does with "en-US".
constexpr std::array<LanguageRow, 33> languageRows = {{
    {"fr", Language::french, "fr-FR"},         {"fr-fr", Language::french, "fr-FR"},
    {"french", Language::french, "fr-FR"},     {"es", Language::spanish, "es-ES"},
    {"es-es", Language::spanish, "es-ES"},     {"spanish", Language::spanish, "es-ES"},
    {"ja", Language::japanese, "ja-JP"},       {"ja-jp", Language::japanese, "ja-JP"},
    {"japanese", Language::japanese, "ja-JP"}, {"en", Language::english, "en-US"},
    {"en-us", Language::english, "en-US"},     {"en-gb", Language::english, "en-US"},
    {"english", Language::english, "en-US"},   {"zh", Language::chinese, "zh-CN"},
    {"zh-cn", Language::chinese, "zh-CN"},     {"zh-hans", Language::chinese, "zh-CN"},
    {"chinese", Language::chinese, "zh-CN"},   {"ko", Language::korean, "ko-KR"},
    {"ko-kr", Language::korean, "ko-KR"},      {"korean", Language::korean, "ko-KR"},
    {"de", Language::german, "de-DE"},         {"de-de", Language::german, "de-DE"},
    {"german", Language::german, "de-DE"},     {"it", Language::italian, "it-IT"},
    {"it-it", Language::italian, "it-IT"},     {"italian", Language::italian, "it-IT"},
    {"pt", Language::portuguese, "pt-PT"},     {"pt-pt", Language::portuguese, "pt-PT"},
    {"pt-br", Language::portuguese, "pt-PT"},  {"portuguese", Language::portuguese, "pt-PT"},
    {"ru", Language::russian, "ru-RU"},        {"ru-ru", Language::russian, "ru-RU"},
    {"russian", Language::russian, "ru-RU"},
}};

// Matches whole names only: "FR_fr" becomes "fr-fr" and is found, while "fr-ca" is not and gives
// null. The result points into the constant table, so it stays valid and is not to be freed.
const LanguageRow *recognizedLanguage(std::string_view language) {
  icu::UnicodeString key = UnicodeText::utf16(language);
  // The root locale keeps the lower-casing independent of the process locale; under Turkish rules
  // "IT" would get a dotless i and not match.
  key.toLower(icu::Locale::getRoot());
  key.findAndReplace(u"_", u"-");
  const std::string text = UnicodeText::utf8(key);
  for (const LanguageRow &row : languageRows) {
    if (row.text == text) {
      return &row;
    }
  }
  return nullptr;
}

// User-perceived characters, to order the replacement sources.
int32_t graphemeCount(const icu::UnicodeString &text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    // Without a break iterator, code points serve as the measure; the count is used only for
    // sorting.
    return text.countChar32();
  }
  characters->setText(text);
  int32_t count = 0;
  // The iterator starts at the boundary 0, so each boundary next() returns ends one character.
  // Empty text gives 0.
  for (int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) {
    ++count;
  }
  return count;
}

// The source as a literal pattern: every ASCII character that is not a letter or a digit is
// escaped on its own. Quoting with \Q...\E would let a source holding "\E" end the quote.
icu::UnicodeString escapedPattern(const icu::UnicodeString &source) {
  icu::UnicodeString escaped;
  for (int32_t i = 0; i < source.length(); ++i) {
    const char16_t c = source.charAt(i);
    // Letters and digits must stay bare, since a backslash before them can give them a meaning, as
    // in \d. "C++" becomes "C\+\+". Units outside ASCII, surrogates among them, are copied
    // unchanged.
    const bool asciiPunctuation = c >= 0x21 && c <= 0x7E && !u_isalnum(c);
    if (asciiPunctuation) {
      escaped.append(u'\\');
    }
    escaped.append(c);
  }
  return escaped;
}

// Every whole-word, case-insensitive match of `source` replaced by `replacement` as it is.
icu::UnicodeString replaceWord(const icu::UnicodeString &text, const icu::UnicodeString &source,
                               const icu::UnicodeString &replacement) {
  // Lookarounds stand in for \b, which needs a word character at the edge: in "C++ is" there is no
  // word boundary after the last plus. They also stop "cat" from matching inside "concatenate" or
  // "cat5".
  icu::UnicodeString pattern = u"(?<![\\p{L}\\p{N}])";
  pattern += escapedPattern(source);
  pattern += u"(?![\\p{L}\\p{N}])";
  return replaceMatches(
      pattern, text, UREGEX_CASE_INSENSITIVE,
      [&](const PatternMatch &, const icu::UnicodeString &) { return std::optional(replacement); });
}

// Each pair is a separate pass over the result of the one before, so a shorter source can also
// match inside text that a longer one has inserted. Pairs with an empty side are skipped.
icu::UnicodeString applyReplacements(const std::map<std::string, std::string> &replacements,
                                     icu::UnicodeString text) {
  struct Pair {
    icu::UnicodeString source;
    icu::UnicodeString replacement;
    int32_t length;
  };
  std::vector<Pair> pairs;
  for (const auto &[source, replacement] : replacements) {
    if (!source.empty() && !replacement.empty()) {
      icu::UnicodeString utf16Source = UnicodeText::utf16(source);
      const int32_t length = graphemeCount(utf16Source);
      pairs.push_back({std::move(utf16Source), UnicodeText::utf16(replacement), length});
    }
  }
  // Longest first, so a phrase is replaced before a word inside it; equal lengths keep the
  // map's order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair &a, const Pair &b) { return a.length > b.length; });
  for (const Pair &pair : pairs) {
    text = replaceWord(text, pair.source, pair.replacement);
  }
  return text;
}

// The separated digit groups of a version ("1.2.3"); ASCII digits only.
std::optional<std::vector<int64_t>> versionGroups(const icu::UnicodeString &version) {
  std::vector<int64_t> groups;
  int32_t start = 0;
  for (int32_t i = 0; i <= version.length(); ++i) {
    // The end of the text closes a group just as a separator does, so "1.2.3" yields 1, 2 and 3
    // without a step after the loop.
    if (i == version.length() || version.charAt(i) == u'.' || version.charAt(i) == u',') {
      const auto group = parseASCIIInteger(icu::UnicodeString(version, start, i - start));
      // One group that is not a plain ASCII number, or that overflows, gives up the whole list;
      // versionWords then turns to spellDecimal.
      if (!group) {
        return std::nullopt;
      }
      groups.push_back(*group);
      start = i + 1;
    }
  }
  return groups;
}

// A version with one separator reads as a decimal number ("version two point one"); with more,
// each group is read as a whole number so that no digit is lost ("version one, two, three").
std::optional<icu::UnicodeString> versionWords(const icu::UnicodeString &version,
                                               const SpellOutFormatter &formatter) {
  const auto groups = versionGroups(version);
  if (groups && groups->size() > 2) {
    icu::UnicodeString words;
    for (std::size_t i = 0; i < groups->size(); ++i) {
      const auto group = spellInteger((*groups)[i], formatter);
      if (!group) {
        return std::nullopt;
      }
      words += i == 0 ? u"" : u", ";
      words += *group;
    }
    return words;
  }
  return spellDecimal(version, formatter);
}

icu::UnicodeString expandVersions(const icu::UnicodeString &text,
                                  const SpellOutFormatter &formatter) {
  // At least one separator is required, so "v2" does not match. The lookbehind keeps a v that ends
  // a word from starting a version. Group 1 holds the digits without the v.
  return replaceMatches(uR"re((?<![\p{L}\p{N}])[vV](\d+(?:[.,]\d+)+)(?![\p{L}\p{N}]))re", text, 0,
                        [&](const PatternMatch &match, const icu::UnicodeString &original)
                            -> std::optional<icu::UnicodeString> {
                          const auto words = versionWords(match.group(1, original), formatter);
                          if (!words) {
                            return std::nullopt;
                          }
                          // The word "version" is the same for every language; only the numbers
                          // are spelled in the formatter's locale.
                          return icu::UnicodeString(u"version ") + *words;
                        });
}

// The numbers choose the wording, while h and m are the same values already in words. Full hours
// leave the minutes out. In English 9:05 becomes "nine oh five" and 9:00 "nine o'clock".
icu::UnicodeString spokenTime(Language language, int64_t hour, int64_t minutes,
                              const icu::UnicodeString &h, const icu::UnicodeString &m) {
  const bool onTheHour = minutes == 0;
  switch (language) {
  case Language::french: {
    // French writes out one o'clock itself because "heure" is feminine and singular there: "une
    // heure", against "deux heures".
    const icu::UnicodeString f = hour == 1 ? icu::UnicodeString(u"une heure") : h + u" heures";
    return onTheHour ? f : f + u" " + m;
  }
  case Language::english:
    if (onTheHour) {
      return h + u" o'clock";
    }
    return minutes < 10 ? h + u" oh " + m : h + u" " + m;
  case Language::german:
    return onTheHour ? h + u" Uhr" : h + u" Uhr " + m;
  case Language::italian:
    return onTheHour ? h : h + u" e " + m;
  case Language::portuguese:
    return onTheHour ? h + u" horas" : h + u" horas e " + m;
  case Language::spanish:
    return onTheHour ? h + u" horas" : h + u" horas " + m;
  case Language::japanese:
    return onTheHour ? h + u"時" : h + u"時" + m + u"分";
  case Language::chinese:
    return onTheHour ? h + u"点" : h + u"点" + m + u"分";
  case Language::korean:
    return onTheHour ? h + u"시" : h + u"시 " + m + u"분";
  case Language::russian:
    return onTheHour ? h + u" часов" : h + u" часов " + m + u" минут";
  }
  // Each language returns inside the switch, so this is reached only for a value outside the enum.
  return h + u" " + m;
}

icu::UnicodeString expandTimes(const icu::UnicodeString &text, Language language,
                               const SpellOutFormatter &formatter) {
  // Both "14h30" and "14:30" match, with white space allowed around the separator. Minutes are
  // required, so "14h" alone is not a time here.
  return replaceMatches(
      uR"re((?<![\p{L}\p{N}])(\d{1,2})\s*(?:[hH]|:)\s*(\d{1,2})(?![\p{L}\p{N}]))re", text, 0,
      [&](const PatternMatch &match,
          const icu::UnicodeString &original) -> std::optional<icu::UnicodeString> {
        const auto hour = parseASCIIInteger(match.group(1, original));
        const auto minutes = parseASCIIInteger(match.group(2, original));
        // Only upper bounds are needed, as a run of digits has no sign. "25:10" is refused and
        // keeps its digits, which the later number passes still see.
        if (!hour || !minutes || *hour > 23 || *minutes > 59) {
          return std::nullopt;
        }
        const auto h = spellInteger(*hour, formatter);
        const auto m = spellInteger(*minutes, formatter);
        if (!h || !m) {
          return std::nullopt;
        }
        return spokenTime(language, *hour, *minutes, *h, *m);
      });
}

// "U.S.A." becomes "U, S, A", so the letters are spoken one by one.
icu::UnicodeString expandDottedInitialisms(const icu::UnicodeString &text) {
  // Two or more letter-and-point pairs are required, so a single capital before a full stop, as in
  // "plan B.", is left alone. The lookbehind keeps a match from starting inside a word. All the
  // points are dropped, the last one included.
  return replaceMatches(uR"re((?<!\p{L})(?:\p{Lu}\.){2,})re", text, 0,
                        [](const PatternMatch &match, const icu::UnicodeString &original) {
                          const icu::UnicodeString initialism = match.group(0, original);
                          icu::UnicodeString letters;
                          // Steps by code point because \p{Lu} also matches capitals stored as two
                          // UTF-16 units, which a step of one unit would split.
                          for (int32_t i = 0; i < initialism.length();
                               i = initialism.moveIndex32(i, 1)) {
                            const UChar32 c = initialism.char32At(i);
                            if (c != u'.') {
                              letters += letters.isEmpty() ? u"" : u", ";
                              letters.append(c);
                            }
                          }
                          return std::optional(letters);
                        });
}

// Puts a space where a sentence end, with an optional closing quote, touches a letter: "Done.Next"
// becomes "Done. Next". The letter is only looked at, not consumed, and "3.5" does not match
// because a digit follows. Any ICU error returns the text unchanged.
icu::UnicodeString separateJoinedSentences(const icu::UnicodeString &text) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(uR"re(([.!?…]["”»]?)(?=\p{L}))re", 0, parseError, status));
  if (U_FAILURE(status)) {
    return text;
  }
  // The matcher refers to both the pattern and the text, so both must outlive it; declaring the
  // pattern first means it is destroyed last.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status)) {
    return text;
  }
  const icu::UnicodeString result = matcher->replaceAll(u"$1 ", status);
  return U_SUCCESS(status) ? result : text;
}

} // namespace

// For English, "At 9:05 get v2.1" first becomes "At 9:05 get version two point one", then "At nine
// oh five get version two point one". Digits that a replacement brings in are expanded by these
// passes as well.
std::string normalize(std::string_view text, std::string_view language,
                      const std::map<std::string, std::string> &replacements) {
  // Replacements see the text as the caller wrote it, so a source containing digits or points can
  // still match.
  icu::UnicodeString result = applyReplacements(replacements, UnicodeText::utf16(text));
  const LanguageRow *row = recognizedLanguage(language);
  if (row == nullptr) {
    return UnicodeText::utf8(result);
  }
  const SpellOutFormatter formatter(row->formatterLocale);
  result = expandVersions(result, formatter);
  // Times must come before whole numbers, which would turn the two sides of "14:30" into separate
  // words.
  result = expandTimes(result, row->language, formatter);
  if (row->language == Language::french) {
    // Amounts must come before decimals: once "12,50" is in words, the euro pass has no digits
    // left to match.
    result = expandFrenchEuroAmounts(result, formatter);
  }
  result = expandGroupedAndDecimalNumbers(result, formatter);
  result = expandWholeNumbers(result, formatter);
  result = expandDottedInitialisms(result);
  // Must follow the initialisms: it would split "U.S.A." into "U. S. A.", which their pattern no
  // longer matches.
  result = separateJoinedSentences(result);
  return UnicodeText::utf8(result);
}

} // namespace SpeechTextNormalizer
