#pragma once

#include "Array/Quantized.h"
#include "NN/Module.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nn {

// Decides, for a linear or embedding layer at the dotted `path` of a tree, whether quantize()
// replaces it.
using QuantizationFilter = std::function<bool(const std::string &path, const Module &layer)>;

// Replaces, in place and under the same keys, every linear and embedding layer of `root` that
// `filter` admits by its quantised form with `settings`. Layers whose weights are still
// placeholders (a freshly built tree) get placeholders of the packed shapes, so the load then
// sets the checkpoint's packed tensors as they are stored, with no float copy; loaded weights
// are quantised. Refuses, naming the layer, settings that do not suit an admitted layer and
// layers quantised already; then no layer changes.
void quantize(Module &root, const nd::QuantizationSettings &settings,
              const QuantizationFilter &filter);

// A layer built on one [rows, columns] weight matrix under the key `weight` that may be replaced
// by its packed quantised form: the linear and embedding layers. Quantised, the layer holds
// under its own key the packed `weight` (uint32), its `scales` and, in the affine mode, its
// `biases`, in the checkpoint's layout (Array/Quantized.h).
class QuantizableLayer : public Module {
public:
  const nd::Array &weight() const { return weight_; }

  // Group size, bits and mode once quantised.
  const std::optional<nd::QuantizationSettings> &quantization() const { return quantization_; }

protected:
  QuantizableLayer(std::int64_t rows, std::int64_t columns);

  // The quantised weight, for the quantised kernels.
  const nd::QuantizedMatrix &packed() const { return packed_; }

  // The weight (float, or packed words once quantised) with its scales and biases, held as the
  // kernels take them so that a product does not copy them.
  nd::QuantizedMatrix packed_;
  nd::Array &weight_ = packed_.weight;

private:
  friend void quantize(Module &, const nd::QuantizationSettings &, const QuantizationFilter &);

  // What quantising with `settings` installs, computed without changing the layer.
  nd::QuantizedMatrix packedForm(const nd::QuantizationSettings &settings,
                                 const std::string &path) const;
  void install(nd::QuantizedMatrix packed, const nd::QuantizationSettings &settings);

  std::int64_t rows_;
  std::int64_t columns_;
  std::optional<nd::QuantizationSettings> quantization_;
};

} // namespace nn
