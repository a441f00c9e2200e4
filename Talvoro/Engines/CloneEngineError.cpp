/*
 * Gives each failure kind one English sentence that serves both as the exception's what() text and
 * as the key that message() translates on every call, so changing a sentence here also changes its
 * translation key.
 */
#include "Talvoro/Engines/CloneEngineError.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

const char *englishMessage(CloneEngineError::Kind kind) {
  using Kind = CloneEngineError::Kind;
  switch (kind) {
  case Kind::modelMissing:
    return trKey("The local voice model is not ready.");
  case Kind::incompatibleModel:
    return trKey(
        "The selected model does not support voice cloning. Choose a Qwen3-TTS Base model.");
  case Kind::qualityThresholdNotMet:
    return trKey("Talvoro could not produce a clean, faithful take yet. Try generating again.");
  case Kind::scriptTooShort:
    return trKey("This script is too short for a faithful take in this voice. Add a few words and "
                 "create speech again.");
  case Kind::emptyText:
    return trKey("Write something to create speech.");
  }
  // Keeps the result non-null for a value outside the enumerators, since std::runtime_error must
  // not be built from a null pointer.
  return "";
}

} // namespace

CloneEngineError::CloneEngineError(Kind kind)
    : std::runtime_error(englishMessage(kind))
    , kind_(kind) {}

std::string CloneEngineError::message() const {
  return tr(englishMessage(kind_));
}
