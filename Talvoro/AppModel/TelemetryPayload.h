#pragma once

#include "Talvoro/AppModel/TelemetryEventName.h"

#include <cstdint>
#include <optional>
#include <string>

// The JSON body of one diagnostics event. It names the event and the versions and, for some
// events, a language, a voice kind, a duration, a take count or an error type; never any text,
// name, audio or path of the user's.
struct TelemetryPayload {
  // The values an event may carry besides its name, as the application has them.
  struct Details {
    std::optional<std::string> language = {};  // a speech-language raw value such as "french"
    std::optional<std::string> voiceKind = {}; // "built_in", "custom" or "designed"
    std::optional<double> duration = {};       // seconds
    std::optional<int> takeCount = {};
    std::optional<std::string> errorCode = {}; // the fixed name of an error type, not its message
  };

  static constexpr std::int64_t maximumDurationMilliseconds = 86'400'000; // one day
  static constexpr std::size_t maximumErrorCodeCharacters = 80;

  // The payload of a new event with a fresh random `eventID`: the duration in whole
  // milliseconds clamped to one day (left out when it is not a finite number), the take count
  // clamped to 1 to 3, the error code cut to its first 80 characters.
  static TelemetryPayload make(TelemetryEventName event, std::string installationID,
                               std::string appVersion, std::string osVersion,
                               const Details &details);

  // Compact JSON with the keys in field order; absent values are left out, not written as null.
  std::string json() const;

  std::string eventID; // a lower-case UUID text
  std::string installationID;
  std::string event;
  std::string appVersion;
  std::string osVersion;
  std::optional<std::string> language;
  std::optional<std::string> voiceKind;
  std::optional<std::int64_t> durationMilliseconds;
  std::optional<int> takeCount;
  std::optional<std::string> errorCode;
};
