/*
 * Pairs each reason for a failed transcription with one English sentence, used unchanged as what()
 * and as the key that message() translates on every call.
 */
#include "Talvoro/Intake/SpeechTranscriberError.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

const char *englishMessage(SpeechTranscriberError::Kind kind) {
  using Kind = SpeechTranscriberError::Kind;
  // Without a default case, compilers can warn when a new kind has no text.
  switch (kind) {
  case Kind::permissionDenied:
    return trKey(
        "Speech recognition permission was not granted. You can type the transcript instead.");
  case Kind::unavailable:
    return trKey("On-device transcription is unavailable for the current language.");
  case Kind::noSpeech:
    return trKey("No clear speech was detected. You can type the transcript instead.");
  case Kind::engineFailure:
    return trKey(
        "Local transcription could not start. Choose the recording language or type the words "
        "spoken in the sample.");
  }
  // Reached only by a value outside the enumeration.
  return "";
}

} // namespace

SpeechTranscriberError::SpeechTranscriberError(Kind kind)
    : std::runtime_error(englishMessage(kind))
    , kind_(kind) {}

std::string SpeechTranscriberError::message() const {
  return tr(englishMessage(kind_));
}
