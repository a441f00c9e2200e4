#pragma once

#include "TalvoroCore/Foundation/UUID.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Strict reading and the common writing of the application's JSON files (internal). A required
// key that is missing or null, or a value of the wrong type, throws Undecodable: the files are
// read whole or not at all. Keys a record does not know are never looked at.
namespace JSONFields {

struct Undecodable {};

// The value under `key`, which must be present and not null.
const nlohmann::json &member(const nlohmann::json &object, const char *key);
// The value under `key`; none when it is missing or null.
const nlohmann::json *optionalMember(const nlohmann::json &object, const char *key);

// The object itself, which must be a JSON object.
const nlohmann::json &object(const nlohmann::json &value);
std::string text(const nlohmann::json &value);
std::optional<std::string> optionalText(const nlohmann::json &object, const char *key);
// A UUID in the canonical text, in either case.
UUID uuid(const nlohmann::json &value);

// Two-space indentation, keys sorted (as nlohmann's objects keep them), a final line feed. A
// text that is not UTF-8 throws nlohmann::json::type_error instead of being changed.
std::string pretty(const nlohmann::json &document);

// The JSON array stored in `file`; none when the file cannot be read or holds anything else.
std::optional<nlohmann::json> readArray(const std::filesystem::path &file);

// Every element of the array in `file` through `decode`; none when there is no such array or an
// element throws Undecodable.
template <class Decode>
auto decodeArrayFile(const std::filesystem::path &file, Decode decode)
    -> std::optional<std::vector<std::invoke_result_t<Decode, const nlohmann::json &>>> {
  const auto document = readArray(file);
  if (!document) {
    return std::nullopt;
  }
  std::vector<std::invoke_result_t<Decode, const nlohmann::json &>> records;
  try {
    for (const nlohmann::json &element : *document) {
      records.push_back(decode(element));
    }
  } catch (const Undecodable &) {
    return std::nullopt;
  }
  return records;
}

} // namespace JSONFields
