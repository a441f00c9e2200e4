#include "Talvoro/LocalAPI/LocalAPIJSON.h"

std::string LocalAPIJSON::write(const nlohmann::json &value) {
  std::string compact;
  try {
    compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception &) {
    return "{}";
  }
  // Outside strings compact JSON has no slash, so every one found here is inside a string.
  std::string escaped;
  escaped.reserve(compact.size());
  for (const char c : compact) {
    if (c == '/') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

nlohmann::json LocalAPIJSON::errorObject(std::string_view message) {
  return {{"error", {{"message", message}, {"type", "local_api_error"}}}};
}
