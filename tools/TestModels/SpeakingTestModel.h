#pragma once

// A small model folder whose takes pass the cloning engine's checks, for tests and for trying the
// application without the full model. Its weights are set by hand rather than drawn:
//
// - the talker says how long a script takes from its tokens, as the engine's own estimate does
//   (a word, a pause mark, a CJK character), and stops with its end-of-speech code once that many
//   frames, less the reference's frames against its transcript, have been spoken; a voice
//   design's description is not spoken, so a designed sample lasts as long as its text. With a
//   transcript, a clip spoken faster than that estimate lengthens every take by the difference
//   and a slower one shortens it (the built-in recording keeps the estimate's pace);
// - the codec decoder plays a voiced pulse train at 150 Hz, smooth and without grit, 1920 samples
//   per frame like the full codec, each frame's pulses a little louder or softer by its first
//   code, so that differently sampled codes give different takes;
// - the speaker encoder's output is its bias, so every recording sounds like every other.
//
// Everything is deterministic: the same call writes the same bytes.

#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <filesystem>
#include <string>

namespace talvoro::testmodels {

// The speaking model's codec: the small codec's sizes with the full codec's 1920 samples per frame
// (decoder rates 3, 4, 8, 5 after two ratio-2 stages) and an encoder of the same frame rate.
qwen3tts::Qwen3TTSTokenizerConfig speakingCodecConfig();

// Creates `folder` when needed and writes config.json, model.safetensors, the test tokenizer and
// speech_tokenizer/ into it, all in float32. `ttsModelType` is "base" for cloning or
// "voice_design". Throws std::runtime_error when writing fails.
void writeSpeakingTestModel(const std::filesystem::path &folder,
                            const std::string &ttsModelType = "base");

} // namespace talvoro::testmodels
