/*
 * Turns delivery failures into text, in English for what() and translated for message(). The
 * factory functions choose a kind and the values it needs, and filled() puts these into the kind's
 * format, using formattedByteCount() for disk sizes. Both texts come from the same formats, so
 * they differ only in language and number style.
 */
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

#include <array>
#include <charconv>
#include <cmath>

namespace {

using Kind = ModelDeliveryError::Kind;

// The placeholders must match the arguments that filled() passes for the kind in number, order and
// type. For insufficientDisk the needed size comes first, then the available one.
const char *englishFormat(Kind kind) {
  switch (kind) {
  case Kind::invalidManifest:
    return trKey("The model download manifest is invalid: %@");
  case Kind::insufficientDisk:
    return trKey("Not enough free space. Talvoro needs %@; %@ is available.");
  case Kind::serverStatus:
    return trKey("The model server returned HTTP %d.");
  case Kind::incompleteFile:
    return trKey("The download of %@ is incomplete.");
  case Kind::checksumMismatch:
    return trKey("The downloaded model file %@ did not pass validation.");
  case Kind::missingManifest:
    return trKey("The model download manifest is missing. Reinstall Talvoro.");
  case Kind::invalidResponse:
    return trKey("The model server returned an invalid response.");
  case Kind::invalidRange:
    return trKey("The model server could not safely resume the download.");
  case Kind::unavailable:
    return trKey("Model delivery is unavailable in this build.");
  }
  return "";
}

std::string text(std::string_view key, bool translated) {
  return translated ? tr(key) : std::string(key);
}

// Whole numbers up to kilobytes, one decimal for megabytes and two above, trailing zeros
// dropped, as file sizes are usually shown.
std::string decimal(double value, int digits, bool translated) {
  std::array<char, 64> buffer{};
  // to_chars writes a point whatever the C locale is, which the trimming and the replacement below
  // depend on.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, digits);
  std::string number(buffer.data(), result.ptr);
  // Zeros may go only after a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2", but
  // "500" without this test would shrink to "5".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') {
      number.pop_back();
    }
    if (number.back() == '.') {
      number.pop_back();
    }
  }
  const std::string language = translated ? AppLocalization::currentLanguageCode() : "en";
  // These two languages write a decimal comma, so 1.5 becomes "1,5". Untranslated text keeps the
  // point.
  if (language == "fr" || language == "es") {
    for (char &character : number) {
      character = character == '.' ? ',' : character;
    }
  }
  return number;
}

} // namespace

std::string formattedByteCount(std::int64_t bytes, bool translated) {
  struct Unit {
    const char *format;
    double size;
    int digits;
  };
  // Must stay ordered from large to small, since the loop takes the first unit that fits.
  // 1,500,000 bytes are below 1e9 but reach 1e6, which gives "1.5 MB".
  static constexpr std::array<Unit, 4> units = {{{trKey("%@ TB"), 1e12, 2},
                                                 {trKey("%@ GB"), 1e9, 2},
                                                 {trKey("%@ MB"), 1e6, 1},
                                                 {trKey("%@ KB"), 1e3, 0}}};
  // The absolute value only selects the unit; the sign stays in the number, so -2,000,000 reads
  // "-2 MB". The unit is chosen before rounding, so 999,999 bytes read "1000 KB".
  const double magnitude = std::fabs(double(bytes));
  for (const Unit &unit : units) {
    if (magnitude >= unit.size) {
      return formatLocalized(text(unit.format, translated),
                             {decimal(double(bytes) / unit.size, unit.digits, translated)});
    }
  }
  return formatLocalized(text(trKey("%@ bytes"), translated), {FormatArgument(bytes)});
}

// The base class is initialised before the members, so filled() gets everything as parameters and
// `detail` is moved only after it has been read.
ModelDeliveryError::ModelDeliveryError(Kind kind, std::string detail, std::int64_t required,
                                       std::int64_t available, int statusCode)
    : std::runtime_error(filled(kind, detail, required, available, statusCode, false))
    , kind_(kind)
    , detail_(std::move(detail))
    , required_(required)
    , available_(available)
    , statusCode_(statusCode) {}

std::string ModelDeliveryError::filled(Kind kind, const std::string &detail, std::int64_t required,
                                       std::int64_t available, int statusCode, bool translated) {
  const std::string format = text(englishFormat(kind), translated);
  switch (kind) {
  case Kind::invalidManifest:
  case Kind::incompleteFile:
  case Kind::checksumMismatch:
    return formatLocalized(format, {FormatArgument(detail)});
  case Kind::insufficientDisk:
    return formatLocalized(format, {formattedByteCount(required, translated),
                                    formattedByteCount(available, translated)});
  case Kind::serverStatus:
    return formatLocalized(format, {FormatArgument(statusCode)});
  // The remaining kinds have formats without placeholders. A new kind that carries a value needs
  // its own case above, or its placeholder would be shown as it stands.
  default:
    return format;
  }
}

// Built anew from the stored values on each call, while what() keeps the English text made at
// construction.
std::string ModelDeliveryError::message() const {
  return filled(kind_, detail_, required_, available_, statusCode_, true);
}

ModelDeliveryError ModelDeliveryError::invalidManifest(std::string detail) {
  return {Kind::invalidManifest, std::move(detail)};
}

// Both sizes have the same type, so the compiler would not notice them swapped; the required one
// goes first here, in the constructor and in the format.
ModelDeliveryError ModelDeliveryError::insufficientDisk(std::int64_t required,
                                                        std::int64_t available) {
  return {Kind::insufficientDisk, {}, required, available};
}

// The empty detail and the two zeros only fill the places before the status code; filled() does
// not read them for this kind.
ModelDeliveryError ModelDeliveryError::serverStatus(int statusCode) {
  return {Kind::serverStatus, {}, 0, 0, statusCode};
}

ModelDeliveryError ModelDeliveryError::incompleteFile(std::string fileName) {
  return {Kind::incompleteFile, std::move(fileName)};
}

ModelDeliveryError ModelDeliveryError::checksumMismatch(std::string path) {
  return {Kind::checksumMismatch, std::move(path)};
}

ModelDeliveryError ModelDeliveryError::missingManifest() {
  return {Kind::missingManifest, {}};
}

ModelDeliveryError ModelDeliveryError::invalidResponse() {
  return {Kind::invalidResponse, {}};
}

ModelDeliveryError ModelDeliveryError::invalidRange() {
  return {Kind::invalidRange, {}};
}

ModelDeliveryError ModelDeliveryError::unavailable() {
  return {Kind::unavailable, {}};
}
