/*
 * Ties each kind of failure to one English text, which serves both as what() and as the key that
 * message() hands to tr anew at each call.
 */
#include "TalvoroCore/Library/VoiceLibraryError.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

const char *englishMessage(VoiceLibraryError::Kind kind) {
  switch (kind) {
  case VoiceLibraryError::Kind::missingAudio:
    return trKey("The saved voice recording is missing. Create this voice again.");
  }
  return "";
}

} // namespace

VoiceLibraryError::VoiceLibraryError(Kind kind)
    : std::runtime_error(englishMessage(kind))
    , kind_(kind) {}

VoiceLibraryError VoiceLibraryError::missingAudio() {
  return VoiceLibraryError(Kind::missingAudio);
}

std::string VoiceLibraryError::message() const {
  return tr(englishMessage(kind_));
}
