#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

// One entry of the local API's voice list.
struct LocalAPIVoice {
  std::string id;   // the voice's identifier as a lower-case UUID text
  std::string name; // the voice's display name
  std::string kind; // "built_in" for a voice that ships with the application, else "custom"
  std::optional<std::string> nativeLanguage; // a speech-language raw value such as "french"

  friend bool operator==(const LocalAPIVoice &, const LocalAPIVoice &) = default;
};

// {"id":…,"kind":…,"name":…,"native_language":…}; "native_language" is left out when absent.
void to_json(nlohmann::json &json, const LocalAPIVoice &voice);
