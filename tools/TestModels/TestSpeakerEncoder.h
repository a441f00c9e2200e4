#pragma once

#include "Array/Safetensors.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"

#include <cstdint>

namespace talvoro::testmodels {

// A speaker encoder small enough for fast tests that keeps the full one's 128 mel bands,
// kernels and dilations (so the same five-frame minimum) and splits its Res2Net blocks into
// four chunks. Every kernel-1 convolution has more than 64 inputs and every wider kernel fewer
// taps than inputs, so loading recognises all its weights as channels-last.
qwen3tts::Qwen3TTSSpeakerEncoderConfig smallSpeakerEncoderConfig();

// Random float32 weights for the speaker encoder of `config`, every key and shape as the
// checkpoint stores them (channels-last) but relative to the encoder ("fc.weight"; a model file
// holds them under "speaker_encoder."). Convolution weights are scaled by 1/sqrt(kernel · inputs),
// so activations stay of order one through every block.
nd::ArrayMap speakerEncoderWeights(const qwen3tts::Qwen3TTSSpeakerEncoderConfig &config,
                                   std::uint64_t seed);

} // namespace talvoro::testmodels
