/*
 * Turns each failure kind into the sentence the client reads and the HTTP status it is sent with.
 * The sentence is fixed at construction, while the status is worked out from the stored kind on
 * request.
 */
#include "Talvoro/LocalAPI/LocalAPIGenerationError.h"

namespace {

const char *description(LocalAPIGenerationError::Kind kind) {
  using Kind = LocalAPIGenerationError::Kind;
  switch (kind) {
  case Kind::appUnavailable:
    return "Talvoro is not available.";
  case Kind::modelUnavailable:
    return "The local voice model is not installed.";
  // Ends in a colon and a space because modelRefused() appends the reason to it.
  case Kind::modelRefused:
    return "The local voice model folder was found but refused: ";
  case Kind::voiceNotFound:
    return "The requested voice was not found.";
  case Kind::unsupportedFormat:
    return "This version of the local API currently returns wav audio only.";
  case Kind::unsupportedSpeed:
    return "Custom speed is not supported yet. Use 1.0.";
  case Kind::unsupportedLanguage:
    return "The requested language is not supported by Talvoro.";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new kind is left out of the switch.
  return "";
}

} // namespace

LocalAPIGenerationError::LocalAPIGenerationError(Kind kind)
    : LocalAPIGenerationError(kind, description(kind)) {}

LocalAPIGenerationError::LocalAPIGenerationError(Kind kind, const std::string &description)
    : std::runtime_error(description)
    , kind_(kind) {}

LocalAPIGenerationError LocalAPIGenerationError::modelRefused(const std::string &reason) {
  return {Kind::modelRefused, description(Kind::modelRefused) + reason};
}

int LocalAPIGenerationError::status() const noexcept {
  switch (kind_) {
  case Kind::appUnavailable:
    return 500;
  case Kind::modelUnavailable:
  case Kind::modelRefused:
    return 503;
  case Kind::voiceNotFound:
    return 404;
  case Kind::unsupportedFormat:
  case Kind::unsupportedSpeed:
  case Kind::unsupportedLanguage:
    return 400;
  }
  // A value outside the enumerators counts as an internal error.
  return 500;
}
