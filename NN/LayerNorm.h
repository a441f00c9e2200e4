#pragma once

#include "NN/Module.h"

#include <cstdint>

namespace nn {

// (x − mean) / sqrt(variance + eps) · weight + bias over the last axis, with `weight` and `bias`
// [dims].
class LayerNorm : public Module {
public:
  LayerNorm(std::int64_t dims, float eps);

  // x [..., dims] to float32 [..., dims].
  nd::Array forward(const nd::Array &x) const;

  const nd::Array &weight() const { return weight_; }
  const nd::Array &bias() const { return bias_; }

private:
  float eps_;
  nd::Array weight_;
  nd::Array bias_;
};

} // namespace nn
