/*
 * Turns JSON values into checked C++ values, with Undecodable as the single signal for a wrong
 * shape. The readers build on each other: `member` adds the required check to `optionalMember`,
 * and `uuid` parses what `text` returns.
 */
#include "TalvoroCore/Foundation/JSONFields.h"

#include "Array/JSONText.h"
#include "TalvoroCore/Foundation/AtomicFile.h"

using nlohmann::json;

namespace JSONFields {

const json &member(const json &object, const char *key) {
  const json *value = optionalMember(object, key);
  if (value == nullptr) {
    throw Undecodable();
  }
  return *value;
}

// The pointer refers into `object` and is valid only while that document lives unchanged. A value
// that is not an object has no members, so it gives null too.
const json *optionalMember(const json &object, const char *key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

const json &object(const json &value) {
  if (!value.is_object()) {
    throw Undecodable();
  }
  return value;
}

std::string text(const json &value) {
  if (!value.is_string()) {
    throw Undecodable();
  }
  return value.get<std::string>();
}

std::optional<std::string> optionalText(const json &object, const char *key) {
  const json *value = optionalMember(object, key);
  // Only a missing or null key gives none; a value of another type still throws.
  return value ? std::optional(text(*value)) : std::nullopt;
}

UUID uuid(const json &value) {
  const auto id = UUID::fromString(text(value));
  if (!id) {
    throw Undecodable();
  }
  return *id;
}

std::string pretty(const json &document) {
  // The strict handler is what makes invalid UTF-8 throw rather than be replaced or dropped.
  return document.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
}

std::optional<json> readArray(const std::filesystem::path &file) {
  const auto data = AtomicFile::read(file);
  if (!data) {
    return std::nullopt;
  }
  json document = nd::parseJSONOrDiscarded(*data);
  if (!document.is_array()) {
    return std::nullopt; // also what a parse failure gives
  }
  return document;
}

} // namespace JSONFields
