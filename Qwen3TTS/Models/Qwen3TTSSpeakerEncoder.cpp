/*
 * Turns a 24 kHz clip into one fixed-length speaker vector. extractSpeakerEmbedding checks its
 * input, computes the mel spectrogram and hands it to Qwen3TTSSpeakerEncoder::forward. There a
 * first convolution block feeds three residual blocks in a chain, their outputs are stacked and
 * mixed by mfa, asp collapses time into weighted statistics, and fc projects those to the
 * embedding. The frame count stays the same up to the pooling, so minimumFrames can judge the
 * input length once for the whole network.
 */
#include "Qwen3TTS/Models/Qwen3TTSSpeakerEncoder.h"

#include "Array/Activations.h"
#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/MelSpectrogram.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwen3tts {
namespace {

// The front end the encoder was trained on: 24 kHz audio, 128 bands up to 12 kHz.
constexpr std::int64_t embeddingSampleRate = 24000;
constexpr std::int64_t melFftSize = 1024;
// Has to equal the encoder's config.melDim, or forward rejects the spectrogram.
constexpr std::int64_t melBands = 128;
constexpr std::int64_t melHopSize = 256;
constexpr float melMaxHz = 12000.0f;

// [B, C, T] ↔ [B, T, C]: blocks carry channels first, convolutions run channels-last.
nd::Array swapLastAxes(const nd::Array &x) {
  return nd::transpose(x, {0, 2, 1});
}

std::shared_ptr<nn::Conv1d> pointwise(std::int64_t inChannels, std::int64_t outChannels) {
  return std::make_shared<nn::Conv1d>(inChannels, outChannels, 1);
}

// Checked before any member is built from it.
const Qwen3TTSSpeakerEncoderConfig &validated(const Qwen3TTSSpeakerEncoderConfig &config) {
  config.validate();
  return config;
}

} // namespace

// A kernel of 5 with dilation 2 spans 9 steps, so 4 on each side make up for the 8 the convolution
// removes. The length is kept only when dilation * (kernelSize - 1) is even, because the halving
// is an integer division.
TimeDelayNetBlock::TimeDelayNetBlock(std::int64_t inChannels, std::int64_t outChannels,
                                     std::int64_t kernelSize, std::int64_t dilation)
    : pad(dilation * (kernelSize - 1) / 2)
    , conv(child("conv", std::make_shared<nn::Conv1d>(inChannels, outChannels, kernelSize,
                                                      nn::Conv1dOptions{.dilation = dilation}))) {}

nd::Array TimeDelayNetBlock::forward(const nd::Array &x) const {
  return nd::relu(swapLastAxes(conv->forward(reflectPad1d(swapLastAxes(x), pad))));
}

Res2NetBlock::Res2NetBlock(std::int64_t inChannels, std::int64_t outChannels, std::int64_t scale,
                           std::int64_t kernelSize, std::int64_t dilation)
    : scale(scale)
    , blocks(child("blocks", std::make_shared<nn::ModuleList<TimeDelayNetBlock>>())) {
  // Chunk 0 has no block, so a scale of 8 over 512 channels builds 7 blocks of 64 channels, and a
  // scale of 1 builds none.
  for (std::int64_t k = 1; k < scale; ++k) {
    blocks->append(std::make_shared<TimeDelayNetBlock>(inChannels / scale, outChannels / scale,
                                                       kernelSize, dilation));
  }
}

// With scale 4 the outputs are y0 = x0, y1 = b0(x1), y2 = b1(x2 + y1) and y3 = b2(x3 + y2). The
// sums need each block to return as many channels as a chunk has.
nd::Array Res2NetBlock::forward(const nd::Array &x) const {
  const std::vector<nd::Array> chunks = nd::split(x, scale, 1);
  std::vector<nd::Array> outputs{chunks[0]};
  for (std::size_t k = 1; k < chunks.size(); ++k) {
    const nd::Array input = k == 1 ? chunks[k] : nd::add(chunks[k], outputs.back());
    outputs.push_back((*blocks)[k - 1].forward(input));
  }
  return nd::concatenate(outputs, 1);
}

SqueezeExcitationBlock::SqueezeExcitationBlock(std::int64_t inChannels, std::int64_t seChannels,
                                               std::int64_t outChannels)
    : conv1(child("conv1", pointwise(inChannels, seChannels)))
    , conv2(child("conv2", pointwise(seChannels, outChannels))) {}

nd::Array SqueezeExcitationBlock::forward(const nd::Array &x) const {
  // Averaging leaves [B, C, 1], swapped to [B, 1, C] so that both convolutions run on it
  // channels-last. The sigmoid gates go back to [B, C, 1] and broadcast over time, scaling each
  // channel of x by a factor between 0 and 1.
  const nd::Array squeezed = swapLastAxes(nd::mean(x, 2, true));
  const nd::Array gates = nd::sigmoid(conv2->forward(nd::relu(conv1->forward(squeezed))));
  return nd::multiply(x, swapLastAxes(gates));
}

SqueezeExcitationRes2NetBlock::SqueezeExcitationRes2NetBlock(
    std::int64_t inChannels, std::int64_t outChannels, std::int64_t res2netScale,
    std::int64_t seChannels, std::int64_t kernelSize, std::int64_t dilation)
    : outChannels(outChannels)
    , tdnn1(child("tdnn1", std::make_shared<TimeDelayNetBlock>(inChannels, outChannels, 1, 1)))
    , res2netBlock(child("res2net_block",
                         std::make_shared<Res2NetBlock>(outChannels, outChannels, res2netScale,
                                                        kernelSize, dilation)))
    , tdnn2(child("tdnn2", std::make_shared<TimeDelayNetBlock>(outChannels, outChannels, 1, 1)))
    , seBlock(child("se_block", std::make_shared<SqueezeExcitationBlock>(outChannels, seChannels,
                                                                         outChannels))) {}

nd::Array SqueezeExcitationRes2NetBlock::forward(const nd::Array &x) const {
  return nd::add(seBlock->forward(tdnn2->forward(res2netBlock->forward(tdnn1->forward(x)))), x);
}

AttentiveStatisticsPooling::AttentiveStatisticsPooling(std::int64_t channels,
                                                       std::int64_t attentionChannels)
    : tdnn(
          child("tdnn", std::make_shared<TimeDelayNetBlock>(3 * channels, attentionChannels, 1, 1)))
    , conv(child("conv", pointwise(attentionChannels, channels))) {}

nd::Array AttentiveStatisticsPooling::forward(const nd::Array &x) const {
  const nd::Shape &shape = x.shape();
  const nd::Array epsilon(eps);
  const nd::Array mean = nd::broadcastTo(nd::mean(x, 2, true), shape);
  const nd::Array deviation =
      nd::broadcastTo(nd::sqrt(nd::add(nd::variance(x, 2, true), epsilon)), shape);
  const nd::Array attention = nd::tanh(tdnn->forward(nd::concatenate({x, mean, deviation}, 1)));
  // Softmax runs over time, so each channel's weights sum to 1 and the sums below need no
  // division. For steps {1, 3} with weights {0.25, 0.75} the mean is 2.5, the spread 0.75 and the
  // deviation about 0.87.
  const nd::Array weights = nd::softmax(swapLastAxes(conv->forward(swapLastAxes(attention))), 2);

  const nd::Array weightedMean = nd::sum(nd::multiply(weights, x), 2, true);
  const nd::Array spread =
      nd::sum(nd::multiply(weights, nd::square(nd::subtract(x, weightedMean))), 2, true);
  // A channel that is constant over time has spread 0 and gets sqrt(1e-12) = 1e-6; the upper bound
  // leaves finite values alone.
  const nd::Array weightedDeviation =
      nd::sqrt(nd::clip(spread, epsilon, nd::Array(std::numeric_limits<float>::max())));
  return nd::concatenate({weightedMean, weightedDeviation}, 1);
}

// The config member is declared first and so initialised first, which runs validate before any
// list is indexed. fc takes 2 * channels[4] inputs because the pooling returns a mean and a
// deviation for each channel.
Qwen3TTSSpeakerEncoder::Qwen3TTSSpeakerEncoder(const Qwen3TTSSpeakerEncoderConfig &config)
    : config(validated(config))
    , channels(config.encChannels)
    , blocks(child("blocks", std::make_shared<nn::ModuleList<nn::Module>>()))
    , mfa(child("mfa", std::make_shared<TimeDelayNetBlock>(channels[1] + channels[2] + channels[3],
                                                           channels[4], config.encKernelSizes[4],
                                                           config.encDilations[4])))
    , asp(child("asp", std::make_shared<AttentiveStatisticsPooling>(channels[4],
                                                                    config.encAttentionChannels)))
    , fc(child("fc", pointwise(2 * channels[4], config.encDim))) {
  // block0_ and blocks_ share ownership of the modules in blocks: the list holds them as
  // nn::Module, and these typed pointers let forward and minimumFrames reach them. The append
  // order sets each block's index in the list.
  block0_ = std::make_shared<TimeDelayNetBlock>(config.melDim, channels[0],
                                                config.encKernelSizes[0], config.encDilations[0]);
  blocks->append(block0_);
  for (std::size_t k = 1; k <= 3; ++k) {
    blocks_[k - 1] = std::make_shared<SqueezeExcitationRes2NetBlock>(
        channels[k - 1], channels[k], config.encRes2netScale, config.encSeChannels,
        config.encKernelSizes[k], config.encDilations[k]);
    blocks->append(blocks_[k - 1]);
  }
}

// Mirroring p steps without repeating the edge takes p + 1 frames, so the widest pad decides.
// Blocks within one Res2Net share kernel and dilation, so the first stands for the rest; a scale
// of 1 leaves that list empty. The other TimeDelayNetBlocks have kernel 1 and pad 0.
std::int64_t Qwen3TTSSpeakerEncoder::minimumFrames() const {
  std::int64_t widest = std::max(block0_->pad, mfa->pad);
  for (const auto &block : blocks_) {
    if (!block->res2netBlock->blocks->empty()) {
      widest = std::max(widest, (*block->res2netBlock->blocks)[0].pad);
    }
  }
  return widest + 1;
}

nd::Array Qwen3TTSSpeakerEncoder::forward(const nd::Array &x) const {
  if (x.ndim() != 3 || x.shape()[2] != config.melDim) {
    throw std::invalid_argument("Qwen3TTSSpeakerEncoder: expected a spectrogram [B, T, " +
                                std::to_string(config.melDim) + "]");
  }
  if (x.shape()[1] < minimumFrames()) {
    throw std::invalid_argument("Qwen3TTSSpeakerEncoder: " + std::to_string(x.shape()[1]) +
                                " frames, at least " + std::to_string(minimumFrames()) + " needed");
  }
  const nd::Array x0 = block0_->forward(swapLastAxes(x));
  const nd::Array x1 = blocks_[0]->forward(x0);
  const nd::Array x2 = blocks_[1]->forward(x1);
  const nd::Array x3 = blocks_[2]->forward(x2);
  const nd::Array pooled = asp->forward(mfa->forward(nd::concatenate({x1, x2, x3}, 1)));
  const nd::Array embedding = swapLastAxes(fc->forward(swapLastAxes(pooled)));
  return nd::reshape(embedding, {x.shape()[0], config.encDim});
}

nd::Array extractSpeakerEmbedding(const Qwen3TTSSpeakerEncoder *encoder, const nd::Array &audio,
                                  std::int64_t sampleRate) {
  // Nothing is resampled here, and the spectrogram below is computed for 24 kHz: a 1 kHz tone
  // recorded at 16 kHz would be read as 1.5 kHz.
  if (sampleRate != embeddingSampleRate) {
    throw AudioGenerationError::invalidInput(
        "Only 24kHz audio is supported for speaker embedding extraction");
  }
  if (encoder == nullptr) {
    throw AudioGenerationError::modelNotInitialized("Speaker encoder not available for this model");
  }
  if (audio.ndim() != 1 && audio.ndim() != 2) {
    throw AudioGenerationError::invalidInput(
        "Speaker embedding extraction takes audio [samples] or [batch, samples]");
  }
  // The front end pads (nFft - hop) / 2 samples on each side before framing; checked here so
  // that a short clip is refused before any frame or mirror image could read past it.
  const std::int64_t padded = audio.shape().back() + (melFftSize - melHopSize);
  // 1280 samples pad to 2048 and give (2048 - 1024) / 256 + 1 = 5 frames; 1279 give 4. The first
  // test is needed because integer division truncates toward zero: 200 samples pad to 968, and -56
  // / 256 + 1 would still count one frame.
  if (padded < melFftSize || (padded - melFftSize) / melHopSize + 1 < encoder->minimumFrames()) {
    throw AudioGenerationError::invalidInput("Audio too short for speaker embedding extraction");
  }
  const nd::Array mel = melSpectrogram(audio, melFftSize, melBands, embeddingSampleRate, melHopSize,
                                       melFftSize, 0.0f, melMaxHz);
  nd::eval(mel);
  const nd::Array embedding = encoder->forward(mel);
  nd::eval(embedding);
  return embedding;
}

} // namespace qwen3tts
