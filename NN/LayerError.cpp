/*
 * Guards layer sizes and hands a positive value back, so constructors can check it inside an
 * initialiser list.
 */
#include "NN/LayerError.h"

#include <string>

namespace nn {

std::int64_t checkPositive(const char *layer, const char *name, std::int64_t value) {
  if (value <= 0) {
    throw LayerError(std::string(layer) + ": " + name + " must be positive, not " +
                     std::to_string(value));
  }
  return value;
}

} // namespace nn
