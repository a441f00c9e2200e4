/*
 * Checks the rotary settings once at construction, then applies them at the caller's offset.
 */
#include "NN/RoPE.h"

#include "Array/Fast.h"

#include <string>

namespace nn {

RoPE::RoPE(std::int64_t dims, float base, float scale)
    : dims_(checkPositive("RoPE", "dims", dims))
    , base_(base)
    , scale_(scale) {
  // Entries rotate in pairs, so an odd count would leave one without a partner.
  if (dims % 2 != 0) {
    throw LayerError("RoPE: dims must be even, not " + std::to_string(dims));
  }
}

nd::Array RoPE::forward(const nd::Array &x, std::int64_t offset) const {
  return nd::rope(x, dims_, base_, scale_, offset);
}

} // namespace nn
