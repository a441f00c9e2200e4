#include "Array/Quantized.h"

#include "Array/Activations.h"
#include "Array/Detail/FastMath.h"
#include "Array/Detail/ReadAhead.h"
#include "Array/Detail/Scratch.h"
#include "Array/Kernels/QuantizedKernels.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nd {
namespace {

using kernels::PackedFormat;

// Up to this many rows of x, each packed row is read once and dotted with every x row while it
// is in L1; more rows go through dequantised panels and the blocked product. Dequantising every
// weight costs about as much as 40 rows through the row kernel, so prompts of up to this length
// are faster that way.
constexpr std::int64_t rowKernelLimit = 64;
// Depth of one dequantised panel: a multiple of every group size.
constexpr std::int64_t panelDepth = 256;

std::string str(std::int64_t value) {
  return std::to_string(value);
}

void checkSettings(const QuantizationSettings &settings, std::string_view layer) {
  // Named only for an error: every product checks its settings.
  const auto where = [layer] { return std::string(layer); };
  const int bits = settings.bits;
  const int group = settings.groupSize;
  if (settings.mode == QuantizationMode::mxfp4) {
    if (bits != 4 || group != 32) {
      throw ArrayError(where() + ": mxfp4 quantization needs 4 bits and group size 32, not " +
                       str(bits) + " bits and group size " + str(group));
    }
    return;
  }
  if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) {
    throw ArrayError(where() + ": affine quantization with " + str(bits) +
                     " bits is not supported (2, 3, 4, 5, 6 or 8)");
  }
  if (group != 32 && group != 64 && group != 128) {
    throw ArrayError(where() + ": affine quantization with group size " + str(group) +
                     " is not supported (32, 64 or 128)");
  }
}

void checkColumns(const QuantizationSettings &settings, std::int64_t columns,
                  std::string_view layer) {
  if (columns <= 0 || columns % settings.groupSize != 0) {
    throw ArrayError(std::string(layer) + ": input width " + str(columns) +
                     " is not a positive multiple of the group size " + str(settings.groupSize));
  }
}

bool isAffine(const QuantizationSettings &settings) {
  return settings.mode == QuantizationMode::affine;
}

// A validated packed matrix with contiguous parts, and row access for the kernels. It reads the
// caller's arrays, which must outlive it, and copies only a part that is not contiguous: a
// decoding step makes hundreds of these.
class PackedMatrix {
public:
  PackedMatrix(const QuantizedMatrix &w, const QuantizationSettings &settings, const char *what) {
    checkSettings(settings, what);
    const Array &weight = contiguousPart(w.weight);
    if (weight.dtype() != DType::uint32 || weight.ndim() != 2) {
      throw ArrayError(std::string(what) + ": weight must be a 2-D uint32 array, not " +
                       std::string(dtypeName(weight.dtype())) + " " + formatShape(weight.shape()));
    }
    rows_ = weight.shape(0);
    const std::int64_t words = weight.shape(1);
    if (words * 32 % settings.bits != 0) {
      throw ArrayError(std::string(what) + ": weight rows of " + str(words) +
                       " words do not hold whole " + str(settings.bits) + "-bit codes");
    }
    format_ = {words * 32 / settings.bits, settings.groupSize, settings.bits, settings.mode};
    checkColumns(settings, format_.columns, what);
    groups_ = format_.columns / settings.groupSize;
    const Array &scales = contiguousPart(w.scales);
    checkPart(scales, "scales", isAffine(settings), what);
    // Looked up once: the kernels ask for them every few rows.
    words_ = reinterpret_cast<const std::uint8_t *>(weight.rawData());
    scaleRun_ = PartRows::of(scales, groups_);
    if (isAffine(settings)) {
      if (!w.biases) {
        throw ArrayError(std::string(what) + ": affine quantization needs biases");
      }
      const Array &biases = contiguousPart(*w.biases);
      checkPart(biases, "biases", true, what);
      biasRun_ = PartRows::of(biases, groups_);
    } else if (w.biases) {
      throw ArrayError(std::string(what) + ": mxfp4 quantization takes no biases");
    }
  }

  const PackedFormat &format() const { return format_; }
  std::int64_t rows() const { return rows_; }
  std::int64_t groups() const { return groups_; }
  bool affine() const { return format_.mode == QuantizationMode::affine; }

  const std::uint8_t *row(std::int64_t n) const { return words_ + n * rowBytes(); }
  // The scales of rows [n, n + count) in float32 (mxfp4: the powers of two), then their biases
  // (affine only).
  void scaleRows(std::int64_t n, std::int64_t count, float *out) const {
    scaleRun_.load(n, count, out);
  }
  void biasRows(std::int64_t n, std::int64_t count, float *out) const {
    biasRun_.load(n, count, out);
  }
  // What a product reads of this matrix by row, its rows counted from `firstRow` of the
  // product's range: scales and biases first, as each block of rows needs them before its codes.
  void addReadAhead(std::int64_t firstRow, detail::ReadAhead &plan) const {
    plan.add({scaleRun_.data, rows_ * scaleRun_.rowBytes, scaleRun_.rowBytes, firstRow});
    if (affine()) {
      plan.add({biasRun_.data, rows_ * biasRun_.rowBytes, biasRun_.rowBytes, firstRow});
    }
    plan.add(
        {reinterpret_cast<const std::byte *>(words_), rows_ * rowBytes(), rowBytes(), firstRow});
  }

  // Asks for the scales and biases of rows [n, n + count) ahead of use: they are short runs far
  // apart in memory, which the processor's own prefetching does not foresee.
  void prefetchScales(std::int64_t n, std::int64_t count) const {
    scaleRun_.prefetch(n, count);
    if (affine()) {
      biasRun_.prefetch(n, count);
    }
  }

private:
  std::int64_t rowBytes() const { return format_.columns * format_.bits / 8; }

  const Array &contiguousPart(const Array &part) {
    if (part.isContiguous()) {
      return part;
    }
    owned_.reserve(3); // references to earlier copies stay valid
    owned_.push_back(part.contiguous());
    return owned_.back();
  }

  void checkPart(const Array &part, const char *name, bool floating, const char *what) const {
    if (part.ndim() != 2 || part.shape(0) != rows_ || part.shape(1) != groups_) {
      throw ArrayError(std::string(what) + ": " + name + " must be " +
                       formatShape({rows_, groups_}) + ", not " + formatShape(part.shape()));
    }
    if (floating ? !isFloating(part.dtype()) : part.dtype() != DType::uint8) {
      throw ArrayError(std::string(what) + ": " + name + " must be " +
                       (floating ? "floating" : "uint8") + ", not " +
                       std::string(dtypeName(part.dtype())));
    }
  }

  // The rows of a scales or biases part: elements are read with memcpy, since parts may view a
  // mapped file at any byte offset.
  struct PartRows {
    const std::byte *data = nullptr;
    std::int64_t rowBytes = 0;
    std::int64_t groups = 0;
    DType dtype = DType::float32;

    static PartRows of(const Array &part, std::int64_t groups) {
      const auto item = static_cast<std::int64_t>(part.itemSize());
      return {part.rawData(), groups * item, groups, part.dtype()};
    }

    void prefetch(std::int64_t n, std::int64_t count) const {
      for (std::int64_t at = 0; at < count * rowBytes; at += 64) {
        _mm_prefetch(reinterpret_cast<const char *>(data + n * rowBytes + at), _MM_HINT_T0);
      }
    }

    void load(std::int64_t n, std::int64_t count, float *out) const {
      const std::int64_t values = count * groups;
      const std::byte *in = data + n * rowBytes;
      switch (dtype) {
      case DType::float32:
        std::memcpy(out, in, static_cast<std::size_t>(values) * sizeof(float));
        return;
      case DType::bfloat16:
        for (std::int64_t g = 0; g < values; ++g) {
          std::uint16_t bits = 0;
          std::memcpy(&bits, in + 2 * g, 2);
          out[g] = std::bit_cast<float>(std::uint32_t{bits} << 16);
        }
        return;
      case DType::float16:
        for (std::int64_t g = 0; g < values; ++g) {
          std::uint16_t bits = 0;
          std::memcpy(&bits, in + 2 * g, 2);
          out[g] = _cvtsh_ss(bits);
        }
        return;
      default:
        for (std::int64_t g = 0; g < values; ++g) {
          out[g] = kernels::e8m0Scale(static_cast<std::uint8_t>(in[g]));
        }
        return;
      }
    }
  };

  // Copies of parts that were not contiguous (rare), out of line: joined projections keep their
  // matrices side by side, in a block that should stay small enough for malloc's fast path.
  std::vector<Array> owned_;
  const std::uint8_t *words_ = nullptr;
  PartRows scaleRun_;
  PartRows biasRun_;
  PackedFormat format_;
  std::int64_t rows_ = 0;
  std::int64_t groups_ = 0;
};

// ---- Quantizing

// Rounding a float32 to the nearest value of a float dtype, and to its neighbours.
float storedValue(float value, DType dtype) {
  switch (dtype) {
  case DType::bfloat16:
    return fromBFloat16(toBFloat16(value));
  case DType::float16:
    return fromFloat16(toFloat16(value));
  default:
    return value;
  }
}

// The next value of `dtype` after the stored value `value`, upwards or downwards. The 16-bit
// formats are sign and magnitude, so a step is one unit of the bit pattern.
float nextStored(float value, DType dtype, bool up) {
  if (dtype == DType::float32) {
    return std::nextafter(value, up ? std::numeric_limits<float>::infinity()
                                    : -std::numeric_limits<float>::infinity());
  }
  std::uint16_t bits = dtype == DType::bfloat16 ? toBFloat16(value).bits : toFloat16(value).bits;
  if (value == 0.0f) {
    bits = up ? 0x0001 : 0x8001;
  } else if ((value > 0.0f) == up) {
    ++bits;
  } else {
    --bits;
  }
  return dtype == DType::bfloat16 ? fromBFloat16({bits}) : fromFloat16({bits});
}

// Codes of one affine group. The bias is the minimum rounded down and the scale is rounded up
// until bias + levels · scale reaches the maximum, so rounding to the nearest code never clips.
void quantizeAffineGroup(const float *values, int group, int bits, DType dtype, float &scale,
                         float &bias, std::uint8_t *codes) {
  const auto [low, high] = std::minmax_element(values, values + group);
  const int levels = (1 << bits) - 1;
  bias = storedValue(*low, dtype);
  if (bias > *low) {
    bias = nextStored(bias, dtype, false);
  }
  scale = storedValue(static_cast<float>((static_cast<double>(*high) - bias) / levels), dtype);
  while (static_cast<double>(bias) + levels * static_cast<double>(scale) < *high) {
    scale = nextStored(scale, dtype, true);
  }
  if (!std::isfinite(scale) || !std::isfinite(bias)) {
    throw ArrayError("quantize: a group's range does not fit " + std::string(dtypeName(dtype)));
  }
  for (int i = 0; i < group; ++i) {
    const double code =
        scale > 0.0f ? std::nearbyint((values[i] - static_cast<double>(bias)) / scale) : 0.0;
    codes[i] = static_cast<std::uint8_t>(std::clamp(code, 0.0, static_cast<double>(levels)));
  }
}

// Codes of one mxfp4 group: the smallest power of two that brings the largest magnitude within
// 6, then each element to the nearest E2M1 value, ties to the even code.
std::uint8_t quantizeMxfp4Group(const float *values, std::uint8_t *codes) {
  float largest = 0.0f;
  for (int i = 0; i < 32; ++i) {
    largest = std::max(largest, std::fabs(values[i]));
  }
  int exponent = -127;
  if (largest > 0.0f) {
    exponent = static_cast<int>(std::ceil(std::log2(largest / 6.0)));
    while (std::ldexp(6.0, exponent) < largest) {
      ++exponent;
    }
    while (std::ldexp(6.0, exponent - 1) >= largest) {
      --exponent;
    }
    exponent = std::max(exponent, -127);
  }
  for (int i = 0; i < 32; ++i) {
    const double magnitude = std::ldexp(std::fabs(static_cast<double>(values[i])), -exponent);
    std::uint8_t best = 0;
    for (std::uint8_t code = 1; code < 8; ++code) {
      const double distance = std::fabs(magnitude - kernels::e2m1Value(code));
      const double bestDistance = std::fabs(magnitude - kernels::e2m1Value(best));
      if (distance < bestDistance || (distance == bestDistance && code % 2 == 0)) {
        best = code;
      }
    }
    codes[i] = best != 0 && values[i] < 0.0f ? static_cast<std::uint8_t>(best | 8) : best;
  }
  return static_cast<std::uint8_t>(exponent + 127);
}

// Writes codes [first, first + count) into a packed row; first and count are multiples of 8.
void packCodes(const std::uint8_t *codes, std::int64_t first, std::int64_t count, int bits,
               std::uint8_t *row) {
  for (std::int64_t i = 0; i < count; i += 8) {
    std::uint64_t run = 0;
    for (int j = 0; j < 8; ++j) {
      run |= std::uint64_t{codes[i + j]} << (j * bits);
    }
    std::memcpy(row + (first + i) / 8 * bits, &run, static_cast<std::size_t>(bits));
  }
}

template <class T> void storeAs(Array &target, std::int64_t index, float value) {
  if constexpr (std::is_same_v<T, bfloat16>) {
    target.mutableData<T>()[index] = toBFloat16(value);
  } else if constexpr (std::is_same_v<T, float16>) {
    target.mutableData<T>()[index] = toFloat16(value);
  } else {
    target.mutableData<T>()[index] = value;
  }
}

void storeScale(Array &target, std::int64_t index, float value) {
  switch (target.dtype()) {
  case DType::bfloat16:
    storeAs<bfloat16>(target, index, value);
    return;
  case DType::float16:
    storeAs<float16>(target, index, value);
    return;
  default:
    storeAs<float>(target, index, value);
    return;
  }
}

// ---- Products

// Refuses an x that is not floating with `columns` in its last axis.
void checkInput(const char *what, const Array &x, std::int64_t columns) {
  if (!isFloating(x.dtype()) || x.ndim() < 1 || x.shape(-1) != columns) {
    throw ArrayError(std::string(what) + ": input must be floating with " + str(columns) +
                     " columns, not " + std::string(dtypeName(x.dtype())) + " " +
                     formatShape(x.shape()));
  }
}

// Σ run[k] for k < count (a multiple of 8), in eight interleaved partial sums.
float groupSum(const float *run, int count) {
  std::array<float, 8> partial{};
  for (int k = 0; k < count; k += 8) {
    for (std::size_t lane = 0; lane < 8; ++lane) {
      partial[lane] += run[k + static_cast<int>(lane)];
    }
  }
  return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
         ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

// What a batch-1 style product needs of x, prepared once for all its matrices: each row as the
// kernel reads it and the sums of its groups (for the affine biases).
class RowInputs {
public:
  RowInputs(const PackedFormat &format, const float *x, std::int64_t xRows)
      : format_(format)
      , kernel_(kernelFor(format))
      , inputs_(static_cast<std::size_t>(xRows))
      , groups_(format.columns / format.groupSize)
      , groupSums_(static_cast<std::size_t>(xRows * groups_)) {
    // 8-bit codes come in x's own order: only the other widths need x reordered.
    if (format.bits != 8) {
      scratch_.emplace(xRows * format.columns);
    }
    for (std::int64_t m = 0; m < xRows; ++m) {
      kernels::RowInput &input = inputs_[static_cast<std::size_t>(m)];
      input.x = x + m * format.columns;
      input.groupSums = groupSums_.data() + m * groups_;
      input.scratch = scratch_ ? scratch_->data() + m * format.columns : nullptr;
      kernel_.prepare(format, input);
    }
    for (std::int64_t i = 0; i < xRows * groups_; ++i) {
      groupSums_[static_cast<std::size_t>(i)] =
          groupSum(x + i * format.groupSize, format.groupSize);
    }
  }

  std::int64_t rows() const { return static_cast<std::int64_t>(inputs_.size()); }

  // y[m · yStride + i] = x[m] · w[n + i] for the `count` rows from n and every row m of x.
  void spanDots(const PackedMatrix &w, std::int64_t n, std::int64_t count, float *y,
                std::int64_t yStride) const {
    for (std::int64_t first = 0; first < count; first += spanRows) {
      pieceDots(w, n + first, std::min(spanRows, count - first), y + first, yStride);
    }
  }

private:
  // Rows per piece of a span: their scales and biases, converted, stay in the first-level cache.
  static constexpr std::int64_t spanRows = 64;

  void pieceDots(const PackedMatrix &w, std::int64_t n, std::int64_t count, float *y,
                 std::int64_t yStride) const {
    // Each thread's own buffers, kept between calls: a decoding step runs hundreds of products.
    thread_local std::vector<float> scales;
    thread_local std::vector<float> biases;
    scales.resize(static_cast<std::size_t>(count * groups_));
    biases.resize(static_cast<std::size_t>(count * groups_));
    w.prefetchScales(n + count,
                     std::min<std::int64_t>(2 * kernels::rowBlock, w.rows() - n - count));
    w.scaleRows(n, count, scales.data());
    if (w.affine()) {
      w.biasRows(n, count, biases.data());
    }
    const float *pieceBiases = w.affine() ? biases.data() : nullptr;
    if (rows() == 1) {
      kernel_.rowDots(format_, w.row(n), scales.data(), pieceBiases, static_cast<int>(count),
                      inputs_.front(), y);
      return;
    }
    // Several x rows: a block of rows at a time, while it is in the first-level cache.
    for (std::int64_t first = 0; first < count; first += kernels::rowBlock) {
      blockDots(w.row(n + first),
                static_cast<int>(std::min<std::int64_t>(kernels::rowBlock, count - first)),
                scales.data() + first * groups_,
                pieceBiases ? pieceBiases + first * groups_ : nullptr, y + first, yStride);
    }
  }

  // `count` packed rows against every x row, a few x rows at once where the kernel can, so that
  // each code is widened once for them.
  void blockDots(const std::uint8_t *packedRows, int count, const float *scales,
                 const float *biases, float *y, std::int64_t yStride) const {
    for (std::int64_t m = 0; m < rows();) {
      float *out = y + m * yStride;
      if (kernel_.rowDotsOfInputs == nullptr) {
        kernel_.rowDots(format_, packedRows, scales, biases, count,
                        inputs_[static_cast<std::size_t>(m)], out);
        ++m;
        continue;
      }
      const auto together =
          static_cast<int>(std::min<std::int64_t>(kernels::maxInputsTogether, rows() - m));
      kernel_.rowDotsOfInputs(format_, packedRows, scales, biases, count, inputs_.data() + m,
                              together, out, yStride);
      m += together;
    }
  }

  static const kernels::QuantizedKernels &kernelFor(const PackedFormat &format) {
    const kernels::QuantizedKernels &best = kernels::quantizedKernels(kernels::quantizedPath());
    return best.handles(format) ? best : kernels::scalarQuantizedKernels();
  }

  const PackedFormat &format_;
  const kernels::QuantizedKernels &kernel_;
  std::optional<detail::ScratchBuffer> scratch_;
  std::vector<kernels::RowInput> inputs_;
  std::int64_t groups_;
  std::vector<float> groupSums_;
};

// The grain of a batch-1 style product over rows of `columns`.
std::int64_t rowGrain(std::int64_t columns) {
  return std::max<std::int64_t>(1, 16384 / columns);
}

// Batch-1 style: each packed row once, dotted with each of the few x rows. Several matrices of
// one format that share x (a step's projections) go through one pass over the pool: y[j] gets
// x·ws[j]ᵀ, [xRows, ws[j].rows()].
void rowProduct(const std::vector<const PackedMatrix *> &ws, const float *x, std::int64_t xRows,
                const std::vector<float *> &ys) {
  const RowInputs inputs(ws.front()->format(), x, xRows);
  std::vector<std::int64_t> firstRows{0}; // of each matrix in the joined row range
  for (const PackedMatrix *w : ws) {
    firstRows.push_back(firstRows.back() + w->rows());
  }
  const std::int64_t grain = rowGrain(ws.front()->format().columns);
  detail::ReadAhead plan{firstRows.back(), grain};
  for (std::size_t j = 0; j < ws.size(); ++j) {
    ws[j]->addReadAhead(firstRows[j], plan);
  }
  const detail::ReadAhead *next =
      detail::ProductSequence::ofThisThread().arrive(ws.front()->row(0), plan);
  parallelFor(
      firstRows.back(), grain,
      [&](std::int64_t begin, std::int64_t end) {
        std::size_t j = 0;
        for (std::int64_t joined = begin; joined < end;) {
          while (joined >= firstRows[j + 1]) {
            ++j;
          }
          const std::int64_t spanEnd = std::min(end, firstRows[j + 1]);
          inputs.spanDots(*ws[j], joined - firstRows[j], spanEnd - joined,
                          ys[j] + (joined - firstRows[j]), ws[j]->rows());
          joined = spanEnd;
        }
      },
      next);
}

// silu(x·gateᵀ) · (x·upᵀ) into y [xRows, gate.rows()]: a task computes the same rows of both
// matrices and the activation of them, so the activation needs no pass of its own.
void gatedRowProduct(const PackedMatrix &gate, const PackedMatrix &up, const float *x,
                     std::int64_t xRows, float *y) {
  const RowInputs inputs(gate.format(), x, xRows);
  const std::int64_t rows = gate.rows();
  const std::int64_t grain = rowGrain(gate.format().columns);
  detail::ReadAhead plan{rows, grain};
  gate.addReadAhead(0, plan);
  up.addReadAhead(0, plan);
  const detail::ReadAhead *next = detail::ProductSequence::ofThisThread().arrive(gate.row(0), plan);
  parallelFor(
      rows, grain,
      [&](std::int64_t begin, std::int64_t end) {
        // The task's gates first, then its ups into y: each matrix read in one run.
        const std::int64_t count = end - begin;
        thread_local std::vector<float> gates;
        gates.resize(static_cast<std::size_t>(count * xRows));
        inputs.spanDots(gate, begin, count, gates.data(), count);
        inputs.spanDots(up, begin, count, y + begin, rows);
        for (std::int64_t m = 0; m < xRows; ++m) {
          for (std::int64_t i = 0; i < count; ++i) {
            float &value = y[m * rows + begin + i];
            value = detail::siluFloat(gates[static_cast<std::size_t>(m * count + i)]) * value;
          }
        }
      },
      next);
}

// Many rows: 32 packed rows at a time are dequantised into panels of panelDepth and multiplied
// with every x row by the path's panel kernel. Several matrices that share x (a prompt's q, k and
// v projections) share one pass over the pool, so that the small ones' few tiles do not leave
// threads idle at their ends: y[j] gets x·ws[j]ᵀ, [xRows, ws[j].rows()].
void panelProduct(const std::vector<const PackedMatrix *> &ws, const float *x, std::int64_t xRows,
                  const std::vector<float *> &ys) {
  const kernels::QuantizedKernels &kernel = kernels::quantizedKernels(kernels::quantizedPath());
  std::vector<std::int64_t> firstTiles{0}; // of each matrix in the joined tile range
  for (const PackedMatrix *w : ws) {
    firstTiles.push_back(firstTiles.back() +
                         (w->rows() + kernels::panelColumns - 1) / kernels::panelColumns);
  }
  parallelFor(firstTiles.back(), 1, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> panel(static_cast<std::size_t>(panelDepth * kernels::panelColumns));
    std::vector<float> scales;
    std::vector<float> biases;
    std::size_t j = 0;
    for (std::int64_t joined = begin; joined < end; ++joined) {
      while (joined >= firstTiles[j + 1]) {
        ++j;
      }
      const PackedMatrix &w = *ws[j];
      const PackedFormat &format = w.format();
      const std::int64_t columns = format.columns;
      const std::int64_t groups = w.groups();
      const std::int64_t rows = w.rows();
      scales.resize(static_cast<std::size_t>(kernels::panelColumns * groups));
      biases.resize(static_cast<std::size_t>(kernels::panelColumns * groups));
      const std::int64_t first = (joined - firstTiles[j]) * kernels::panelColumns;
      const int width =
          static_cast<int>(std::min<std::int64_t>(kernels::panelColumns, rows - first));
      for (int r = 0; r < width; ++r) {
        w.scaleRows(first + r, 1, scales.data() + r * groups);
        if (w.affine()) {
          w.biasRows(first + r, 1, biases.data() + r * groups);
        }
      }
      std::fill(panel.begin(), panel.end(), 0.0f);
      for (std::int64_t k = 0; k < columns; k += panelDepth) {
        const std::int64_t depth = std::min(panelDepth, columns - k);
        if (kernel.dequantizePanel != nullptr && kernel.handles(format)) {
          kernel.dequantizePanel(format, w.row(first), scales.data(), biases.data(), width, k,
                                 depth, panel.data());
        } else {
          for (int r = 0; r < width; ++r) {
            kernels::dequantizeSpan(format, w.row(first + r), scales.data() + r * groups,
                                    biases.data() + r * groups, k, depth, panel.data() + r,
                                    kernels::panelColumns);
          }
        }
        kernel.gemmPanel(x + k, columns, panel.data(), depth, ys[j] + first, rows, xRows, width,
                         k > 0);
      }
    }
  });
}

std::vector<float> floatValues(const Array &a) {
  return astype(a, DType::float32).toVector<float>();
}

} // namespace

QuantizationMode quantizationModeFromName(std::string_view name, std::string_view layer) {
  if (name == "affine") {
    return QuantizationMode::affine;
  }
  if (name == "mxfp4") {
    return QuantizationMode::mxfp4;
  }
  throw ArrayError(std::string(layer) + ": unknown quantization mode \"" + std::string(name) +
                   "\" (affine or mxfp4)");
}

std::string_view quantizationModeName(QuantizationMode mode) {
  return mode == QuantizationMode::mxfp4 ? "mxfp4" : "affine";
}

void checkQuantization(const QuantizationSettings &settings, std::int64_t columns,
                       std::string_view layer) {
  checkSettings(settings, layer);
  checkColumns(settings, columns, layer);
}

Shape packedWeightShape(std::int64_t rows, std::int64_t columns,
                        const QuantizationSettings &settings) {
  checkQuantization(settings, columns, "packedWeightShape");
  return {rows, columns * settings.bits / 32};
}

Shape quantizationScalesShape(std::int64_t rows, std::int64_t columns,
                              const QuantizationSettings &settings) {
  checkQuantization(settings, columns, "quantizationScalesShape");
  return {rows, columns / settings.groupSize};
}

QuantizedMatrix quantize(const Array &w, const QuantizationSettings &settings) {
  if (w.ndim() != 2 || !isFloating(w.dtype())) {
    throw ArrayError("quantize: needs a 2-D float matrix, not " +
                     std::string(dtypeName(w.dtype())) + " " + formatShape(w.shape()));
  }
  const std::int64_t rows = w.shape(0);
  const std::int64_t columns = w.shape(1);
  checkQuantization(settings, columns, "quantize");
  const std::vector<float> values = floatValues(w);
  for (const float value : values) {
    if (!std::isfinite(value)) {
      throw ArrayError("quantize: the matrix holds a value that is not finite");
    }
  }
  const int group = settings.groupSize;
  const std::int64_t groups = columns / group;
  QuantizedMatrix result{
      zeros(packedWeightShape(rows, columns, settings), DType::uint32),
      Array::allocate({rows, groups}, isAffine(settings) ? w.dtype() : DType::uint8), std::nullopt};
  if (isAffine(settings)) {
    result.biases = Array::allocate({rows, groups}, w.dtype());
  }
  auto *packed = reinterpret_cast<std::uint8_t *>(result.weight.mutableData<std::uint32_t>());
  const std::int64_t rowBytes = columns * settings.bits / 8;
  parallelFor(rows * groups, 64, [&](std::int64_t begin, std::int64_t end) {
    std::array<std::uint8_t, 128> codes{};
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t row = i / groups;
      const std::int64_t first = i % groups * group;
      const float *run = values.data() + row * columns + first;
      if (isAffine(settings)) {
        float scale = 0.0f;
        float bias = 0.0f;
        quantizeAffineGroup(run, group, settings.bits, w.dtype(), scale, bias, codes.data());
        storeScale(result.scales, i, scale);
        storeScale(*result.biases, i, bias);
      } else {
        result.scales.mutableData<std::uint8_t>()[i] = quantizeMxfp4Group(run, codes.data());
      }
      packCodes(codes.data(), first, group, settings.bits, packed + row * rowBytes);
    }
  });
  return result;
}

Array dequantize(const QuantizedMatrix &w, const QuantizationSettings &settings) {
  const PackedMatrix packed(w, settings, "dequantize");
  const std::int64_t columns = packed.format().columns;
  Array result = Array::allocate({packed.rows(), columns}, DType::float32);
  float *out = result.mutableData<float>();
  parallelFor(packed.rows(), std::max<std::int64_t>(1, 16384 / columns),
              [&](std::int64_t begin, std::int64_t end) {
                std::vector<float> scales(static_cast<std::size_t>(packed.groups()));
                std::vector<float> biases(static_cast<std::size_t>(packed.groups()));
                for (std::int64_t n = begin; n < end; ++n) {
                  packed.scaleRows(n, 1, scales.data());
                  if (packed.affine()) {
                    packed.biasRows(n, 1, biases.data());
                  }
                  kernels::dequantizeSpan(packed.format(), packed.row(n), scales.data(),
                                          biases.data(), 0, columns, out + n * columns, 1);
                }
              });
  return result;
}

Array quantizedMatmul(const Array &x, const QuantizedMatrix &w,
                      const QuantizationSettings &settings, const std::optional<Array> &bias) {
  const PackedMatrix packed(w, settings, "quantizedMatmul");
  const std::int64_t columns = packed.format().columns;
  const std::int64_t rows = packed.rows();
  checkInput("quantizedMatmul", x, columns);
  if (bias && (bias->shape() != Shape{rows} || !isFloating(bias->dtype()))) {
    throw ArrayError("quantizedMatmul: bias must be floating " + formatShape({rows}) + ", not " +
                     std::string(dtypeName(bias->dtype())) + " " + formatShape(bias->shape()));
  }
  const Array input = astype(x, DType::float32).contiguous();
  const std::int64_t xRows = input.size() / columns;
  Shape shape = x.shape();
  shape.back() = rows;
  Array result = Array::allocate(shape, DType::float32);
  if (result.size() == 0) {
    return result;
  }
  float *y = result.mutableData<float>();
  if (xRows <= rowKernelLimit) {
    rowProduct({&packed}, input.data<float>(), xRows, {y});
  } else {
    panelProduct({&packed}, input.data<float>(), xRows, {y});
  }
  if (bias) {
    const Array values = astype(*bias, DType::float32).contiguous();
    const float *b = values.data<float>();
    for (std::int64_t m = 0; m < xRows; ++m) {
      for (std::int64_t n = 0; n < rows; ++n) {
        y[m * rows + n] += b[n];
      }
    }
  }
  return result;
}

std::vector<Array> quantizedMatmuls(const Array &x, const std::vector<const QuantizedMatrix *> &ws,
                                    const QuantizationSettings &settings) {
  std::vector<Array> results;
  results.reserve(ws.size());
  const std::int64_t columns = x.ndim() >= 1 ? x.shape(-1) : 0;
  if (ws.empty() || !isFloating(x.dtype()) || columns == 0) {
    for (const QuantizedMatrix *w : ws) {
      results.push_back(quantizedMatmul(x, *w, settings));
    }
    return results;
  }
  std::vector<PackedMatrix> packed;
  packed.reserve(ws.size());
  for (const QuantizedMatrix *w : ws) {
    packed.emplace_back(*w, settings, "quantizedMatmul");
    checkInput("quantizedMatmul", x, packed.back().format().columns);
  }
  const Array input = astype(x, DType::float32).contiguous();
  std::vector<const PackedMatrix *> matrices;
  std::vector<float *> outputs;
  for (const PackedMatrix &w : packed) {
    Shape shape = x.shape();
    shape.back() = w.rows();
    results.push_back(Array::allocate(shape, DType::float32));
    matrices.push_back(&w);
    outputs.push_back(results.back().size() > 0 ? results.back().mutableData<float>() : nullptr);
  }
  const std::int64_t xRows = input.size() / columns;
  if (xRows > rowKernelLimit) {
    panelProduct(matrices, input.data<float>(), xRows, outputs);
  } else if (xRows > 0) {
    rowProduct(matrices, input.data<float>(), xRows, outputs);
  }
  return results;
}

Array quantizedGatedMatmul(const Array &x, const QuantizedMatrix &gate, const QuantizedMatrix &up,
                           const QuantizationSettings &settings) {
  const std::int64_t columns = x.ndim() >= 1 ? x.shape(-1) : 0;
  if (!isFloating(x.dtype()) || columns == 0) {
    return siluMultiply(quantizedMatmul(x, gate, settings), quantizedMatmul(x, up, settings));
  }
  if (x.size() / columns > rowKernelLimit) {
    const std::vector<Array> products = quantizedMatmuls(x, {&gate, &up}, settings);
    return siluMultiply(products[0], products[1]);
  }
  const PackedMatrix packedGate(gate, settings, "quantizedGatedMatmul");
  const PackedMatrix packedUp(up, settings, "quantizedGatedMatmul");
  for (const PackedMatrix *w : {&packedGate, &packedUp}) {
    checkInput("quantizedGatedMatmul", x, w->format().columns);
  }
  if (packedUp.rows() != packedGate.rows()) {
    throw ArrayError("quantizedGatedMatmul: gate of " + str(packedGate.rows()) +
                     " rows and up of " + str(packedUp.rows()) + " rows");
  }
  const Array input = astype(x, DType::float32).contiguous();
  Shape shape = x.shape();
  shape.back() = packedGate.rows();
  Array result = Array::allocate(shape, DType::float32);
  if (result.size() > 0) {
    gatedRowProduct(packedGate, packedUp, input.data<float>(), input.size() / columns,
                    result.mutableData<float>());
  }
  return result;
}

Array quantizedEmbedding(const Array &ids, const QuantizedMatrix &w,
                         const QuantizationSettings &settings) {
  const PackedMatrix packed(w, settings, "quantizedEmbedding");
  if (isFloating(ids.dtype()) || ids.dtype() == DType::bool_) {
    throw ArrayError("quantizedEmbedding: ids must be integers, not " +
                     std::string(dtypeName(ids.dtype())));
  }
  const std::vector<std::int64_t> indices = astype(ids, DType::int64).toVector<std::int64_t>();
  for (const std::int64_t index : indices) {
    if (index < 0 || index >= packed.rows()) {
      throw ArrayError("quantizedEmbedding: index " + str(index) + " out of range for " +
                       str(packed.rows()) + " rows");
    }
  }
  const std::int64_t columns = packed.format().columns;
  Shape shape = ids.shape();
  shape.push_back(columns);
  Array result = Array::allocate(shape, DType::float32);
  float *out = result.mutableData<float>();
  parallelFor(static_cast<std::int64_t>(indices.size()), std::max<std::int64_t>(1, 16384 / columns),
              [&](std::int64_t begin, std::int64_t end) {
                std::vector<float> scales(static_cast<std::size_t>(packed.groups()));
                std::vector<float> biases(static_cast<std::size_t>(packed.groups()));
                for (std::int64_t i = begin; i < end; ++i) {
                  const std::int64_t n = indices[static_cast<std::size_t>(i)];
                  packed.scaleRows(n, 1, scales.data());
                  if (packed.affine()) {
                    packed.biasRows(n, 1, biases.data());
                  }
                  kernels::dequantizeSpan(packed.format(), packed.row(n), scales.data(),
                                          biases.data(), 0, columns, out + i * columns, 1);
                }
              });
  return result;
}

} // namespace nd
