/*
 * Gives each reason for a failed recording one English sentence, which is both the what() text and
 * the key that message() translates on every call.
 */
#include "Talvoro/Intake/VoiceRecorderError.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

const char *englishMessage(VoiceRecorderError::Kind kind) {
  using Kind = VoiceRecorderError::Kind;
  switch (kind) {
  case Kind::permissionDenied:
    return trKey("Microphone access is required to record a voice.");
  case Kind::couldNotStart:
    return trKey("Talvoro could not start the microphone.");
  case Kind::recordingTooShort:
    return trKey("Keep reading until at least three seconds have been recorded.");
  }
  // Reached only by a value outside the enumeration.
  return "";
}

} // namespace

VoiceRecorderError::VoiceRecorderError(Kind kind)
    : std::runtime_error(englishMessage(kind))
    , kind_(kind) {}

std::string VoiceRecorderError::message() const {
  return tr(englishMessage(kind_));
}
