#pragma once

// The speaker encoder: a time-delay network that turns a log-mel spectrogram into one speaker
// embedding per clip. Blocks carry [B, C, T] (batch, channels, frames) between them; each
// convolution runs channels-last. Its keys are those of the checkpoint under "speaker_encoder.".

#include "Array/Array.h"
#include "NN/Conv1d.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/Qwen3TTSModelConfig.h"

#include <cstdint>
#include <memory>

namespace qwen3tts {

// A dilated convolution over reflection-padded time, then relu; keeps the time length.
class TimeDelayNetBlock : public nn::Module {
public:
  TimeDelayNetBlock(std::int64_t inChannels, std::int64_t outChannels, std::int64_t kernelSize,
                    std::int64_t dilation);

  // x [B, inChannels, T] to [B, outChannels, T]; T must exceed `pad`.
  nd::Array forward(const nd::Array &x) const;

  const std::int64_t pad; // dilation · (kernelSize − 1) / 2 steps on each side
  const std::shared_ptr<nn::Conv1d> conv;
};

// Channels split into `scale` chunks; each chunk after the first passes a block together with
// the previous chunk's output, so later chunks see ever wider contexts.
class Res2NetBlock : public nn::Module {
public:
  // scale divides both channel counts.
  Res2NetBlock(std::int64_t inChannels, std::int64_t outChannels, std::int64_t scale,
               std::int64_t kernelSize, std::int64_t dilation);

  nd::Array forward(const nd::Array &x) const;

  const std::int64_t scale;
  const std::shared_ptr<nn::ModuleList<TimeDelayNetBlock>> blocks;
};

// Channel gates from the clip's mean over time.
class SqueezeExcitationBlock : public nn::Module {
public:
  SqueezeExcitationBlock(std::int64_t inChannels, std::int64_t seChannels,
                         std::int64_t outChannels);

  nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<nn::Conv1d> conv1;
  const std::shared_ptr<nn::Conv1d> conv2;
};

// tdnn1, Res2Net, tdnn2 and squeeze-excitation, plus the unprojected input.
class SqueezeExcitationRes2NetBlock : public nn::Module {
public:
  // inChannels must equal outChannels for the residual addition.
  SqueezeExcitationRes2NetBlock(std::int64_t inChannels, std::int64_t outChannels,
                                std::int64_t res2netScale, std::int64_t seChannels,
                                std::int64_t kernelSize, std::int64_t dilation);

  nd::Array forward(const nd::Array &x) const;

  const std::int64_t outChannels;
  const std::shared_ptr<TimeDelayNetBlock> tdnn1;
  const std::shared_ptr<Res2NetBlock> res2netBlock;
  const std::shared_ptr<TimeDelayNetBlock> tdnn2;
  const std::shared_ptr<SqueezeExcitationBlock> seBlock;
};

// Attention-weighted mean and standard deviation over time, per channel.
class AttentiveStatisticsPooling : public nn::Module {
public:
  AttentiveStatisticsPooling(std::int64_t channels, std::int64_t attentionChannels);

  // x [B, C, T] to [B, 2C, 1]: the weighted means, then the weighted deviations.
  nd::Array forward(const nd::Array &x) const;

  const float eps = 1e-12f;
  const std::shared_ptr<TimeDelayNetBlock> tdnn;
  const std::shared_ptr<nn::Conv1d> conv;
};

class Qwen3TTSSpeakerEncoder : public nn::Module {
public:
  // Validates the configuration first (ConfigurationError).
  explicit Qwen3TTSSpeakerEncoder(const Qwen3TTSSpeakerEncoderConfig &config);

  // A log-mel spectrogram [B, T, melDim] to the speaker embedding [B, encDim]. Throws
  // std::invalid_argument when T is below minimumFrames().
  nd::Array forward(const nd::Array &x) const;

  // The fewest spectrogram frames the blocks' reflection padding can mirror.
  std::int64_t minimumFrames() const;

  const Qwen3TTSSpeakerEncoderConfig config;
  const std::vector<std::int64_t> channels;
  // A TimeDelayNetBlock, then three SqueezeExcitationRes2NetBlocks.
  const std::shared_ptr<nn::ModuleList<nn::Module>> blocks;
  const std::shared_ptr<TimeDelayNetBlock> mfa;
  const std::shared_ptr<AttentiveStatisticsPooling> asp;
  const std::shared_ptr<nn::Conv1d> fc;

private:
  std::shared_ptr<TimeDelayNetBlock> block0_;
  std::shared_ptr<SqueezeExcitationRes2NetBlock> blocks_[3];
};

// The model's speaker-embedding operation: audio [N] or [B, N] at sampleRate to the embeddings
// [B, encDim] of `encoder`, which is null for a model without one. Checks in this order, each
// throwing AudioGenerationError: a rate other than 24000 (invalid input "Only 24kHz audio is
// supported for speaker embedding extraction"), no encoder (model not initialized "Speaker
// encoder not available for this model"), audio of another rank, and a clip too short for one
// spectrogram frame or for the encoder's reflection padding (invalid input "Audio too short for
// speaker embedding extraction"; with the defaults, fewer than 1280 samples).
nd::Array extractSpeakerEmbedding(const Qwen3TTSSpeakerEncoder *encoder, const nd::Array &audio,
                                  std::int64_t sampleRate);

} // namespace qwen3tts
