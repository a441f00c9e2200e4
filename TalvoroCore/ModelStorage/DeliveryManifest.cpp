/*
 * Parses the manifest text into plain structs and turns each problem with syntax, keys or types
 * into a DeliveryManifestDecodingError. decode() takes each value through member(), after
 * objectValue() has made sure that it is looking into an object.
 */
#include "TalvoroCore/ModelStorage/DeliveryManifest.h"

#include "Array/JSONText.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Returns a reference into `object`, valid only while the parsed document lives. Callers check for
// an object first; otherwise a wrong type would be reported as a missing key.
const json &member(const json &object, const char *key, json::value_t type) {
  const auto found = object.find(key);
  if (found == object.end()) {
    throw DeliveryManifestDecodingError(std::string("ModelDeliveryManifest.json: key \"") + key +
                                        "\" is missing");
  }
  // The parser stores non-negative integers as unsigned, so both integer types must be accepted.
  // 9223372036854775808 is refused because it does not fit int64, and 1.0 because it is a
  // floating-point number.
  const bool matches =
      type == json::value_t::number_integer
          ? found->is_number_integer() && (!found->is_number_unsigned() ||
                                           found->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
          : found->type() == type;
  if (!matches) {
    throw DeliveryManifestDecodingError(std::string("ModelDeliveryManifest.json: key \"") + key +
                                        "\" has the wrong type");
  }
  return *found;
}

const json &objectValue(const json &value) {
  if (!value.is_object()) {
    throw DeliveryManifestDecodingError("ModelDeliveryManifest.json: an object was expected");
  }
  return value;
}

} // namespace

DeliveryManifest DeliveryManifest::decode(std::string_view text) {
  json root;
  try {
    root = nd::parseJSON(text);
  } catch (const json::exception &error) {
    throw DeliveryManifestDecodingError(std::string("ModelDeliveryManifest.json: ") + error.what());
  }
  DeliveryManifest manifest;
  manifest.schemaVersion =
      member(objectValue(root), "schemaVersion", json::value_t::number_integer).get<std::int64_t>();
  for (const json &value : member(root, "models", json::value_t::array)) {
    const json &entry = objectValue(value);
    // Values in braces are evaluated from left to right, so the first bad key in this order is the
    // one reported.
    manifest.models.push_back(
        {member(entry, "id", json::value_t::string).get<std::string>(),
         member(entry, "required", json::value_t::boolean).get<bool>(),
         member(entry, "lockResource", json::value_t::string).get<std::string>(),
         member(entry, "remoteDirectory", json::value_t::string).get<std::string>(),
         member(entry, "totalBytes", json::value_t::number_integer).get<std::int64_t>()});
  }
  return manifest;
}
