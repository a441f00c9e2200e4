/*
 * Builds the errors that say why a model folder may not be loaded, with one table of English texts
 * behind both forms of the message. Named factory functions call the private constructor, which
 * fills the English text for what() at once. message() instead keeps nothing ready: it looks the
 * same text up through tr at the time of the call and then fills in the path.
 */
#include "TalvoroCore/ModelStorage/QwenModelPreparationError.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

using Kind = QwenModelPreparationError::Kind;

const char *englishFormat(Kind kind) {
  switch (kind) {
  case Kind::damagedModelFile:
    return trKey(
        "The local model file %@ is damaged or unexpected. Download the validated model again.");
  case Kind::missingBundledTokenizer:
    return trKey("Talvoro's local tokenizer resource is missing. Reinstall the application.");
  case Kind::missingModelLock:
    return trKey("Talvoro's model integrity manifest is missing. Reinstall the application.");
  case Kind::unreviewedModel:
    return trKey("This model version has not been validated for this Talvoro release.");
  case Kind::unlockedBuild:
    return trKey("This build of Talvoro has no model integrity lock, so it cannot verify this "
                 "folder. To use a folder you trust, start Talvoro with "
                 "TALVORO_ALLOW_UNVERIFIED_MODEL=1.");
  case Kind::oversizedModelFolder:
    return trKey("This folder holds far more files than a Qwen3-TTS model. Choose the folder of a "
                 "single model.");
  }
  // Reached by a value outside the enumerators alone. The switch has no default, so compilers that
  // check enum switches can report a kind added without a text.
  return "";
}

// The text for a damaged file is the one with a placeholder, so the other kinds skip formatting
// and ignore `path`.
std::string filled(std::string_view format, Kind kind, const std::string &path) {
  return kind == Kind::damagedModelFile ? formatLocalized(format, {FormatArgument(path)})
                                        : std::string(format);
}

} // namespace

// The base class is initialised first, so the text is made from `path` before the last initialiser
// moves it away.
QwenModelPreparationError::QwenModelPreparationError(Kind kind, std::string path)
    : std::runtime_error(filled(englishFormat(kind), kind, path))
    , kind_(kind)
    , path_(std::move(path)) {}

QwenModelPreparationError QwenModelPreparationError::damagedModelFile(std::string path) {
  return {Kind::damagedModelFile, std::move(path)};
}

QwenModelPreparationError QwenModelPreparationError::missingBundledTokenizer() {
  return {Kind::missingBundledTokenizer, {}};
}

QwenModelPreparationError QwenModelPreparationError::missingModelLock() {
  return {Kind::missingModelLock, {}};
}

QwenModelPreparationError QwenModelPreparationError::unreviewedModel() {
  return {Kind::unreviewedModel, {}};
}

QwenModelPreparationError QwenModelPreparationError::unlockedBuild() {
  return {Kind::unlockedBuild, {}};
}

QwenModelPreparationError QwenModelPreparationError::oversizedModelFolder() {
  return {Kind::oversizedModelFolder, {}};
}

std::string QwenModelPreparationError::message() const {
  return filled(tr(englishFormat(kind_)), kind_, path_);
}
