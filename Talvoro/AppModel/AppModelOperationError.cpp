/*
 * Maps each kind of refusal to one English key in a single switch; the constructor gives that key
 * to std::runtime_error, while message() looks it up again from the stored kind and translates it
 * at each call.
 */
#include "Talvoro/AppModel/AppModelOperationError.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

const char *englishMessage(AppModelOperationError::Kind kind) {
  switch (kind) {
  case AppModelOperationError::Kind::generationInProgress:
    return trKey("Creating speech…");
  case AppModelOperationError::Kind::incompleteModelFolder:
    return trKey("This folder is not a complete Qwen3-TTS Base model.");
  }
  return "";
}

} // namespace

AppModelOperationError::AppModelOperationError(Kind kind)
    : std::runtime_error(englishMessage(kind))
    , kind_(kind) {}

std::string AppModelOperationError::message() const {
  return tr(englishMessage(kind_));
}
