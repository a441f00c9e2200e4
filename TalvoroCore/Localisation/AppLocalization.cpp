/*
 * Answers each text request in steps: take the current environment, work out a language code, find
 * its lproj folder under the resources folder, and look the key up in that folder's parsed table.
 * A language without a folder goes through the fallback choice, and a key that finds no entry
 * comes back unchanged. Two pieces of state are shared between threads, each under its own mutex:
 * the environment in use and the cache of parsed tables.
 */
#include "TalvoroCore/Localisation/AppLocalization.h"

#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "TalvoroCore/Localisation/StringsFile.h"

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;
using AppLocalization::Environment;

namespace {

// "system" is not in this list, so a stored "system" fails isInterfaceCode and leads to the
// preferred languages.
constexpr std::array<std::string_view, 4> interfaceCodes = {"en", "fr", "es", "ja"};
constexpr std::string_view tableName = "Localizable.strings";

bool isInterfaceCode(std::string_view code) {
  for (std::string_view interfaceCode : interfaceCodes) {
    if (code == interfaceCode) {
      return true;
    }
  }
  return false;
}

std::mutex environmentMutex;

// Call only with environmentMutex held, since the reference gives direct access to the shared
// pointer. The first call builds the system environment, even when that call comes from
// setEnvironment.
std::shared_ptr<const Environment> &environmentSlot() {
  static std::shared_ptr<const Environment> slot =
      std::make_shared<const Environment>(Environment::system());
  return slot;
}

// Returns a copy of the pointer, so the environment's functions run without the lock and a caller
// keeps its environment alive while setEnvironment swaps in another.
std::shared_ptr<const Environment> environment() {
  std::lock_guard lock(environmentMutex);
  return environmentSlot();
}

std::optional<std::string> storedAppLanguage(const Environment &environment) {
  // Calling an empty std::function throws, so an environment that leaves this one unset counts as
  // having nothing stored.
  return environment.storedAppLanguage ? environment.storedAppLanguage() : std::nullopt;
}

std::vector<std::string> preferredLanguages(const Environment &environment) {
  return environment.preferredLanguages ? environment.preferredLanguages()
                                        : std::vector<std::string>();
}

std::string languageCode(const Environment &environment) {
  const std::string stored = storedAppLanguage(environment).value_or("system");
  if (isInterfaceCode(stored)) {
    return stored;
  }
  const auto languages = preferredLanguages(environment);
  // "fr-CA" gives "fr". The comparison is case-sensitive, so "FR" matches nothing and ends as
  // "en".
  const std::string first = languages.empty() ? "en" : languages.front().substr(0, 2);
  return isInterfaceCode(first) ? first : "en";
}

// Parsed tables by file, kept while the file keeps its identity, size and modification time:
// the lookup runs for every text shown.
struct FileStamp {
  dev_t device = 0;
  // A file replaced by another of the same size and time still differs here.
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {};

  bool operator==(const FileStamp &other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

struct CachedTable {
  FileStamp stamp;
  std::shared_ptr<const StringsTable> table;
};

std::mutex tablesMutex;
std::map<fs::path, CachedTable> cachedTables;

// The default table of an lproj folder. A missing or unreadable table has no entries, so every
// text shows in English.
std::shared_ptr<const StringsTable> tableIn(const fs::path &folder) {
  // One shared empty table stands for every failure, so callers never get a null pointer.
  static const auto noEntries = std::make_shared<const StringsTable>();
  const fs::path file = folder / tableName;
  struct stat status = {};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return noEntries;
  }
  // The stamp is taken before the file is read. If the file changes in between, the older stamp is
  // stored with the newer text, and the next lookup sees a difference and reads again.
  const FileStamp stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
  // Held while parsing too, so threads asking for the same new table parse it once; the others
  // wait.
  std::lock_guard lock(tablesMutex);
  CachedTable &cached = cachedTables[file];
  // A new cache entry has no table yet, which is tested apart from the stamp.
  if (!cached.table || cached.stamp != stamp) {
    try {
      cached.table = std::make_shared<const StringsTable>(StringsFile::read(file));
    } catch (const StringsFileError &) {
      // The failure is cached with its stamp, so a malformed file is not parsed again for every
      // text, only once its stamp changes.
      cached.table = noEntries;
    }
    cached.stamp = stamp;
  }
  return cached.table;
}

bool isFolder(const fs::path &path) {
  std::error_code error;
  // The overload with an error code returns false for a path that is missing or cannot be
  // examined, where the other would throw.
  return fs::is_directory(path, error);
}

// Only a plain language identifier may name a folder: the preferred languages come from outside.
bool isLanguageIdentifier(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Neither "." nor "/" passes, so a name such as "../x" cannot lead out of the resources
    // folder.
    if (!letterOrDigit && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// The resources' own choice when the interface language has no folder: the first preferred
// language that has one (as written, then its language alone), else English.
std::optional<fs::path> fallbackFolder(const Environment &environment) {
  for (const std::string &language : preferredLanguages(environment)) {
    // "pt-BR" is tried as pt-BR.lproj, then as pt.lproj. Without a separator both candidates are
    // the same text.
    const std::string base = language.substr(0, language.find_first_of("-_"));
    for (const std::string &candidate : {language, base}) {
      const fs::path folder = environment.resourcesFolder / (candidate + ".lproj");
      // The name is checked first, so a refused one never reaches the file system.
      if (isLanguageIdentifier(candidate) && isFolder(folder)) {
        return folder;
      }
    }
  }
  const fs::path english = environment.resourcesFolder / "en.lproj";
  return isFolder(english) ? std::optional(english) : std::nullopt;
}

std::string lookUp(const fs::path &folder, std::string_view key) {
  // This pointer keeps the table alive while the entry is read, even if another thread replaces it
  // in the cache.
  const auto table = tableIn(folder);
  const auto entry = table->find(key);
  return entry == table->end() ? std::string(key) : entry->second;
}

// The POSIX locale that names the language of messages, as the C library chooses it.
std::string posixMessagesLocale() {
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(variable);
    // A variable set to nothing counts as unset: with LC_ALL empty and only LANG set to
    // "fr_CA.UTF-8", the answer is "fr_CA.UTF-8".
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return "";
}

// "fr_CA.UTF-8@euro" becomes "fr-CA"; the C and POSIX locales name no language.
std::string localeIdentifier(std::string_view posixName) {
  std::string identifier(posixName.substr(0, posixName.find_first_of(".@")));
  if (identifier == "C" || identifier == "POSIX") {
    return "";
  }
  for (char &c : identifier) {
    c = c == '_' ? '-' : c;
  }
  return identifier;
}

// With LANGUAGE "fr_CA:en" and LANG "es_ES.UTF-8" as the locale, the list is "fr-CA", "en",
// "es-ES". The locale always comes last, and repeated languages are kept.
std::vector<std::string> posixPreferredLanguages() {
  const std::string locale = localeIdentifier(posixMessagesLocale());
  if (locale.empty()) {
    return {}; // as in gettext, LANGUAGE counts only with a real locale
  }
  std::vector<std::string> languages;
  const char *list = std::getenv("LANGUAGE");
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string language = localeIdentifier(rest.substr(0, colon));
    // Empty items, as in "fr::en", and the C and POSIX names are skipped.
    if (!language.empty()) {
      languages.push_back(language);
    }
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  languages.push_back(locale);
  return languages;
}

} // namespace

namespace AppLocalization {

Environment Environment::system() {
  Environment environment;
  environment.storedAppLanguage = [] { return std::optional<std::string>(); };
  environment.currentLocale = [] { return localeIdentifier(posixMessagesLocale()); };
  environment.preferredLanguages = posixPreferredLanguages;
  environment.resourcesFolder = ApplicationResources::folder();
  return environment;
}

void setEnvironment(Environment environment) {
  // Built before the lock is taken, to keep the locked part short.
  auto replacement = std::make_shared<const Environment>(std::move(environment));
  std::lock_guard lock(environmentMutex);
  environmentSlot() = std::move(replacement);
}

std::string currentLocale() {
  const auto current = environment();
  return current->currentLocale ? current->currentLocale() : std::string();
}

std::string currentLanguageCode() {
  return languageCode(*environment());
}

std::string string(std::string_view key) {
  const auto current = environment();
  // Without a resources folder the path below would be relative to the working directory, so the
  // key is returned at once.
  if (current->resourcesFolder.empty()) {
    return std::string(key);
  }
  const fs::path folder = current->resourcesFolder / (languageCode(*current) + ".lproj");
  // Once the language's own folder exists the fallback is not consulted: a missing table or entry
  // there shows the key, not another language's text.
  if (isFolder(folder)) {
    return lookUp(folder, key);
  }
  const auto fallback = fallbackFolder(*current);
  return fallback ? lookUp(*fallback, key) : std::string(key);
}

} // namespace AppLocalization

std::string tr(std::string_view key) {
  return AppLocalization::string(key);
}
