#pragma once

#include "TalvoroCore/Localisation/LocalizedFormat.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The interface language and the lookup of every user-visible text. Nothing is remembered between
// calls: each answer is computed from the environment at the moment of the call, so a change of
// the stored interface language shows in the next text read.
namespace AppLocalization {

// What localisation reads from outside the program. The application fills it from its settings
// and the system; tests set their own. Each function may be called from any thread.
struct Environment {
  // The text stored under `appLanguage` in the user's defaults, none when nothing is stored.
  std::function<std::optional<std::string>()> storedAppLanguage;
  // Identifier of the system's current locale ("fr-CA"); empty when the system names none.
  std::function<std::string()> currentLocale;
  // The user's preferred languages as the system lists them, most preferred first ("fr-CA").
  std::function<std::vector<std::string>()> preferredLanguages;
  // The folder holding the `<code>.lproj` string tables.
  std::filesystem::path resourcesFolder;

  // The system as the process sees it: nothing stored, the locale and preferred languages of the
  // POSIX environment (LC_ALL, LC_MESSAGES, LANG; LANGUAGE first among the preferred languages
  // unless the locale is C), and the `Resources` folder beside the executable.
  static Environment system();
};

// Replaces the environment for every later call; the process starts with Environment::system().
void setEnvironment(Environment environment);

// The identifier of the system's current locale, as the environment gives it now.
std::string currentLocale();

// "en", "fr", "es" or "ja": the stored interface language when it is one of them, else the first
// two characters of the first preferred language when they are exactly one of them, else "en".
std::string currentLanguageCode();

// The text for `key` (the English text itself) in the current interface language; the key when
// the table has no entry.
std::string string(std::string_view key);

} // namespace AppLocalization

// Marks an English text kept in a table or an error's message list and passed to tr where it is
// shown, so that the string tables' test finds it among the texts the program shows.
constexpr const char *trKey(const char *key) {
  return key;
}

// The text to show for an English message, in the current interface language. Inside a QObject
// subclass, write `::tr`: the class's own static `tr` hides this one.
std::string tr(std::string_view key);

// The translated format of `key` filled with `arguments` in one pass (see formatLocalized).
template <typename... Arguments>
requires(sizeof...(Arguments) > 0) std::string
    tr(std::string_view key, const Arguments &...arguments) {
  return formatLocalized(tr(key), {FormatArgument(arguments)...});
}
