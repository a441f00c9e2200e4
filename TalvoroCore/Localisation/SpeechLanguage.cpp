/*
 * Keeps the names and locale identifiers of each speech language in one constant table indexed by
 * the enum value, so a new case needs its row at the same position. Display names are translated
 * on each call, and the system locale is read when a default or an automatic recognition locale is
 * asked for.
 */
#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

struct Row {
  std::string_view rawValue;
  std::string_view displayName;
  std::string_view localeLanguage;    // empty: none
  std::string_view recognitionLocale; // empty: the system's current locale
};

// In case order.
constexpr std::array<Row, SpeechLanguage::allCases.size()> rows = {{
    {"auto", trKey("Automatic"), "", ""},
    {"english", trKey("English"), "en", "en-US"},
    {"french", trKey("French"), "fr", "fr-FR"},
    {"spanish", trKey("Spanish"), "es", "es-ES"},
    {"japanese", trKey("Japanese"), "ja", "ja-JP"},
    {"chinese", trKey("Chinese"), "zh-Hans", "zh-CN"},
    {"korean", trKey("Korean"), "ko", "ko-KR"},
    {"german", trKey("German"), "de", "de-DE"},
    {"italian", trKey("Italian"), "it", "it-IT"},
    {"portuguese", trKey("Portuguese"), "pt", "pt-PT"},
    {"russian", trKey("Russian"), "ru", "ru-RU"},
}};

const Row &rowOf(SpeechLanguage language) {
  return rows[static_cast<SpeechLanguage::Case>(language)];
}

} // namespace

std::optional<SpeechLanguage> SpeechLanguage::fromRawValue(std::string_view rawValue) {
  for (Case language : allCases) {
    // Compares the stored form, so "auto" is found but the display name "Automatic" is not.
    if (rowOf(language).rawValue == rawValue) {
      return language;
    }
  }
  return std::nullopt;
}

SpeechLanguage SpeechLanguage::systemDefault() {
  const std::string locale = AppLocalization::currentLocale();
  // "fr-CA" becomes "fr"; a locale without a separator is kept whole.
  std::string code = locale.substr(0, locale.find_first_of("-_"));
  if (code.empty()) {
    code = "en";
  }
  if (code == "fr") {
    return french;
  }
  if (code == "es") {
    return spanish;
  }
  if (code == "ja") {
    return japanese;
  }
  // Other languages of the table are not chosen here: a "de-DE" locale also gives English.
  return english;
}

std::string_view SpeechLanguage::rawValue() const {
  return rowOf(*this).rawValue;
}

std::string SpeechLanguage::displayName() const {
  return tr(rowOf(*this).displayName);
}

std::optional<std::string_view> SpeechLanguage::localeLanguage() const {
  const std::string_view language = rowOf(*this).localeLanguage;
  // The view points into the constant table, so it stays valid after the call.
  return language.empty() ? std::nullopt : std::optional(language);
}

std::string SpeechLanguage::recognitionLocale() const {
  const std::string_view locale = rowOf(*this).recognitionLocale;
  // Can be empty for automatic, when the system names no locale.
  return locale.empty() ? AppLocalization::currentLocale() : std::string(locale);
}
