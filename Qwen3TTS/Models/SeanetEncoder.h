#pragma once

// The convolutional front of the codec encoder: a waveform to a latent sequence with one frame
// per product-of-ratios samples (960 with the 12 Hz codec, so 25 frames per second). Every module
// takes and returns channels-last arrays [B, T, C], the layout of the layer kit's convolutions,
// so no transposes run between them.

#include "Array/Array.h"
#include "NN/Conv1d.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/Qwen3TTSTokenizerConfig.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qwen3tts {

struct SeanetEncoderConfig {
  std::int64_t dimension = 0;
  std::int64_t channels = 0;
  bool causal = true;
  std::int64_t nfilters = 0;
  std::int64_t nresidualLayers = 0;
  std::vector<std::int64_t> ratios; // listed from the last layer to the first
  std::int64_t ksize = 0;
  std::int64_t residualKsize = 0;
  std::int64_t lastKsize = 0;
  std::int64_t dilationBase = 0;
  std::string padMode = "constant"; // or "edge"
  bool trueSkip = true;
  std::int64_t compress = 0;

  // The SEANet encoder of a codec's (validated) encoder section.
  static SeanetEncoderConfig from(const Qwen3TTSTokenizerEncoderConfig &config);
};

// Steps to add after a sequence of `length` steps so that a convolution of (effective) kernel
// `ksize` and `stride` over it, padded by `paddingTotal` in all, fills its last stride: the
// output then has ceil(length / stride) steps and no input step is dropped.
std::int64_t getExtraPaddingForConv1d(std::int64_t length, std::int64_t ksize, std::int64_t stride,
                                      std::int64_t paddingTotal);

// Holds its convolution one key level deeper (`conv.weight`, `conv.bias`), as the checkpoint
// does.
class NormConv1d : public nn::Module {
public:
  NormConv1d(std::int64_t inChannels, std::int64_t outChannels, std::int64_t ksize,
             nn::Conv1dOptions options);

  nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<nn::Conv1d> innerConv;
};

// A convolution that pads its own input: (ksize − 1) · dilation + 1 − stride steps in all, before
// the sequence when causal and split around it otherwise (the larger half first), plus what
// fills the last stride after it. Pad mode "constant" pads zeros, "edge" repeats the end steps.
class StreamableConv1d : public nn::Module {
public:
  StreamableConv1d(std::int64_t inChannels, std::int64_t outChannels, std::int64_t ksize,
                   std::int64_t stride, std::int64_t dilation, bool bias, bool causal,
                   std::string padMode);

  // [B, T, inChannels], T >= 1, to [B, ceil(T / stride), outChannels].
  nd::Array forward(const nd::Array &x) const;

  // The (before, after) pad of a sequence of `length` steps.
  std::pair<std::int64_t, std::int64_t> padding(std::int64_t length) const;

  const bool causal;
  const std::string padMode;
  const std::int64_t ksize;
  const std::int64_t stride;
  const std::int64_t dilation;
  const std::shared_ptr<NormConv1d> conv;
};

// y = conv_n(elu(… conv_1(elu(x)))) over `block`, plus x itself (true skip) or shortcut(x).
class SeanetResnetBlock : public nn::Module {
public:
  // One convolution per (kernel size, dilation) pair: dim to dim / compress, …, back to dim.
  SeanetResnetBlock(const SeanetEncoderConfig &config, std::int64_t dim,
                    const std::vector<std::pair<std::int64_t, std::int64_t>> &ksizesAndDilations);

  nd::Array forward(const nd::Array &x) const;

  const bool trueSkip;
  const std::shared_ptr<nn::ModuleList<StreamableConv1d>> block;
  const std::shared_ptr<StreamableConv1d> shortcut; // null with a true skip
};

// The residual blocks of one stage, then an always causal strided convolution that divides the
// steps by `ratio` and doubles the channels.
class SeanetEncoderLayer : public nn::Module {
public:
  SeanetEncoderLayer(const SeanetEncoderConfig &config, std::int64_t ratio, std::int64_t mult);

  nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<nn::ModuleList<SeanetResnetBlock>> residuals;
  const std::shared_ptr<StreamableConv1d> downsample;
};

class SeanetEncoder : public nn::Module {
public:
  explicit SeanetEncoder(const SeanetEncoderConfig &config);

  // [B, S, channels], S >= 1, to [B, ceil(S / P), dimension], P the product of the ratios.
  nd::Array forward(const nd::Array &x) const;

  const std::shared_ptr<StreamableConv1d> initConv1d;
  const std::shared_ptr<nn::ModuleList<SeanetEncoderLayer>> layers;
  const std::shared_ptr<StreamableConv1d> finalConv1d;
};

} // namespace qwen3tts
