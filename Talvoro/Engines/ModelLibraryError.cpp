/*
 * Sorts a caught exception by rethrowing it and matching its type: the speech library's errors get
 * one of the application's texts, any other error gets none. Both public functions go through
 * messageKey, so an error is logged under exactly the same condition as it gets a text.
 */
#include "Talvoro/Engines/ModelLibraryError.h"

#include "Array/ArrayError.h"
#include "NN/LayerError.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerError.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "Tokenizer/TokenizerError.h"

#include <QLoggingCategory>

namespace {

Q_LOGGING_CATEGORY(modelLibraryLog, "talvoro.model-library")

const char *generationMessage(qwen3tts::AudioGenerationError::Kind kind) {
  using Kind = qwen3tts::AudioGenerationError::Kind;
  switch (kind) {
  case Kind::modelNotInitialized:
    return trKey("The voice model is not loaded yet. Try again.");
  case Kind::generationFailed:
    return trKey("The voice model could not speak this text. Try again, or choose another voice.");
  case Kind::invalidInput:
    return trKey("The voice model could not use this text or this voice's recording.");
  case Kind::audioDecodingFailed:
    return trKey("The voice's recording could not be read.");
  case Kind::audioEncodingFailed:
    return trKey("The take could not be written as audio.");
  }
  // Every listed kind returns above, so only a value outside the enumeration gets here.
  return trKey("The voice model could not speak this text. Try again, or choose another voice.");
}

// The English key of the application's text, or none when the error is not the library's.
const char *messageKey(const std::exception_ptr &error) {
  // An exception_ptr can't be inspected directly, so it is thrown again and caught by type. The
  // pointer must not be null: rethrowing a null one is undefined behaviour.
  try {
    std::rethrow_exception(error);
  } catch (const qwen3tts::AudioGenerationError &failure) {
    return generationMessage(failure.kind());
  } catch (const qwen3tts::ConfigurationError &) {
  } catch (const qwen3tts::Qwen3TTSSpeechTokenizerError &) {
  } catch (const talvoro::TokenizerError &) {
  } catch (const nd::ArrayError &) {
  } catch (const nn::LayerError &) {
  } catch (...) {
    return nullptr;
  }
  // The five empty handlers above all end here and share this text; only AudioGenerationError is
  // told apart by kind.
  return trKey("The model folder's files could not be used. Choose a complete Qwen3-TTS model "
               "folder, then try again.");
}

} // namespace

namespace ModelLibraryError {

std::optional<std::string> message(const std::exception_ptr &error) {
  const char *key = messageKey(error);
  // The key becomes text in the current language only here.
  return key ? std::optional(tr(key)) : std::nullopt;
}

void logDetail(const std::exception_ptr &error) {
  if (!messageKey(error)) {
    return;
  }
  // Thrown a second time because messageKey returns only the key, not the exception and its
  // description.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &failure) {
    qCWarning(modelLibraryLog).noquote() << "The model library failed:" << failure.what();
  }
}

} // namespace ModelLibraryError
