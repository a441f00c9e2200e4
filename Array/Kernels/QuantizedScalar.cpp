// The reference quantized kernels and the helpers every path shares. Plain loops: the tests
// compare the SIMD paths against these.

#include "Array/Kernels/QuantizedKernels.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace nd::kernels {

bool isAffine8Or4Bits(const PackedFormat &format) {
  return format.mode == QuantizationMode::affine && (format.bits == 8 || format.bits == 4);
}

std::int64_t packedRowBytes(const PackedFormat &format) {
  // Exact only when columns times bits is a multiple of 8: 64 columns of 4 bits take 32 bytes.
  return format.columns * format.bits / 8;
}

// Σ biases[g] · groupSums[g], in eight interleaved partial sums so the compiler can keep them
// in one vector instead of waiting on each addition.
float biasShare(const float *biases, const float *groupSums, std::int64_t groups) {
  std::array<float, 8> partial{};
  std::int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    for (std::size_t lane = 0; lane < 8; ++lane) {
      partial[lane] += biases[g + static_cast<std::int64_t>(lane)] *
                       groupSums[g + static_cast<std::int64_t>(lane)];
    }
  }
  // At most seven groups remain, so lane stays below 8: with 11 groups, groups 8, 9 and 10 go to
  // lanes 0, 1 and 2.
  for (std::size_t lane = 0; g < groups; ++g, ++lane) {
    partial[lane] += biases[g] * groupSums[g];
  }
  return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
         ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

void unpackCodes(const std::uint8_t *row, std::int64_t first, std::int64_t count, int bits,
                 std::uint8_t *codes) {
  // Since first is a multiple of 8, the division is exact: element 32 at 6 bits starts at byte 24.
  const std::uint8_t *bytes = row + first * bits / 8;
  if (bits == 8) {
    std::memcpy(codes, bytes, static_cast<std::size_t>(count));
    return;
  }
  if (bits == 4) {
    for (std::int64_t i = 0; i < count; i += 2) {
      // The even element sits in the low nibble: byte 0xB3 yields 3, then 11.
      codes[i] = bytes[i / 2] & 0x0F;
      codes[i + 1] = bytes[i / 2] >> 4;
    }
    return;
  }
  // Eight elements fill exactly `bits` bytes, so each run of eight starts on a byte.
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (std::int64_t i = 0; i < count; i += 8) {
    std::uint64_t run = 0;
    // Copies just the run's own bytes, so the last run never reads past the row. The shifts below
    // need the first byte in the low bits of `run`, which holds on little-endian machines. At 6
    // bits, element 1 is bits 6 to 11, straddling the first two bytes.
    std::memcpy(&run, bytes + i / 8 * bits, static_cast<std::size_t>(bits));
    for (int j = 0; j < 8; ++j) {
      codes[i + j] = static_cast<std::uint8_t>((run >> (j * bits)) & mask);
    }
  }
}

float e2m1Value(std::uint8_t code) {
  static constexpr std::array<float, 8> magnitudes = {0.0f, 0.5f, 1.0f, 1.5f,
                                                      2.0f, 3.0f, 4.0f, 6.0f};
  // The low three bits pick the magnitude and bit 3 the sign: code 13 is 8 + 5, so it gives -3.
  // Code 8 gives negative zero.
  const float magnitude = magnitudes[code & 7];
  return (code & 8) != 0 ? -magnitude : magnitude;
}

float e8m0Scale(std::uint8_t exponent) {
  if (exponent == 255) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  // 2^(e - 127): a normal float's exponent field for e >= 1, the subnormal 2^-127 for e = 0.
  const std::uint32_t bits = exponent == 0 ? 0x00400000u : std::uint32_t{exponent} << 23;
  // For example, 127 gives 1.0 and 128 gives 2.0.
  return std::bit_cast<float>(bits);
}

void dequantizeSpan(const PackedFormat &format, const std::uint8_t *row, const float *scales,
                    const float *biases, std::int64_t first, std::int64_t count, float *out,
                    std::int64_t outStride) {
  // Holds one unpacked group, so groupSize must not exceed 128.
  std::array<std::uint8_t, 128> codes{};
  const int group = format.groupSize;
  for (std::int64_t start = first; start < first + count; start += group) {
    unpackCodes(row, start, group, format.bits, codes.data());
    // start counts from the beginning of the row, so scales and biases must point at the row's
    // group 0 even when first is larger.
    const float scale = scales[start / group];
    float *target = out + (start - first) * outStride;
    if (format.mode == QuantizationMode::mxfp4) {
      for (int i = 0; i < group; ++i) {
        target[i * outStride] = scale * e2m1Value(codes[static_cast<std::size_t>(i)]);
      }
    } else {
      // Read only in the affine branch, which is why biases may be null for mxfp4.
      const float bias = biases[start / group];
      for (int i = 0; i < group; ++i) {
        target[i * outStride] =
            scale * static_cast<float>(codes[static_cast<std::size_t>(i)]) + bias;
      }
    }
  }
}

namespace {

bool handlesEverything(const PackedFormat &) {
  return true;
}

void prepareNothing(const PackedFormat &, RowInput &input) {
  input.values = input.x;
}

// Sums x times code within a group and applies the scale once per group. Biases are left to
// rowDots: an affine weight is scale · code + bias, so its bias contributes bias · Σ x, which
// groupSums already holds.
float rowDot(const PackedFormat &format, const std::uint8_t *row, const float *scales,
             const RowInput &input) {
  std::array<std::uint8_t, 128> codes{};
  const int group = format.groupSize;
  float total = 0.0f;
  for (std::int64_t start = 0; start < format.columns; start += group) {
    unpackCodes(row, start, group, format.bits, codes.data());
    const float *x = input.x + start;
    float sum = 0.0f;
    if (format.mode == QuantizationMode::mxfp4) {
      for (int i = 0; i < group; ++i) {
        sum += x[i] * e2m1Value(codes[static_cast<std::size_t>(i)]);
      }
    } else {
      for (int i = 0; i < group; ++i) {
        sum += x[i] * static_cast<float>(codes[static_cast<std::size_t>(i)]);
      }
    }
    total += scales[start / group] * sum;
  }
  return total;
}

void rowDots(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
             const float *biases, int count, const RowInput &input, float *out) {
  const std::int64_t groups = format.columns / format.groupSize;
  for (int i = 0; i < count; ++i) {
    // Each row is computed on its own, so its result cannot depend on count.
    out[i] = rowDot(format, rows + i * packedRowBytes(format), scales + i * groups, input);
    if (biases != nullptr) {
      out[i] += biasShare(biases + i * groups, input.groupSums, groups);
    }
  }
}

void gemmPanel(const float *a, std::int64_t lda, const float *b, std::int64_t depth, float *c,
               std::int64_t ldc, std::int64_t rows, int columns, bool accumulate) {
  for (std::int64_t m = 0; m < rows; ++m) {
    for (int n = 0; n < columns; ++n) {
      // When not accumulating, c is never read and may be uninitialized. With depth 0 the output
      // is then zero, or is left unchanged when accumulating.
      float sum = accumulate ? c[m * ldc + n] : 0.0f;
      for (std::int64_t k = 0; k < depth; ++k) {
        // Rows of b are panelColumns apart even when fewer columns are wanted.
        sum += a[m * lda + k] * b[k * panelColumns + n];
      }
      c[m * ldc + n] = sum;
    }
  }
}

} // namespace

const QuantizedKernels &scalarQuantizedKernels() {
  // The two kernels not listed keep their null defaults, so callers fall back to rowDots for each
  // input and dequantizeSpan for each row.
  static constexpr QuantizedKernels kernels{handlesEverything, prepareNothing, rowDots, gemmPanel};
  return kernels;
}

} // namespace nd::kernels
