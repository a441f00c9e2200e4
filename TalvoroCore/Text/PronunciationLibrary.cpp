/*
 * Keeps the pronunciation rules in one JSON file and turns them into a lookup from source to
 * replacement. Reading is all or nothing: a single element that does not decode makes the whole
 * file count as undecodable, and the same decoder decides whether a file is moved aside. The
 * overloads without a path pass indexURL() on to those that take one. Nothing is cached, so a
 * caller loads, changes its own list and saves the whole of it.
 */
#include "TalvoroCore/Text/PronunciationLibrary.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/Foundation/AtomicFile.h"
#include "TalvoroCore/Foundation/JSONFields.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view fileName = "pronunciations.json";

// A missing key and a value of another type, such as null or a number, both give nothing, so no
// value is ever converted to text. An empty string counts as present.
std::optional<std::string> stringField(const json &object, const char *key) {
  const auto field = object.find(key);
  if (field == object.end() || !field->is_string()) {
    return std::nullopt;
  }
  return field->get<std::string>();
}

// All four fields must be strings and the id must parse as a UUID; other keys are ignored. The
// language is not compared with the known ones here, and blank texts pass, since replacements()
// filters both.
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
  return JSONFields::decodeArrayFile(file, [](const json &element) {
    auto rule = decodeRule(element);
    if (!rule) {
      throw JSONFields::Undecodable();
    }
    return std::move(*rule);
  });
}

std::string encode(const std::vector<PronunciationRule> &rules) {
  // Starting from an explicit array makes an empty list come out as "[]"; a default json value
  // would be written as "null".
  json document = json::array();
  for (const PronunciationRule &rule : rules) {
    document.push_back({{"id", rule.id.uuidString()},
                        {"language", rule.language},
                        {"replacement", rule.replacement},
                        {"source", rule.source}});
  }
  // The object keys come out sorted; a text that is not UTF-8 throws instead of being changed.
  return document.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
}

// The predicate tells whether the file decodes at all, not whether it holds rules: an empty list
// is a value too.
std::optional<fs::path> setAsideIfDamaged(const fs::path &file) {
  return AtomicFile::moveAsideIfDamaged(
      file, [](const fs::path &found) { return decodeFile(found).has_value(); });
}

} // namespace

namespace PronunciationLibrary {

fs::path indexURL() {
  return ApplicationFolders::applicationFolderOrPrivate() / fileName;
}

std::vector<PronunciationRule> load() {
  return load(indexURL());
}

std::vector<PronunciationRule> load(const fs::path &file) {
  return decodeFile(file).value_or(std::vector<PronunciationRule>());
}

void save(const std::vector<PronunciationRule> &rules) {
  save(rules, indexURL());
}

// The order matters. Encoding comes before the existing file is touched, so a text that cannot be
// encoded throws while that file is still in place. Setting aside comes before the write, which
// would otherwise replace the damaged file.
void save(const std::vector<PronunciationRule> &rules, const fs::path &file) {
  ApplicationFolders::create(file.parent_path());
  const std::string data = encode(rules);
  setAsideIfDamaged(file);
  AtomicFile::write(file, data);
}

std::optional<fs::path> recoverAtStart() {
  return recoverAtStart(indexURL());
}

// Temporaries go first, so they are dealt with even when moving the damaged file then throws.
std::optional<fs::path> recoverAtStart(const fs::path &file) {
  AtomicFile::removeStaleTemporariesOf(file);
  return setAsideIfDamaged(file);
}

// Rules for "all" and for the language rank equally; list order alone decides, so a later "all"
// rule replaces an earlier one for the language. Sources are compared byte by byte after trimming,
// so "SQL" and "sql" stay two entries.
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
    // insert_or_assign lets the later rule win; emplace would keep the first one.
    map.insert_or_assign(std::string(source), std::string(replacement));
  }
  return map;
}

} // namespace PronunciationLibrary
