#pragma once

#include "NN/QuantizableLayer.h"

#include <cstdint>

namespace nn {

// A table of `count` vectors of `dims` values, `weight` [count, dims], looked up by integer id.
// The table stays in its stored dtype; quantised (nn::quantize), rows are unpacked as they are
// looked up.
class Embedding : public QuantizableLayer {
public:
  Embedding(std::int64_t count, std::int64_t dims);

  // The rows at integer `ids` of any shape: float32 [ids..., dims]. Throws on an id outside
  // [0, count).
  nd::Array forward(const nd::Array &ids) const;
};

} // namespace nn
