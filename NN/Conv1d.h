#pragma once

#include "NN/Module.h"

#include <cstdint>
#include <optional>

namespace nn {

struct Conv1dOptions {
  std::int64_t stride = 1;
  std::int64_t dilation = 1;
  std::int64_t groups = 1;
  bool bias = true;
};

// A one-dimensional convolution over channels-last input, with `weight` [outChannels,
// kernelSize, inChannels / groups] and, when the layer has one, `bias` [outChannels]. It adds
// no padding: callers pad the time axis as their convolution needs (causal, reflection, edge).
class Conv1d : public Module {
public:
  Conv1d(std::int64_t inChannels, std::int64_t outChannels, std::int64_t kernelSize,
         Conv1dOptions options = {});

  // x [B, T, inChannels] to float32 [B, T', outChannels], T' = (T − dilation·(kernelSize − 1) −
  // 1) / stride + 1.
  nd::Array forward(const nd::Array &x) const;

  const nd::Array &weight() const { return weight_; }
  const std::optional<nd::Array> &bias() const { return bias_; }

private:
  Conv1dOptions options_;
  nd::Array weight_;
  std::optional<nd::Array> bias_;
};

} // namespace nn
