// An audio file as the reference-clip intake reads it (mono float samples at its own rate) and
// as the decoder converts it (24 kHz, mixed down, bounded length).

#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto file = fuzz::writeInput("clip.wav", fuzz::text(data, size));
  try {
    (void)qwen3tts::loadAudioArray(file);
  } catch (const qwen3tts::AudioFileDecoderError &) {
  } catch (const qwen3tts::AudioUtilsError &) {
  }
  try {
    qwen3tts::AudioFileDecoder::Options options;
    options.sampleRate = 24000;
    options.maximumFrames = 24000 * 60;
    (void)qwen3tts::AudioFileDecoder(file, options).readAll();
  } catch (const qwen3tts::AudioFileDecoderError &) {
  }
  return 0;
}
