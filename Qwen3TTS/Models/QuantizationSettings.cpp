/*
 * Reads the quantization part of a configuration into a default setting and a map of per-module
 * exceptions. The default and each per-layer object pass through the same decodeSetting, so they
 * obey the same rules, and errors raised here carry the path of the offending key.
 */
#include "Qwen3TTS/Models/QuantizationSettings.h"

#include "Qwen3TTS/Models/ConfigReader.h"
#include "Qwen3TTS/Models/ConfigurationError.h"

#include <array>
#include <string_view>

namespace qwen3tts {

namespace {

// Keys of a `quantization` object that are not module paths.
constexpr std::array<std::string_view, 6> settingKeys = {
    "group_size", "bits", "mode", "quant_method", "linear_class", "quantization_mode"};

bool isSettingKey(std::string_view key) {
  for (const std::string_view settingKey : settingKeys) {
    if (key == settingKey) {
      return true;
    }
  }
  return false;
}

// Turns the null that find gives for an absent key into an error, so callers need no null test.
const nlohmann::json &required(const ConfigReader &reader, std::string_view key) {
  const nlohmann::json *value = reader.find(key);
  if (value == nullptr) {
    throw ConfigurationError(ConfigurationError::Kind::dataCorrupted, reader.keyPath(key),
                             "required key is missing");
  }
  return *value;
}

QuantizationMode decodeMode(const ConfigReader &reader) {
  // A missing mode counts as affine; an unknown one throws.
  const std::string mode = reader.string("mode", "affine");
  if (mode == "affine") {
    return QuantizationMode::affine;
  }
  if (mode == "mxfp4") {
    return QuantizationMode::mxfp4;
  }
  throw ConfigurationError(ConfigurationError::Kind::dataCorrupted, reader.keyPath("mode"),
                           "unknown quantization mode \"" + mode + "\"");
}

// A per-layer object must state its own group_size and bits, since nothing is inherited from the
// default setting.
QuantizationSetting decodeSetting(const ConfigReader &reader) {
  QuantizationSetting setting;
  setting.groupSize = decodeInteger(required(reader, "group_size"), reader.keyPath("group_size"));
  setting.bits = decodeInteger(required(reader, "bits"), reader.keyPath("bits"));
  setting.mode = decodeMode(reader);
  return setting;
}

} // namespace

std::optional<PerLayerQuantization> decodeQuantization(const nlohmann::json &topLevel) {
  const ConfigReader root(topLevel, "");
  // Called only for its check, and before the quantization lookup, so an unquantised configuration
  // needs a model_type too.
  decodeString(required(root, "model_type"), "model_type");
  const nlohmann::json *object = root.find("quantization");
  if (object == nullptr) {
    return std::nullopt;
  }
  const ConfigReader reader(*object, "quantization");
  PerLayerQuantization result;
  result.quantization = decodeSetting(reader);
  for (const auto &[key, value] : object->items()) {
    // Settings and module paths share one object, so the setting keys are passed over here.
    if (isSettingKey(key)) {
      continue;
    }
    if (value.is_boolean()) {
      // Only false is recorded; true leaves the module out of the map.
      if (!value.get<bool>()) {
        result.perLayerQuantization.emplace(key, QuantizationOption::skip());
      }
      continue;
    }
    if (!value.is_object()) {
      throw ConfigurationError(ConfigurationError::Kind::typeMismatch, reader.keyPath(key),
                               "expected a boolean or a quantization setting");
    }
    // The nested reader starts from this entry's path, so its errors point into the entry.
    result.perLayerQuantization.emplace(
        key, QuantizationOption::quantize(decodeSetting(ConfigReader(value, reader.keyPath(key)))));
  }
  return result;
}

} // namespace qwen3tts
