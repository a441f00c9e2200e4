/*
 * Swaps float weights for packed ones in two phases. The first computes the packed form of every
 * admitted layer and may throw; the second installs the results. A layer can be converted before
 * its weights are loaded, when only shapes are produced, or afterwards, when the values themselves
 * are packed.
 */
#include "NN/QuantizableLayer.h"

#include "Array/ArrayError.h"

#include <utility>
#include <vector>

namespace nn {

void quantize(Module &root, const nd::QuantizationSettings &settings,
              const QuantizationFilter &filter) {
  // Everything is checked and computed before the first layer changes.
  std::vector<std::pair<QuantizableLayer *, nd::QuantizedMatrix>> chosen;
  // The list includes the root itself, so a lone layer can be quantised, but nothing under a
  // private key is visited.
  for (const auto &[path, module] : root.namedModules()) {
    auto *layer = dynamic_cast<QuantizableLayer *>(module);
    if (layer != nullptr && filter(path, *layer)) {
      chosen.emplace_back(layer, layer->packedForm(settings, path));
    }
  }
  for (auto &[layer, packed] : chosen) {
    layer->install(std::move(packed), settings);
  }
}

QuantizableLayer::QuantizableLayer(std::int64_t rows, std::int64_t columns)
    : rows_(rows)
    , columns_(columns) {
  weight_ = placeholder({rows, columns});
  parameter("weight", weight_);
}

nd::QuantizedMatrix QuantizableLayer::packedForm(const nd::QuantizationSettings &settings,
                                                 const std::string &path) const {
  const std::string name = path.empty() ? "root" : path;
  // The weight of a quantised layer already holds packed words, which must not be packed again as
  // if they were floats.
  if (quantization_) {
    throw LayerError(name + ": already quantised");
  }
  try {
    nd::checkQuantization(settings, columns_, name); // its message names the layer
  } catch (const nd::ArrayError &error) {
    throw LayerError(error.what());
  }
  if (!isPlaceholder(weight_)) {
    try {
      return nd::quantize(weight_, settings);
    } catch (const nd::ArrayError &error) {
      throw LayerError(name + ": " + error.what());
    }
  }
  // A placeholder has no values to pack, so the parts are built from shapes alone: float32 scales
  // and biases in the affine mode, uint8 scales and no biases otherwise.
  const nd::Shape scales = nd::quantizationScalesShape(rows_, columns_, settings);
  const bool affine = settings.mode == nd::QuantizationMode::affine;
  return {placeholder(nd::packedWeightShape(rows_, columns_, settings), nd::DType::uint32),
          placeholder(scales, affine ? nd::DType::float32 : nd::DType::uint8),
          affine ? std::optional(placeholder(scales)) : std::nullopt};
}

void QuantizableLayer::install(nd::QuantizedMatrix packed,
                               const nd::QuantizationSettings &settings) {
  // weight_ refers to packed_.weight, the address registered by the constructor, so the key
  // "weight" now yields the packed words without a new registration.
  weight_ = std::move(packed.weight);
  packed_.scales = std::move(packed.scales);
  parameter("scales", packed_.scales);
  if (packed.biases) {
    // Assigned before registration, so that the registered address is that of an array the
    // optional really holds.
    packed_.biases = std::move(packed.biases);
    parameter("biases", *packed_.biases);
  }
  quantization_ = settings;
}

} // namespace nn
