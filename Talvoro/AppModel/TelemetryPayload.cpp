/*
 * Builds the record of one event and writes it as JSON. The building step gives the record a fresh
 * id and brings the duration, take count and error code within their limits through small helpers.
 * The writing step takes the fields as they stand, so a record filled by hand is not bounded
 * again.
 */
#include "Talvoro/AppModel/TelemetryPayload.h"

#include "TalvoroCore/Foundation/UUID.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for the negative values a
// plain char can hold.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Fractions are cut off, not rounded: 1.2345 s gives 1234. A negative duration gives 0, and
// 100,000 s gives the limit of 86,400,000. A finite value whose product overflows to infinity also
// ends at the limit.
std::optional<std::int64_t> milliseconds(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) {
    return std::nullopt;
  }
  // Clamped as a double first: a large duration must not overflow the conversion.
  const double whole = std::trunc(*seconds * 1000);
  return static_cast<std::int64_t>(
      std::clamp(whole, 0.0, double(TelemetryPayload::maximumDurationMilliseconds)));
}

// The first `count` user-perceived characters of `text`, cut between characters so that the
// result stays well-formed.
std::string prefix(const std::string &text, std::size_t count) {
  const icu::UnicodeString utf16 = UnicodeText::utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    return UnicodeText::utf8(utf16.tempSubString(0, static_cast<int32_t>(count)));
  }
  characters->setText(utf16);
  // A UTF-16 offset, moved forward one character boundary at a time. A text shorter than `count`
  // reaches DONE with `end` at its last boundary, so it is returned whole.
  int32_t end = 0;
  for (std::size_t taken = 0; taken < count; ++taken) {
    const int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE) {
      break;
    }
    end = next;
  }
  return UnicodeText::utf8(utf16.tempSubString(0, end));
}

} // namespace

TelemetryPayload TelemetryPayload::make(TelemetryEventName event, std::string installationID,
                                        std::string appVersion, std::string osVersion,
                                        const Details &details) {
  TelemetryPayload payload;
  payload.eventID = lowercased(UUID::random().uuidString());
  payload.installationID = std::move(installationID);
  payload.event = std::string(event.rawValue());
  payload.appVersion = std::move(appVersion);
  payload.osVersion = std::move(osVersion);
  payload.language = details.language;
  payload.voiceKind = details.voiceKind;
  payload.durationMilliseconds = milliseconds(details.duration);
  // 0 becomes 1 and 5 becomes 3; an absent count stays absent rather than becoming 1.
  if (details.takeCount) {
    payload.takeCount = std::clamp(*details.takeCount, 1, 3);
  }
  if (details.errorCode) {
    payload.errorCode = prefix(*details.errorCode, maximumErrorCodeCharacters);
  }
  return payload;
}

std::string TelemetryPayload::json() const {
  // The ordered variant keeps the keys as inserted; nlohmann's default object type would sort
  // them.
  nlohmann::ordered_json object = {{"eventID", eventID},
                                   {"installationID", installationID},
                                   {"event", event},
                                   {"appVersion", appVersion},
                                   {"osVersion", osVersion}};
  const auto addIfPresent = [&](const char *key, const auto &value) {
    if (value) {
      object[key] = *value;
    }
  };
  addIfPresent("language", language);
  addIfPresent("voiceKind", voiceKind);
  addIfPresent("durationMilliseconds", durationMilliseconds);
  addIfPresent("takeCount", takeCount);
  addIfPresent("errorCode", errorCode);
  // Malformed UTF-8 in a value is replaced rather than failing the event.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
