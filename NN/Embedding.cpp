/*
 * Looks up rows by id, from the packed table when quantised, otherwise from weight_.
 */
#include "NN/Embedding.h"

#include "Array/Ops.h"

namespace nn {

Embedding::Embedding(std::int64_t count, std::int64_t dims)
    : QuantizableLayer(checkPositive("Embedding", "count", count),
                       checkPositive("Embedding", "dims", dims)) {}

nd::Array Embedding::forward(const nd::Array &ids) const {
  if (quantization()) {
    return nd::quantizedEmbedding(ids, packed(), *quantization());
  }
  // Converting after the take touches only the chosen rows.
  return nd::astype(nd::take(weight_, ids, 0), nd::DType::float32);
}

} // namespace nn
