#pragma once

#include <optional>
#include <string>
#include <string_view>

// The body of a speech request of the local API.
struct LocalAPISpeechRequest {
  std::optional<std::string> model; // accepted and not used
  std::string input;                // the text to speak, exactly as sent
  std::optional<std::string> voice; // the voice's id or name
  std::optional<std::string> responseFormat;
  std::optional<double> speed;
  std::optional<std::string> language;

  // The request that the JSON object `body` holds; none when `body` is not a JSON object, "input"
  // is missing or null, or a present key has the wrong type. A null optional key reads as absent
  // and keys not listed here are ignored.
  static std::optional<LocalAPISpeechRequest> decode(std::string_view body);

  friend bool operator==(const LocalAPISpeechRequest &, const LocalAPISpeechRequest &) = default;
};
