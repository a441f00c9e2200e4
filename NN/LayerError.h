#pragma once

#include <cstdint>
#include <stdexcept>

namespace nn {

// Misuse of the layer kit: a layer built with impossible sizes, a key registered twice, keys and
// values that do not fit a cache, a layer that cannot be quantised as asked.
class LayerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A strict update refused its weights. The message names every key at fault with the shapes (and
// dtypes) on both sides; nothing of the module tree was changed.
class UpdateError : public LayerError {
public:
  using LayerError::LayerError;
};

// `value`, or LayerError "<layer>: <name> must be positive, not <value>".
std::int64_t checkPositive(const char *layer, const char *name, std::int64_t value);

} // namespace nn
