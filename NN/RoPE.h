#pragma once

#include "NN/Module.h"

#include <cstdint>

namespace nn {

// Rotary position embedding of the first `dims` entries of the last axis, rotating its two
// halves (pairs j and j + dims/2) by the angle position·scale·base^(−2j/dims). It holds no
// parameters.
class RoPE : public Module {
public:
  RoPE(std::int64_t dims, float base, float scale = 1.0f);

  // x [..., T, D] with D ≥ dims, whose T entries stand at positions offset, offset + 1, ...;
  // float32 of the same shape.
  nd::Array forward(const nd::Array &x, std::int64_t offset = 0) const;

private:
  std::int64_t dims_;
  float base_;
  float scale_;
};

} // namespace nn
