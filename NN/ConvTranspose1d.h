#pragma once

#include "NN/Module.h"

#include <cstdint>
#include <optional>

namespace nn {

// A one-dimensional transposed convolution over channels-last input, with `weight`
// [outChannels, kernelSize, inChannels] and, when the layer has one, `bias` [outChannels]. It
// adds and trims nothing: callers drop the steps their layout does not want.
class ConvTranspose1d : public Module {
public:
  ConvTranspose1d(std::int64_t inChannels, std::int64_t outChannels, std::int64_t kernelSize,
                  std::int64_t stride = 1, bool bias = true);

  // x [B, T, inChannels] to float32 [B, (T − 1)·stride + kernelSize, outChannels].
  nd::Array forward(const nd::Array &x) const;

  const nd::Array &weight() const { return weight_; }
  const std::optional<nd::Array> &bias() const { return bias_; }

private:
  std::int64_t stride_;
  nd::Array weight_;
  std::optional<nd::Array> bias_;
};

} // namespace nn
