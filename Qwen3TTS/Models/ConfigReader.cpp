/*
 * Turns configuration text into JSON and JSON values into typed C++ values, reporting each refusal
 * with the key path of the value concerned. A file is read whole, then parsed; a reader wraps one
 * object of the result and looks keys up in it. Its typed getters share one pattern: find the key,
 * return the fallback or an empty optional when there is no value, and otherwise pass the value to
 * the strict decoder for that type. Readers keep references into the parsed document, which must
 * stay alive and unchanged while they are used.
 */
#include "Qwen3TTS/Models/ConfigReader.h"

#include "Array/JSONText.h"
#include "Qwen3TTS/Models/ConfigurationError.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

namespace qwen3tts {

namespace {

// Names only the JSON type found. The range variant below prints the value itself, because there
// the type is already a number and its name would explain nothing.
[[noreturn]] void mismatch(const std::string &keyPath, std::string_view expected,
                           const nlohmann::json &found) {
  throw ConfigurationError(ConfigurationError::Kind::typeMismatch, keyPath,
                           "expected " + std::string(expected) + ", found " +
                               std::string(found.type_name()));
}

[[noreturn]] void outOfRange(const std::string &keyPath, std::string_view expected,
                             const nlohmann::json &found) {
  throw ConfigurationError(ConfigurationError::Kind::typeMismatch, keyPath,
                           "expected " + std::string(expected) + ", found " + found.dump());
}

// The JSON library's message without its "[json.exception.<kind>.<id>] " prefix.
std::string plainMessage(const nlohmann::json::exception &error) {
  const std::string_view message = error.what();
  const std::size_t end = message.find("] ");
  if (message.rfind('[', 0) == 0 && end != std::string_view::npos) {
    return std::string(message.substr(end + 2));
  }
  return std::string(message);
}

} // namespace

nlohmann::json parseConfigText(std::string_view text) {
  try {
    return nd::parseJSON(text);
  } catch (const nlohmann::json::exception &error) {
    // A syntax error, and also a number beyond the range of a double (an out_of_range error).
    throw ConfigurationError(ConfigurationError::Kind::dataCorrupted, "",
                             "not valid JSON: " + plainMessage(error));
  }
}

nlohmann::json readConfigFile(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error("cannot open configuration file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::string text;
  char buffer[1 << 14];
  // The last block is usually short, which makes read() report failure although bytes arrived;
  // gcount() keeps them. A file of 20000 bytes comes in as 16384, then 3616, then 0, which ends
  // the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  // The loop ends the same way at the end of the file and on a device error; only the bad bit
  // tells them apart, and without this test a truncated text would go to the parser.
  if (file.bad()) { // a directory, or a failing device
    throw std::filesystem::filesystem_error("cannot read configuration file", path,
                                            std::make_error_code(std::errc::io_error));
  }
  return parseConfigText(text);
}

std::string joinKeyPath(const std::string &parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

std::int64_t decodeInteger(const nlohmann::json &value, const std::string &keyPath) {
  constexpr std::string_view expected = "a 64-bit integer";
  // Must come before the signed test: is_number_integer() is also true for unsigned values, and
  // one above 2^63 - 1 would then turn negative in the conversion instead of being refused.
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      outOfRange(keyPath, expected, value);
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // A number written with a fraction part or an exponent is accepted when it is whole.
    const double number = value.get<double>();
    // The bound is 2^63 because a double holds it exactly, while 2^63 - 1 would round up to it.
    // Hence the upper comparison is strict and the lower one, -2^63, is inclusive. The negated
    // form also refuses NaN. So 4096.0 and 4.096e3 both give 4096, while 0.5 and 1e19 are refused.
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (!(number >= -limit && number < limit) || std::trunc(number) != number) {
      outOfRange(keyPath, expected, value);
    }
    return static_cast<std::int64_t>(number);
  }
  mismatch(keyPath, expected, value);
}

float decodeFloat(const nlohmann::json &value, const std::string &keyPath) {
  if (!value.is_number()) {
    mismatch(keyPath, "a number", value);
  }
  const double number = value.get<double>();
  // Compared as a double, before narrowing, since converting a value outside float's range is
  // undefined. 1e39 is refused; a number within range may still lose precision.
  if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
    outOfRange(keyPath, "a 32-bit float", value);
  }
  return static_cast<float>(number);
}

bool decodeBool(const nlohmann::json &value, const std::string &keyPath) {
  if (!value.is_boolean()) {
    mismatch(keyPath, "a boolean", value);
  }
  return value.get<bool>();
}

std::string decodeString(const nlohmann::json &value, const std::string &keyPath) {
  if (!value.is_string()) {
    mismatch(keyPath, "a string", value);
  }
  return value.get<std::string>();
}

std::vector<std::int64_t> decodeIntegerList(const nlohmann::json &value,
                                            const std::string &keyPath) {
  if (!value.is_array()) {
    mismatch(keyPath, "a list of integers", value);
  }
  std::vector<std::int64_t> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The index goes into the path, so a bad third element of "sizes" is reported as "sizes[2]". A
    // null element is a type mismatch here, unlike a null key, which means absent.
    list.push_back(decodeInteger(value[i], keyPath + "[" + std::to_string(i) + "]"));
  }
  return list;
}

std::map<std::string, std::int64_t> decodeIntegerMap(const nlohmann::json &value,
                                                     const std::string &keyPath) {
  if (!value.is_object()) {
    mismatch(keyPath, "an object of integers", value);
  }
  std::map<std::string, std::int64_t> map;
  for (const auto &[key, entry] : value.items()) {
    // Entries follow the same strict rule as list elements: a null entry is refused, not skipped.
    map.emplace(key, decodeInteger(entry, joinKeyPath(keyPath, key)));
  }
  return map;
}

// Only a reference to the value is stored, so a reader must not be built on a temporary that dies
// before it. The body reports through keyPath_ because the parameter has already been moved from.
ConfigReader::ConfigReader(const nlohmann::json &value, std::string keyPath)
    : object_(value)
    , keyPath_(std::move(keyPath)) {
  if (!value.is_object()) {
    mismatch(keyPath_, "an object", value);
  }
}

// The pointer refers into the document and is not owned by the caller. Treating null as absent
// here gives all getters and nested sections the same rule.
const nlohmann::json *ConfigReader::find(std::string_view key) const {
  const auto entry = object_.find(key);
  if (entry == object_.end() || entry->is_null()) {
    return nullptr;
  }
  return &*entry;
}

// The fallback covers a missing value only: a present value of the wrong type throws. The fallback
// itself is returned unchecked.
std::int64_t ConfigReader::integer(std::string_view key, std::int64_t fallback) const {
  const nlohmann::json *value = find(key);
  return value == nullptr ? fallback : decodeInteger(*value, keyPath(key));
}

float ConfigReader::number(std::string_view key, float fallback) const {
  const nlohmann::json *value = find(key);
  return value == nullptr ? fallback : decodeFloat(*value, keyPath(key));
}

bool ConfigReader::boolean(std::string_view key, bool fallback) const {
  const nlohmann::json *value = find(key);
  return value == nullptr ? fallback : decodeBool(*value, keyPath(key));
}

std::string ConfigReader::string(std::string_view key, std::string fallback) const {
  const nlohmann::json *value = find(key);
  return value == nullptr ? std::move(fallback) : decodeString(*value, keyPath(key));
}

std::vector<std::int64_t> ConfigReader::integers(std::string_view key,
                                                 std::vector<std::int64_t> fallback) const {
  const nlohmann::json *value = find(key);
  return value == nullptr ? std::move(fallback) : decodeIntegerList(*value, keyPath(key));
}

// Keeps a missing list apart from an empty one: a null or absent key gives nullopt, while [] gives
// an optional holding an empty vector.
std::optional<std::vector<std::int64_t>>
ConfigReader::optionalIntegers(std::string_view key) const {
  const nlohmann::json *value = find(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  return decodeIntegerList(*value, keyPath(key));
}

std::optional<std::map<std::string, std::int64_t>>
ConfigReader::optionalIntegerMap(std::string_view key) const {
  const nlohmann::json *value = find(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  return decodeIntegerMap(*value, keyPath(key));
}

} // namespace qwen3tts
