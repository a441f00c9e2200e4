#pragma once

// The quantized matmul kernels behind one dispatch point. Internal to the library; the tests use
// it to run the same inputs through every path.
//
// Each path supplies a row kernel for batch-1 products (the decode hot path) and a panel kernel
// for blocked products of many rows. The scalar path is the reference and handles every format;
// the SIMD paths handle affine 4 and 8 bits in their row kernels and fall back to the scalar one
// otherwise. Results never depend on the thread count: each output is summed by one thread in a
// fixed order. They may differ between paths in the last bits.
//
// Sources compiled with AVX-512 flags must not define inline functions or instantiate templates
// that other sources also use (std::vector and the like): the linker keeps one copy, which might
// be the AVX-512 one. Helpers they share live here, defined in QuantizedScalar.cpp.

#include "Array/Kernels/KernelPath.h"
#include "Array/Quantized.h"

#include <cstdint>

namespace nd::kernels {

// Each path uses the instruction sets of the float kernel path of the same name and is chosen on
// the same check.
enum class QuantizedPath { scalar, avx2, avx512 };

const char *quantizedPathName(QuantizedPath path);
// The path written for the instruction sets of `path`.
QuantizedPath quantizedPathFor(KernelPath path);
// Whether `path` is available: within what the CPU and TALVORO_KERNEL_PATH allow.
bool supportsQuantizedPath(QuantizedPath path);
// The path in use: the best available, unless forced.
QuantizedPath quantizedPath();
// Uses `path` from now on (tests and benchmarks compare paths). Throws ArrayError when the CPU
// lacks it. Not for use while quantized products run on other threads.
void forceQuantizedPath(QuantizedPath path);
// Back to the best available path.
void resetQuantizedPath();

// The format of a packed matrix as the kernels see it.
struct PackedFormat {
  std::int64_t columns = 0;
  int groupSize = 0;
  int bits = 0;
  QuantizationMode mode = QuantizationMode::affine;
};

// One activation row prepared for a row kernel: prepare points `values` at x in the order its
// rowDots reads it, which is x itself or a reordered copy in `scratch`.
struct RowInput {
  const float *x = nullptr;         // [columns]
  float *scratch = nullptr;         // [columns]; null where prepare needs none (8 bits)
  const float *values = nullptr;    // [columns]
  const float *groupSums = nullptr; // [groups]: Σ x[k] over each group, for the affine biases
};

struct QuantizedKernels {
  // Whether rowDots handles this format.
  bool (*handles)(const PackedFormat &format);
  // Fills `input` for rowDots.
  void (*prepare)(const PackedFormat &format, RowInput &input);
  // out[i] = Σ over groups g of scales[i · groups + g] · Σ_{k in g} x[k] · code_i[k]
  //          + biases[i · groups + g] · groupSums[g]
  // for the `count` consecutive packed rows that start at `rows`. `scales` and `biases` hold the
  // rows' groups' scales and biases in float32 (for mxfp4 the scales' powers of two, and no
  // biases: null); for mxfp4 code[k] is the E2M1 value. Each row's result is the same whatever
  // `count`.
  void (*rowDots)(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
                  const float *biases, int count, const RowInput &input, float *out);
  // c[m, n] (+)= Σ_{k < depth} a[m * lda + k] · b[k * panelColumns + n] for m < rows and
  // n < columns (at most panelColumns). Adds to c when `accumulate`, else overwrites it. b holds
  // panelColumns columns, zero beyond `columns`.
  void (*gemmPanel)(const float *a, std::int64_t lda, const float *b, std::int64_t depth, float *c,
                    std::int64_t ldc, std::int64_t rows, int columns, bool accumulate);
  // rowDots of the same packed rows for each of `inputCount` activation rows (1 to
  // maxInputsTogether), row m's results at out + m · outStride, bit for bit as rowDots gives
  // them: each code is widened once for all of them. Null where a path has none; callers then
  // call rowDots for each input.
  void (*rowDotsOfInputs)(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
                          const float *biases, int count, const RowInput *inputs, int inputCount,
                          float *out, std::int64_t outStride) = nullptr;
  // panel[k · panelColumns + j] = w_j[first + k] for k < depth and j < width (1 to panelColumns)
  // of the consecutive packed rows from `rows`, bit for bit as dequantizeSpan gives them; row j's
  // scales and biases at scales + j · groups and biases + j · groups. Columns past `width` are
  // left as they are. Null where a path has none (and for formats `handles` refuses): callers
  // then call dequantizeSpan for each row.
  void (*dequantizePanel)(const PackedFormat &format, const std::uint8_t *rows, const float *scales,
                          const float *biases, int width, std::int64_t first, std::int64_t depth,
                          float *panel) = nullptr;
};
inline constexpr int panelColumns = 32;
inline constexpr int maxInputsTogether = 4;
inline constexpr int rowBlock = 4;

const QuantizedKernels &quantizedKernels(QuantizedPath path);
const QuantizedKernels &scalarQuantizedKernels();
const QuantizedKernels &avx2QuantizedKernels();
const QuantizedKernels &avx512QuantizedKernels();

// ---- Shared helpers (baseline code)

// Whether `format` is affine with 8 or 4 bits: what the SIMD row kernels handle.
bool isAffine8Or4Bits(const PackedFormat &format);

// Σ biases[g] · groupSums[g] for g < groups: a row's share of its biases.
float biasShare(const float *biases, const float *groupSums, std::int64_t groups);

// Bytes of one packed row.
std::int64_t packedRowBytes(const PackedFormat &format);

// The unsigned codes of elements [first, first + count) of a packed row; first and count are
// multiples of 8.
void unpackCodes(const std::uint8_t *row, std::int64_t first, std::int64_t count, int bits,
                 std::uint8_t *codes);

// The value of an E2M1 code (mxfp4 element) and of an E8M0 scale byte.
float e2m1Value(std::uint8_t code);
float e8m0Scale(std::uint8_t exponent);

// out[i * outStride] = w[first + i] for i < count of one packed row, whose groups' float32 scales
// and (affine) biases are given; first and count are multiples of the group size.
void dequantizeSpan(const PackedFormat &format, const std::uint8_t *row, const float *scales,
                    const float *biases, std::int64_t first, std::int64_t count, float *out,
                    std::int64_t outStride);

} // namespace nd::kernels
