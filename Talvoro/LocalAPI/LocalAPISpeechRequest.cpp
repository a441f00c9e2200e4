/*
 * Decodes a JSON body into a whole LocalAPISpeechRequest or into nothing. The helpers read one key
 * each and keep an absent value, returned as empty, apart from a mistyped one, which they throw.
 * decode catches that, so its caller sees a single kind of refusal.
 */
#include "Talvoro/LocalAPI/LocalAPISpeechRequest.h"

#include "Array/JSONText.h"

#include <nlohmann/json.hpp>

namespace {

struct WrongType {};

std::optional<std::string> optionalText(const nlohmann::json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  if (!found->is_string()) {
    throw WrongType{};
  }
  return found->get<std::string>();
}

std::optional<double> optionalNumber(const nlohmann::json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return std::nullopt;
  }
  // An integer passes too, so 1 becomes 1.0, while the string "1.5" is refused.
  if (!found->is_number()) {
    throw WrongType{};
  }
  return found->get<double>();
}

} // namespace

std::optional<LocalAPISpeechRequest> LocalAPISpeechRequest::decode(std::string_view body) {
  const nlohmann::json object = nd::parseJSONOrDiscarded(body);
  // An array or a bare string parses but ends here too.
  if (!object.is_object()) {
    return std::nullopt;
  }
  try {
    LocalAPISpeechRequest request;
    request.model = optionalText(object, "model");
    std::optional<std::string> input = optionalText(object, "input");
    // Absent and null both end here, but an empty string passes.
    if (!input) {
      return std::nullopt;
    }
    request.input = std::move(*input);
    request.voice = optionalText(object, "voice");
    request.speed = optionalNumber(object, "speed");
    request.language = optionalText(object, "language");
    request.responseFormat = optionalText(object, "response_format");
    return request;
  } catch (const WrongType &) {
    return std::nullopt;
  }
}
