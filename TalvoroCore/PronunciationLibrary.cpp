/*
 * Keeps the user's pronunciation rules in a JSON file and turns them into a replacement map for
 * one language. Loading is lenient: a file that is missing or does not decode gives an empty list.
 * Saving is strict and throws at the first failing step; it checks and creates the folder, encodes
 * the rules, sets a damaged old file aside and then renames a finished new file into place. The
 * rules are not cached here, so each load reads the file again.
 */
#include "TalvoroCore/PronunciationLibrary.h"

#include "TalvoroCore/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view fileName = "pronunciations.json";

// A relative value counts as unset, because the path it names would change with the current
// directory.
std::optional<fs::path> absoluteVariable(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') {
    return std::nullopt;
  }
  return fs::path(value);
}

std::optional<fs::path> homeFolder() {
  if (auto home = absoluteVariable("HOME")) {
    return home;
  }
  passwd entry{};
  passwd *found = nullptr;
  std::string buffer(16384, '\0');
  // getpwuid_r also returns 0 when the user has no entry, and then `found` stays null. The strings
  // of the entry lie in `buffer`, so the path is copied out before the function returns.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::filesystem_error fileError(const std::string &what, const fs::path &path, int error) {
  return fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Creates `folder` and its missing parents, each new one open to the user alone.
void createFolder(const fs::path &folder) {
  std::error_code error;
  if (folder.empty() || fs::is_directory(folder, error)) {
    return;
  }
  // Parents come first, since mkdir makes a single level. The recursion ends at an existing
  // folder, at the root or at an empty path.
  if (folder.has_relative_path() && folder.parent_path() != folder) {
    createFolder(folder.parent_path());
  }
  // EEXIST is accepted because another process may have made the folder since the check above. The
  // name may also belong to a plain file, which the next check refuses.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fileError("cannot create folder", folder, errno);
  }
  if (!fs::is_directory(folder, error)) {
    throw fileError("cannot create folder", folder, ENOTDIR);
  }
}

// The temporary folder is shared by every user: a folder in it is used only when it is a real
// folder of this user's that nobody else may enter, so no one can plant or read the file.
void requirePrivateIfShared(const fs::path &folder) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) {
    return;
  }
  // With /tmp as the temporary folder, /tmp/a/b gives "a/b" and is inspected, while /home/a gives
  // "../home/a" and is not. A result of "." is the temporary folder itself.
  const fs::path relative = folder.lexically_normal().lexically_relative(temporary);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") {
    return;
  }
  // Checking the topmost folder is enough: when other users may not enter it, they cannot reach
  // what lies below.
  const fs::path first = temporary / *relative.begin();
  struct stat status = {};
  // lstat does not follow a symbolic link, so a link placed under this name fails the folder test
  // below.
  if (::lstat(first.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      return; // the caller makes it, open to the user alone
    }
    throw fileError("cannot inspect folder", first, errno);
  }
  // The mask covers all rights of group and others: 0700 leaves 0 and passes, 0755 leaves 055 and
  // is refused.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    throw fileError("folder in the shared temporary folder is not private", first, EACCES);
  }
}

// An empty file gives an empty string, not nullopt; it then fails to parse and counts as damaged.
std::optional<std::string> readFile(const fs::path &file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> stringField(const json &object, const char *key) {
  const auto field = object.find(key);
  if (field == object.end() || !field->is_string()) {
    return std::nullopt;
  }
  return field->get<std::string>();
}

// All four fields must be strings and the id a valid UUID; further keys are ignored.
std::optional<PronunciationRule> decodeRule(const json &object) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  const auto id = stringField(object, "id");
  const auto language = stringField(object, "language");
  const auto source = stringField(object, "source");
  const auto replacement = stringField(object, "replacement");
  if (!id || !language || !source || !replacement) {
    return std::nullopt;
  }
  const auto uuid = UUID::fromString(*id);
  if (!uuid) {
    return std::nullopt;
  }
  return PronunciationRule{*uuid, *language, *source, *replacement};
}

// The rules of a file, or none when it cannot be read or any part of it does not decode.
std::optional<std::vector<PronunciationRule>> decodeFile(const fs::path &file) {
  const auto text = readFile(file);
  if (!text) {
    return std::nullopt;
  }
  const json document = json::parse(*text, nullptr, false);
  if (!document.is_array()) {
    return std::nullopt; // also what a parse failure gives
  }
  std::vector<PronunciationRule> rules;
  for (const json &element : document) {
    auto rule = decodeRule(element);
    if (!rule) {
      // One bad rule rejects the whole file. Were it skipped, the file would pass as intact and
      // the next save would overwrite the rule without keeping a copy.
      return std::nullopt;
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::string encode(const std::vector<PronunciationRule> &rules) {
  json document = json::array();
  for (const PronunciationRule &rule : rules) {
    // nlohmann::json turns a braced list of pairs that start with a string into an object, so this
    // appends one object per rule.
    document.push_back({{"id", rule.id.uuidString()},
                        {"language", rule.language},
                        {"replacement", rule.replacement},
                        {"source", rule.source}});
  }
  // The object keys come out sorted; a text that is not UTF-8 throws instead of being changed.
  return document.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
}

std::string utcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts = {};
  ::gmtime_r(&now, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, length);
}

// One bad byte must not cost the user the whole dictionary: a file that is there but does not
// decode is kept under another name before anything is written over it.
void moveAsideIfDamaged(const fs::path &file) {
  struct stat status = {};
  // The decoded list is tested for presence, not for content: a file holding "[]" is intact and
  // stays. A regular file that cannot be read counts as damaged too.
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || decodeFile(file)) {
    return;
  }
  const std::string stem = file.string() + ".damaged-" + utcTimestamp();
  // The time stamp is exact to the second, so a further damaged file within that second needs a
  // number: the plain name comes first, then "-2" up to "-100".
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const fs::path aside =
        attempt == 1 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(attempt));
    std::error_code error;
    // symlink_status looks at the name itself, so a link whose target is gone still counts as
    // taken.
    if (!fs::exists(fs::symlink_status(aside, error))) {
      fs::rename(file, aside);
      return;
    }
  }
  throw fileError("cannot keep the damaged file aside", file, EEXIST);
}

void writeAll(int descriptor, std::string_view data, const fs::path &path) {
  while (!data.empty()) {
    // write may accept fewer bytes than offered: if it takes 4 of 10, the loop goes on with the
    // remaining 6. An interrupted call is repeated.
    const ssize_t written = ::write(descriptor, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw fileError("cannot write file", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Writes into a temporary file beside `file`, flushes it and renames it over `file`.
void writeAtomically(const fs::path &file, std::string_view data) {
  // The temporary file shares the folder of `file` because rename cannot cross file systems.
  // mkostemp replaces the six X in this string, which from then on holds the real name, and opens
  // the file to the user alone.
  std::string temporary =
      (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    throw fileError("cannot create file", temporary, errno);
  }
  try {
    writeAll(descriptor, data, temporary);
    // Flushed before the rename, so that a crash does not leave the final name on contents that
    // never reached the disk.
    if (::fsync(descriptor) != 0) {
      throw fileError("cannot write file", temporary, errno);
    }
  } catch (...) {
    ::close(descriptor);
    ::unlink(temporary.c_str());
    throw;
  }
  // Closed outside the try block, whose handler would close the descriptor a second time. The
  // error number is saved first because unlink may change errno.
  if (::close(descriptor) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw fileError("cannot write file", temporary, error);
  }
  // rename swaps the name in one step: a reader opens either the old file or the complete new one.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw fileError("cannot replace file", file, error);
  }
}

} // namespace

namespace PronunciationLibrary {

// The first usable location wins: the data folder variable, the home folder, the runtime folder,
// then the temporary folder. In the last one the user number keeps the folders of different users
// apart.
fs::path indexURL() {
  if (auto data = absoluteVariable("XDG_DATA_HOME")) {
    return *data / "Talvoro" / fileName;
  }
  if (auto home = homeFolder()) {
    return *home / ".local" / "share" / "Talvoro" / fileName;
  }
  if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) {
    return *runtime / "Talvoro" / fileName;
  }
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  return (error ? fs::path("/tmp") : temporary) / ("Talvoro-" + std::to_string(::geteuid())) /
         fileName;
}

std::vector<PronunciationRule> load() {
  return load(indexURL());
}

// A missing and a damaged file look the same to the caller. The file stays where it is; save is
// what moves a damaged one aside.
std::vector<PronunciationRule> load(const fs::path &file) {
  return decodeFile(file).value_or(std::vector<PronunciationRule>());
}

void save(const std::vector<PronunciationRule> &rules) {
  save(rules, indexURL());
}

void save(const std::vector<PronunciationRule> &rules, const fs::path &file) {
  const fs::path folder = file.parent_path();
  // Checked before anything is made inside it, and again in case it was planted meanwhile.
  requirePrivateIfShared(folder);
  createFolder(folder);
  requirePrivateIfShared(folder);
  // Encoded before the old file is touched: a text that is not UTF-8 throws here and leaves the
  // file as it was.
  const std::string data = encode(rules);
  moveAsideIfDamaged(file);
  writeAtomically(file, data);
}

std::map<std::string, std::string> replacements(const std::vector<PronunciationRule> &rules,
                                                SpeechLanguage language) {
  std::map<std::string, std::string> map;
  for (const PronunciationRule &rule : rules) {
    const std::string_view source = UnicodeText::trimmed(rule.source);
    const std::string_view replacement = UnicodeText::trimmed(rule.replacement);
    if (source.empty() || replacement.empty()) {
      continue;
    }
    if (rule.language != "all" && rule.language != language.rawValue()) {
      continue;
    }
    // Rules with the same trimmed source share one key, and the later rule wins, even when it is
    // for "all" and the earlier one names the language.
    map.insert_or_assign(std::string(source), std::string(replacement));
  }
  return map;
}

} // namespace PronunciationLibrary
