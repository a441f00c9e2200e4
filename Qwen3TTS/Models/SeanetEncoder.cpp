/*
 * Builds and runs the convolutional stack that shortens a waveform into latent steps.
 * SeanetEncoder chains a first convolution, one SeanetEncoderLayer per ratio and a final
 * convolution; each layer runs residual blocks that keep the length, then a strided convolution.
 * They all convolve through StreamableConv1d, which works out its padding from the length of each
 * input and keeps nothing between calls. The names given to child() make up the weight keys, such
 * as init_conv1d.conv.conv.bias, so renaming one breaks the match with a checkpoint.
 */
#include "Qwen3TTS/Models/SeanetEncoder.h"

#include "Array/Activations.h"
#include "Array/Ops.h"

#include <algorithm>
#include <cmath>

namespace qwen3tts {

SeanetEncoderConfig SeanetEncoderConfig::from(const Qwen3TTSTokenizerEncoderConfig &config) {
  // Designated initialisers must follow the declaration order of the struct to compile. trueSkip
  // is the inverse of useConvShortcut, and padMode is fixed because the encoder section has no
  // field for it.
  return {.dimension = config.hiddenSize,
          .channels = config.audioChannels,
          .causal = config.useCausalConv,
          .nfilters = config.numFilters,
          .nresidualLayers = config.numResidualLayers,
          .ratios = config.upsamplingRatios,
          .ksize = config.kernelSize,
          .residualKsize = config.residualKernelSize,
          .lastKsize = config.lastKernelSize,
          .dilationBase = config.dilationGrowthRate,
          .padMode = "constant",
          .trueSkip = !config.useConvShortcut,
          .compress = config.compress};
}

std::int64_t getExtraPaddingForConv1d(std::int64_t length, std::int64_t ksize, std::int64_t stride,
                                      std::int64_t paddingTotal) {
  // The clamp covers an input that is shorter than the kernel even after padding; it still counts
  // as one frame.
  const std::int64_t n = std::max<std::int64_t>(0, length + paddingTotal - ksize);
  // In single precision, as the codec was trained with.
  const auto frames = static_cast<std::int64_t>(
      std::ceil(static_cast<float>(n) / static_cast<float>(stride) + 1.0f));
  // The length at which the last frame ends exactly on the last step. For length 10, kernel 8,
  // stride 4 and total padding 4, n is 6, frames is ceil(2.5) = 3 and ideal is 2 * 4 + 8 - 4 = 12,
  // so 2 steps are added.
  const std::int64_t ideal = (frames - 1) * stride + ksize - paddingTotal;
  return std::max<std::int64_t>(0, ideal - length);
}

NormConv1d::NormConv1d(std::int64_t inChannels, std::int64_t outChannels, std::int64_t ksize,
                       nn::Conv1dOptions options)
    : innerConv(
          child("conv", std::make_shared<nn::Conv1d>(inChannels, outChannels, ksize, options))) {}

nd::Array NormConv1d::forward(const nd::Array &x) const {
  return innerConv->forward(x);
}

StreamableConv1d::StreamableConv1d(std::int64_t inChannels, std::int64_t outChannels,
                                   std::int64_t ksize, std::int64_t stride, std::int64_t dilation,
                                   bool bias, bool causal, std::string padMode)
    : causal(causal)
    , padMode(std::move(padMode))
    , ksize(ksize)
    , stride(stride)
    , dilation(dilation)
    , conv(child("conv",
                 std::make_shared<NormConv1d>(
                     inChannels, outChannels, ksize,
                     nn::Conv1dOptions{.stride = stride, .dilation = dilation, .bias = bias}))) {}

std::pair<std::int64_t, std::int64_t> StreamableConv1d::padding(std::int64_t length) const {
  const std::int64_t effectiveKsize = (ksize - 1) * dilation + 1;
  // Not negative for the convolutions of this encoder: they have either stride 1 or a kernel of
  // twice the stride. Kernel 3 with dilation 2 and stride 1 spans 5 steps and gets 4.
  const std::int64_t total = effectiveKsize - stride;
  const std::int64_t extra = getExtraPaddingForConv1d(length, effectiveKsize, stride, total);
  if (causal) {
    return {total, extra};
  }
  // An odd total puts the extra step in front: 3 splits into 2 before and 1 after.
  const std::int64_t half = total / 2;
  return {total - half, half + extra};
}

nd::Array StreamableConv1d::forward(const nd::Array &x) const {
  // Only the middle axis, time, is padded; batch and channels keep their sizes.
  const auto [before, after] = padding(x.shape(1));
  const nd::PadWidths widths = {{0, 0}, {before, after}, {0, 0}};
  return conv->forward(padMode == "edge" ? nd::padEdge(x, widths) : nd::pad(x, widths));
}

// trueSkip must stay declared ahead of shortcut in the class, because members are initialised in
// declaration order and the initialiser of shortcut reads it.
SeanetResnetBlock::SeanetResnetBlock(
    const SeanetEncoderConfig &config, std::int64_t dim,
    const std::vector<std::pair<std::int64_t, std::int64_t>> &ksizesAndDilations)
    : trueSkip(config.trueSkip)
    , block(child("block", std::make_shared<nn::ModuleList<StreamableConv1d>>()))
    , shortcut(trueSkip ? nullptr
                        : child("shortcut", std::make_shared<StreamableConv1d>(dim, dim, 1, 1, 1,
                                                                               true, config.causal,
                                                                               config.padMode))) {
  const std::int64_t hidden = dim / config.compress;
  for (std::size_t i = 0; i < ksizesAndDilations.size(); ++i) {
    const auto [ksize, dilation] = ksizesAndDilations[i];
    // Only the outer ends have the full width. With dim 64, compress 2 and two pairs the channels
    // go 64 to 32 to 64; a single pair maps dim straight to dim.
    const std::int64_t in = i == 0 ? dim : hidden;
    const std::int64_t out = i + 1 == ksizesAndDilations.size() ? dim : hidden;
    block->append(std::make_shared<StreamableConv1d>(in, out, ksize, 1, dilation, true,
                                                     config.causal, config.padMode));
  }
}

nd::Array SeanetResnetBlock::forward(const nd::Array &x) const {
  nd::Array y = x;
  for (const auto &conv : *block) {
    y = conv->forward(nd::elu(y, 1.0f));
  }
  // The sum needs equal shapes, which holds because the convolutions have stride 1, pad to keep
  // the length and end at dim channels.
  return nd::add(y, shortcut ? shortcut->forward(x) : x);
}

SeanetEncoderLayer::SeanetEncoderLayer(const SeanetEncoderConfig &config, std::int64_t ratio,
                                       std::int64_t mult)
    : residuals(child("residuals", std::make_shared<nn::ModuleList<SeanetResnetBlock>>()))
    , downsample(child("downsample", std::make_shared<StreamableConv1d>(
                                         mult * config.nfilters, 2 * mult * config.nfilters,
                                         2 * ratio, ratio, 1, true, true, config.padMode))) {
  // Block j gets dilation dilationBase^j, so a base of 2 gives 1, 2, 4. The second pair, {1, 1},
  // is a pointwise convolution that restores the width.
  std::int64_t dilation = 1;
  for (std::int64_t j = 0; j < config.nresidualLayers; ++j) {
    residuals->append(
        std::make_shared<SeanetResnetBlock>(config, mult * config.nfilters,
                                            std::vector<std::pair<std::int64_t, std::int64_t>>{
                                                {config.residualKsize, dilation}, {1, 1}}));
    dilation *= config.dilationBase;
  }
}

nd::Array SeanetEncoderLayer::forward(const nd::Array &x) const {
  nd::Array y = x;
  for (const auto &residual : *residuals) {
    y = residual->forward(y);
  }
  return downsample->forward(nd::elu(y, 1.0f));
}

SeanetEncoder::SeanetEncoder(const SeanetEncoderConfig &config)
    : initConv1d(child("init_conv1d", std::make_shared<StreamableConv1d>(
                                          config.channels, config.nfilters, config.ksize, 1, 1,
                                          true, config.causal, config.padMode)))
    , layers(child("layers", std::make_shared<nn::ModuleList<SeanetEncoderLayer>>()))
    , finalConv1d(child("final_conv1d",
                        std::make_shared<StreamableConv1d>(config.nfilters << config.ratios.size(),
                                                           config.dimension, config.lastKsize, 1, 1,
                                                           true, config.causal, config.padMode))) {
  // Ratios are taken from the back, so the defaults {8, 6, 5, 4} stride by 4, 5, 6 and then 8.
  // mult doubles alongside, and the last layer's output of 2 * 8 * 64 = 1024 channels must equal
  // the 64 << 4 that finalConv1d was built for.
  std::int64_t mult = 1;
  for (auto ratio = config.ratios.rbegin(); ratio != config.ratios.rend(); ++ratio) {
    layers->append(std::make_shared<SeanetEncoderLayer>(config, *ratio, mult));
    mult *= 2;
  }
}

nd::Array SeanetEncoder::forward(const nd::Array &x) const {
  nd::Array y = initConv1d->forward(x);
  // Rounding up in each layer gives the same count as rounding up once: 1000 samples become 250,
  // 50, 9 and 2 steps, and 1000 / 960 also rounds up to 2.
  for (const auto &layer : *layers) {
    y = layer->forward(y);
  }
  return finalConv1d->forward(nd::elu(y, 1.0f));
}

} // namespace qwen3tts
