#pragma once

// Quantized weights in the checkpoints' packed layout, and the operations that run on them
// without a float copy of the weights.
//
// A [rows, columns] matrix quantized with `bits` and `groupSize` is stored as:
// - `weight`: uint32 [rows, columns * bits / 32]. Each row is one little-endian bit stream:
//   element i occupies bits [i * bits, i * bits + bits), word j holding bits [32j, 32j + 32).
//   So for 8 bits byte k of word j is element 4j + k, for 4 bits nibble k is element 8j + k.
// - affine: `scales` and `biases` [rows, columns / groupSize] in a float dtype, and an element is
//   w = scale * q + bias with q the unsigned code of its group.
// - mxfp4 (bits 4, group 32, no biases): the codes are E2M1 (bit 3 the sign, magnitudes 0, 0.5,
//   1, 1.5, 2, 3, 4, 6) and `scales` uint8 E8M0 exponents, w = 2^(scale - 127) * value(q).
// These layouts are what checkpoints store: never change them.

#include "Array/Array.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nd {

enum class QuantizationMode { affine, mxfp4 };

struct QuantizationSettings {
  int groupSize = 64;
  int bits = 4;
  QuantizationMode mode = QuantizationMode::affine;

  bool operator==(const QuantizationSettings &) const = default;
};

// "affine" or "mxfp4"; any other name is refused with an error naming `layer`.
QuantizationMode quantizationModeFromName(std::string_view name, std::string_view layer);
std::string_view quantizationModeName(QuantizationMode mode);

// Refuses settings that have no packed layout here, naming `layer`: affine takes bits 2, 3, 4,
// 5, 6 or 8 and group size 32, 64 or 128; mxfp4 takes bits 4 and group size 32; `columns` (the
// layer's input width) must be a positive multiple of the group size.
void checkQuantization(const QuantizationSettings &settings, std::int64_t columns,
                       std::string_view layer);

// Shapes of the packed weight and of the scales (and biases) of a [rows, columns] matrix.
Shape packedWeightShape(std::int64_t rows, std::int64_t columns,
                        const QuantizationSettings &settings);
Shape quantizationScalesShape(std::int64_t rows, std::int64_t columns,
                              const QuantizationSettings &settings);

// A matrix in packed form. `biases` is present exactly in the affine mode.
struct QuantizedMatrix {
  Array weight;
  Array scales;
  std::optional<Array> biases;
};

// Quantizes a 2-D float matrix. Affine scales and biases take w's dtype; each group's bias is
// its minimum rounded down and its scale is rounded up, so every element lies within half a
// step of its code. Throws on values that are not finite.
QuantizedMatrix quantize(const Array &w, const QuantizationSettings &settings);

// The float32 [rows, columns] matrix that `w` holds.
Array dequantize(const QuantizedMatrix &w, const QuantizationSettings &settings);

// x · Wᵀ (+ bias) in float32: x [..., columns] to [..., rows]. Accumulates in float32 per group,
// then applies scale and bias; activations are never rounded to integers. `bias` is [rows].
Array quantizedMatmul(const Array &x, const QuantizedMatrix &w,
                      const QuantizationSettings &settings,
                      const std::optional<Array> &bias = std::nullopt);

// quantizedMatmul(x, w, settings) for each w of `ws`, which share x and its width (one decoding
// step's projections, or a prompt's). The products go through one pass over the thread pool,
// with x prepared once; the results are the same as separate calls.
std::vector<Array> quantizedMatmuls(const Array &x, const std::vector<const QuantizedMatrix *> &ws,
                                    const QuantizationSettings &settings);

// silu(x · gateᵀ) · (x · upᵀ), a gated feed-forward activation: equal to siluMultiply of the two
// quantizedMatmuls. Up to 64 rows of x take one pass over the thread pool that computes both
// products and the activation together; more take the two products in one pass, then the
// activation.
Array quantizedGatedMatmul(const Array &x, const QuantizedMatrix &gate, const QuantizedMatrix &up,
                           const QuantizationSettings &settings);

// The float32 rows of `w` at integer `ids`: [ids..., columns]. Throws on an id out of range.
Array quantizedEmbedding(const Array &ids, const QuantizedMatrix &w,
                         const QuantizationSettings &settings);

} // namespace nd
