// The model's config.json and the codec's speech_tokenizer/config.json, read and checked as the
// loader does.

#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  try {
    // A ConfigurationError is the one accepted way to refuse the text; another exception type
    // leaves the function and ends the run as a finding.
    const auto config = qwen3tts::Qwen3TTSModelConfig::fromJsonText(text);
    config.validate();
    (void)config.codecEosTokenId();
    (void)config.mropeSection();
  } catch (const qwen3tts::ConfigurationError &) {
  }
  // A separate try, so text refused as a model configuration still reaches the codec's reader.
  try {
    qwen3tts::Qwen3TTSTokenizerConfig::fromJsonText(text).validate();
  } catch (const qwen3tts::ConfigurationError &) {
  }
  return 0;
}
