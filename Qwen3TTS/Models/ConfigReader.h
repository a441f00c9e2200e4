#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qwen3tts {

// Parses a configuration file's text; text that is not JSON, or holds a number beyond the range
// of a double, is a ConfigurationError (dataCorrupted).
nlohmann::json parseConfigText(std::string_view text);

// Reads and parses a configuration file. A file that cannot be read throws
// std::filesystem::filesystem_error naming the path.
nlohmann::json readConfigFile(const std::filesystem::path &path);

// "parent.key", or "key" at the top level.
std::string joinKeyPath(const std::string &parent, std::string_view key);

// Strict conversions of one present JSON value; a value of another type is a
// ConfigurationError (typeMismatch) naming keyPath. Integers are 64-bit signed: a number with a
// fraction or outside that range is refused. Floats accept any number that fits 32 bits.
std::int64_t decodeInteger(const nlohmann::json &value, const std::string &keyPath);
float decodeFloat(const nlohmann::json &value, const std::string &keyPath);
bool decodeBool(const nlohmann::json &value, const std::string &keyPath);
std::string decodeString(const nlohmann::json &value, const std::string &keyPath);
std::vector<std::int64_t> decodeIntegerList(const nlohmann::json &value,
                                            const std::string &keyPath);
std::map<std::string, std::int64_t> decodeIntegerMap(const nlohmann::json &value,
                                                     const std::string &keyPath);

// The fields of one JSON object under a configuration file's rules: every key optional, an
// absent or null key taking the default, unlisted keys ignored.
class ConfigReader {
public:
  // Refuses a value that is not an object. keyPath names the object in errors, "" for the top.
  ConfigReader(const nlohmann::json &value, std::string keyPath);

  // The value under key, or nullptr when it is absent or null.
  const nlohmann::json *find(std::string_view key) const;
  std::string keyPath(std::string_view key) const { return joinKeyPath(keyPath_, key); }

  std::int64_t integer(std::string_view key, std::int64_t fallback) const;
  float number(std::string_view key, float fallback) const;
  bool boolean(std::string_view key, bool fallback) const;
  std::string string(std::string_view key, std::string fallback) const;
  std::vector<std::int64_t> integers(std::string_view key,
                                     std::vector<std::int64_t> fallback) const;
  std::optional<std::vector<std::int64_t>> optionalIntegers(std::string_view key) const;
  std::optional<std::map<std::string, std::int64_t>> optionalIntegerMap(std::string_view key) const;

  // A nested section read with its own reader, absent when the key is absent or null.
  template <typename Read>
  auto section(std::string_view key, Read read) const
      -> std::optional<decltype(read(std::declval<const ConfigReader &>()))> {
    const nlohmann::json *value = find(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    return read(ConfigReader(*value, keyPath(key)));
  }

private:
  const nlohmann::json &object_;
  std::string keyPath_;
};

} // namespace qwen3tts
