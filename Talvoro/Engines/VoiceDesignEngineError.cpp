/*
 * Maps each kind of voice-design failure to one English text, which serves both as what() and as
 * the key that message() translates.
 */
#include "Talvoro/Engines/VoiceDesignEngineError.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

const char *englishMessage(VoiceDesignEngineError::Kind kind) {
  using Kind = VoiceDesignEngineError::Kind;
  switch (kind) {
  case Kind::incompatibleModel:
    return trKey("Choose a complete Qwen3-TTS VoiceDesign model folder.");
  case Kind::emptyDescription:
    return trKey("Describe the voice you want to create.");
  case Kind::unusableResult:
    return trKey("This voice design was unstable. Adjust the description and try again.");
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

} // namespace

VoiceDesignEngineError::VoiceDesignEngineError(Kind kind)
    : std::runtime_error(englishMessage(kind))
    , kind_(kind) {}

std::string VoiceDesignEngineError::message() const {
  return tr(englishMessage(kind_));
}
