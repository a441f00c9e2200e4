/*
 * Builds a reduced speaker-encoder configuration and a map of random tensors for whatever
 * configuration it is given. Each layer goes through one small writer, which turns a key prefix
 * into a weight and a bias, so the run of calls in speakerEncoderWeights is the full layout of the
 * network. The widths chain from call to call: a layer's input count has to equal what the layers
 * before it put out.
 */
#include "tools/TestModels/TestSpeakerEncoder.h"

#include "tools/TestModels/TestCheckpoint.h"

#include <cmath>
#include <string>

namespace talvoro::testmodels {
namespace {

class ConvolutionWriter {
public:
  // Keeps a reference to the map, so the map must outlive the writer.
  ConvolutionWriter(nd::ArrayMap &weights, std::uint64_t seed)
      : weights_(weights)
      , seed_(seed) {}

  void conv(const std::string &key, std::int64_t in, std::int64_t out, std::int64_t kernel) {
    const std::string weightKey = key + ".weight";
    // For 288 inputs and kernel 1 the spread is 1/sqrt(288), about 0.059.
    const float spread = 1.0f / std::sqrt(static_cast<float>(kernel * in));
    weights_[weightKey] = randomTensor({out, kernel, in}, seed_, weightKey, spread);
    weights_[key + ".bias"] = randomTensor({out}, seed_, key + ".bias", 0.1f);
  }

private:
  nd::ArrayMap &weights_;
  std::uint64_t seed_;
};

} // namespace

qwen3tts::Qwen3TTSSpeakerEncoderConfig smallSpeakerEncoderConfig() {
  qwen3tts::Qwen3TTSSpeakerEncoderConfig config;
  config.encDim = 32;
  // The Res2Net widths must divide by the scale: 72 / 4 gives chunks of 18 channels.
  config.encChannels = {72, 72, 72, 72, 96};
  config.encAttentionChannels = 68;
  config.encRes2netScale = 4;
  config.encSeChannels = 68;
  return config;
}

nd::ArrayMap speakerEncoderWeights(const qwen3tts::Qwen3TTSSpeakerEncoderConfig &config,
                                   std::uint64_t seed) {
  nd::ArrayMap weights;
  ConvolutionWriter write(weights, seed);
  const auto &c = config.encChannels;
  const auto &ks = config.encKernelSizes;
  const std::int64_t scale = config.encRes2netScale;
  write.conv("blocks.0.conv", config.melDim, c[0], ks[0]);
  for (std::size_t k = 1; k <= 3; ++k) {
    const std::string block = "blocks." + std::to_string(k) + ".";
    write.conv(block + "tdnn1.conv", c[k - 1], c[k], 1);
    // One chunk has no convolution of its own, so scale 4 writes blocks 0 to 2.
    for (std::int64_t m = 0; m + 1 < scale; ++m) {
      write.conv(block + "res2net_block.blocks." + std::to_string(m) + ".conv", c[k] / scale,
                 c[k] / scale, ks[k]);
    }
    write.conv(block + "tdnn2.conv", c[k], c[k], 1);
    write.conv(block + "se_block.conv1", c[k], config.encSeChannels, 1);
    write.conv(block + "se_block.conv2", config.encSeChannels, c[k], 1);
  }
  write.conv("mfa.conv", c[1] + c[2] + c[3], c[4], ks[4]);
  // Attentive pooling sees the features joined with their mean and deviation, hence three times
  // the width (288 for 96 channels); the pooled mean and deviation give fc twice the width.
  write.conv("asp.tdnn.conv", 3 * c[4], config.encAttentionChannels, 1);
  write.conv("asp.conv", config.encAttentionChannels, c[4], 1);
  write.conv("fc", 2 * c[4], config.encDim, 1);
  return weights;
}

} // namespace talvoro::testmodels
