/*
 * Composes the error's message from a prefix chosen by kind and the caller's detail.
 */
#include "Qwen3TTS/Core/AudioGenerationError.h"

namespace qwen3tts {
namespace {

const char *prefix(AudioGenerationError::Kind kind) {
  switch (kind) {
  case AudioGenerationError::Kind::modelNotInitialized:
    return "Model not initialized: ";
  case AudioGenerationError::Kind::generationFailed:
    return "Generation failed: ";
  case AudioGenerationError::Kind::invalidInput:
    return "Invalid input: ";
  case AudioGenerationError::Kind::audioDecodingFailed:
    return "Audio decoding failed: ";
  case AudioGenerationError::Kind::audioEncodingFailed:
    return "Audio encoding failed: ";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

} // namespace

// The base is initialised first and copies detail into the message, so moving it into detail_
// afterwards is harmless.
AudioGenerationError::AudioGenerationError(Kind kind, std::string detail)
    : std::runtime_error(prefix(kind) + detail)
    , kind_(kind)
    , detail_(std::move(detail)) {}

} // namespace qwen3tts
