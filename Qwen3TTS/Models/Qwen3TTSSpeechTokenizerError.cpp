/*
 * Turns each error kind into the fixed text that what() returns, and keeps the kind for callers
 * that branch on it.
 */
#include "Qwen3TTS/Models/Qwen3TTSSpeechTokenizerError.h"

namespace qwen3tts {
namespace {

const char *message(Qwen3TTSSpeechTokenizerError::Kind kind) {
  switch (kind) {
  case Qwen3TTSSpeechTokenizerError::Kind::encoderNotAvailable:
    return "Speech tokenizer encoder is not available for the loaded model. Voice cloning (ICL "
           "mode) requires speech tokenizer encoder weights.";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "";
}

} // namespace

Qwen3TTSSpeechTokenizerError::Qwen3TTSSpeechTokenizerError(Kind kind)
    : std::runtime_error(message(kind))
    , kind_(kind) {}

} // namespace qwen3tts
