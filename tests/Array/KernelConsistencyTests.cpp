// Every dispatch path against the scalar reference, on the same inputs.

#include "Array/ArrayError.h"
#include "Array/Detail/Convert.h"
#include "Array/Fast.h"
#include "Array/Kernels/Kernels.h"
#include "Array/Kernels/QuantizedKernels.h"
#include "Array/Linalg.h"
#include "tests/Array/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using nd::DType;
using nd::KernelPath;
namespace kernels = nd::kernels;

// A relative bound: the row checks multiply it by the sum of the absolute terms behind each
// result, so cancellation does not make it too strict.
constexpr double tolerance = 1e-5;

// Sets the current kernel path for a scope and puts the former one back on leaving it, also when
// an ASSERT returns early or an exception passes through. Copying is deleted because a second
// object would restore the path a second time, at the wrong moment.
class ForcedPath {
public:
  explicit ForcedPath(KernelPath path)
      : saved_(nd::kernelPath()) {
    nd::setKernelPath(path);
  }
  ~ForcedPath() { nd::setKernelPath(saved_); }
  ForcedPath(const ForcedPath &) = delete;
  ForcedPath &operator=(const ForcedPath &) = delete;

private:
  KernelPath saved_;
};

// Each SIMD path's cases, skipped with the reason where this processor (or TALVORO_KERNEL_PATH)
// leaves the path out.
class SimdPath : public ::testing::TestWithParam<KernelPath> {
protected:
  void SetUp() override {
    const std::vector<KernelPath> paths = nd::availableKernelPaths();
    // Skipping in SetUp keeps the test body from running, so no kernel is called whose
    // instructions the processor lacks.
    if (std::find(paths.begin(), paths.end(), GetParam()) == paths.end()) {
      GTEST_SKIP() << "the " << nd::kernelPathName(GetParam())
                   << " kernels are not available: the processor lacks their instruction sets or "
                      "TALVORO_KERNEL_PATH names a lower level";
    }
  }

  // The quantised kernels have their own set of paths, so the parameter is mapped to one of them
  // first. The table is fetched directly and the current path stays as it is.
  static const kernels::QuantizedKernels &quantized() {
    return kernels::quantizedKernels(kernels::quantizedPathFor(GetParam()));
  }
  static std::string name() { return std::string(nd::kernelPathName(GetParam())); }
};

// Converts to the kernel's weight type. Whatever is neither float nor bfloat16 falls to the
// float16 branch, so another weight type would need a branch of its own.
template <class W> std::vector<W> weightsOf(const std::vector<float> &values) {
  std::vector<W> out;
  for (const float v : values) {
    if constexpr (std::is_same_v<W, float>) {
      out.push_back(v);
    } else if constexpr (std::is_same_v<W, nd::bfloat16>) {
      out.push_back(nd::toBFloat16(v));
    } else {
      out.push_back(nd::toFloat16(v));
    }
  }
  return out;
}

// Each result is the dot product of row r of x with row n of w, added to what was there when
// accumulate is set. Depths fall on and around multiples of 8 and 16, and counts around 4, to
// reach whole blocks as well as the remainders after them.
template <class W> void checkDotRows(const kernels::KernelTable &table) {
  const kernels::KernelTable &reference = kernels::referenceKernels();
  for (const std::int64_t depth : {0, 1, 7, 8, 15, 16, 17, 31, 33, 100, 257}) {
    for (const std::int64_t count : {1, 3, 4, 5, 9}) {
      for (int rows = 1; rows <= 4; ++rows) {
        for (const bool accumulate : {false, true}) {
          // The strides exceed the used widths by different amounts, so mixing up two of them, or
          // using a width as a stride, reads or writes the wrong elements.
          const std::int64_t ldx = depth + 3, ldw = depth + 5, ldy = count + 2;
          const std::vector<float> x = kerneltest::randomValues(rows * ldx, 1);
          const std::vector<W> w = weightsOf<W>(kerneltest::randomValues(count * ldw, 2));
          std::vector<float> expected = kerneltest::randomValues(rows * ldy, 3);
          // Copied before either kernel runs, so both accumulate onto the same starting values.
          std::vector<float> actual = expected;
          kernels::dotRows<W>(reference)(x.data(), ldx, rows, w.data(), ldw, count, depth,
                                         expected.data(), ldy, accumulate);
          kernels::dotRows<W>(table)(x.data(), ldx, rows, w.data(), ldw, count, depth,
                                     actual.data(), ldy, accumulate);
          for (int r = 0; r < rows; ++r) {
            for (std::int64_t n = 0; n < count; ++n) {
              double scale = accumulate ? std::fabs(expected[r * ldy + n]) : 0.0;
              for (std::int64_t k = 0; k < depth; ++k) {
                scale += std::fabs(x[r * ldx + k] * nd::detail::toFloat(w[n * ldw + k]));
              }
              // At depth 0 without accumulate the scale is 0, and the two results must be equal.
              ASSERT_NEAR(actual[r * ldy + n], expected[r * ldy + n], tolerance * scale)
                  << "depth " << depth << " count " << count << " rows " << rows;
            }
          }
        }
      }
    }
  }
}

// Adds to each output row r the sum over j of p[r, j] times row j of v. There is no overwriting
// form, so the starting values are always part of the result.
void checkAccumulateRows(const kernels::KernelTable &table) {
  for (const std::int64_t width : {1, 7, 8, 15, 16, 17, 63, 64, 65, 130}) {
    for (const std::int64_t count : {0, 1, 5, 17}) {
      for (int rows = 1; rows <= 4; ++rows) {
        const std::int64_t ldp = count + 1, ldv = width + 3, ldo = width + 2;
        const std::vector<float> p = kerneltest::randomValues(rows * ldp, 4);
        // With a count of 0 at least one row is still allocated, so v.data() points at real
        // storage.
        const std::vector<float> v =
            kerneltest::randomValues(std::max<std::int64_t>(count, 1) * ldv, 5);
        std::vector<float> expected = kerneltest::randomValues(rows * ldo, 6);
        std::vector<float> actual = expected;
        // The reference call overwrites expected, so the starting values are kept apart for the
        // padding check and for the scale.
        const std::vector<float> start = expected;
        kernels::referenceKernels().accumulateRows(p.data(), ldp, rows, v.data(), ldv, count, width,
                                                   expected.data(), ldo);
        table.accumulateRows(p.data(), ldp, rows, v.data(), ldv, count, width, actual.data(), ldo);
        for (int r = 0; r < rows; ++r) {
          // The padding between rows stays untouched.
          for (std::int64_t i = width; i < ldo; ++i) {
            ASSERT_EQ(actual[r * ldo + i], start[r * ldo + i]);
          }
          for (std::int64_t i = 0; i < width; ++i) {
            double scale = std::fabs(start[r * ldo + i]);
            for (std::int64_t j = 0; j < count; ++j) {
              scale += std::fabs(p[r * ldp + j] * v[j * ldv + i]);
            }
            ASSERT_NEAR(actual[r * ldo + i], expected[r * ldo + i], tolerance * scale)
                << "width " << width << " count " << count << " rows " << rows;
          }
        }
      }
    }
  }
}

// Every bfloat16 and float16 value has an exact float, so the results are compared for equality,
// without a tolerance.
void checkWiden(const kernels::KernelTable &table) {
  for (const std::int64_t count : {0, 1, 7, 8, 9, 16, 17, 33}) {
    const std::vector<float> values = kerneltest::randomValues(count, 7);
    const std::vector<nd::bfloat16> b = weightsOf<nd::bfloat16>(values);
    const std::vector<nd::float16> h = weightsOf<nd::float16>(values);
    // One element more than count holds 42 as a guard. With a count of 9, a kernel that wrote a
    // second full block of eight instead of a single value would overwrite it.
    std::vector<float> fromB(static_cast<std::size_t>(count) + 1, 42.0f);
    std::vector<float> fromH = fromB;
    table.widenBF16(b.data(), fromB.data(), count);
    table.widenF16(h.data(), fromH.data(), count);
    for (std::int64_t i = 0; i < count; ++i) {
      ASSERT_EQ(fromB[i], nd::fromBFloat16(b[i]));
      ASSERT_EQ(fromH[i], nd::fromFloat16(h[i]));
    }
    EXPECT_EQ(fromB[count], 42.0f);
    EXPECT_EQ(fromH[count], 42.0f);
  }
}

TEST_P(SimdPath, MatchesTheReference) {
  const kernels::KernelTable &table = kernels::kernelsFor(GetParam());
  checkDotRows<float>(table);
  checkDotRows<nd::bfloat16>(table);
  checkDotRows<nd::float16>(table);
  checkAccumulateRows(table);
  checkWiden(table);
}

// One quantized row-kernel case: packed rows of random codes with their float scales and
// biases, and activation rows prepared as the products prepare them.
struct PackedRows {
  kernels::PackedFormat format;
  int count = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<float> scales, biases;
  std::vector<std::vector<float>> x, scratch, groupSums;
  // These hold raw pointers into x, scratch and groupSums, so they are valid only while this
  // object lives and those vectors keep their buffers.
  std::vector<kernels::RowInput> inputs;

  PackedRows(int bits, int group, std::int64_t columns, int rows, int inputCount)
      : format{columns, group, bits, nd::QuantizationMode::affine}
      , count(rows) {
    // columns must be a multiple of group: the division drops a remainder, and columns beyond the
    // last whole group would have neither a scale nor a bias.
    const std::int64_t groups = columns / group;
    // The seed comes from the case itself, so a failing case gets the same codes on each run: 8
    // bits, groups of 32, 96 columns and 5 rows give 8000 + 32 + 96 + 5 = 8133.
    std::mt19937 engine(static_cast<std::uint32_t>(bits * 1000 + group + columns + rows));
    bytes.resize(static_cast<std::size_t>(rows * kernels::packedRowBytes(format)));
    for (std::uint8_t &b : bytes) {
      b = static_cast<std::uint8_t>(engine());
    }
    scales = kerneltest::randomValues(rows * groups, 20);
    biases = kerneltest::randomValues(rows * groups, 21);
    for (int m = 0; m < inputCount; ++m) {
      x.push_back(kerneltest::randomValues(columns, 22 + static_cast<std::uint32_t>(m)));
      scratch.emplace_back(static_cast<std::size_t>(columns));
      groupSums.emplace_back();
      for (std::int64_t g = 0; g < groups; ++g) {
        // A weight is scale * code + bias, so a group's bias contributes bias times the sum of x
        // over that group. Computing the sum once per input serves all rows.
        float sum = 0.0f;
        for (std::int64_t k = g * group; k < (g + 1) * group; ++k) {
          sum += x[m][k];
        }
        groupSums[m].push_back(sum);
      }
    }
  }

  // Inputs prepared for `table`: each path reads x in its own order.
  const std::vector<kernels::RowInput> &preparedFor(const kernels::QuantizedKernels &table) {
    // Refills the one member vector, so a reference returned by an earlier call then shows the
    // newer table's inputs.
    inputs.clear();
    for (std::size_t m = 0; m < x.size(); ++m) {
      kernels::RowInput input{x[m].data(), scratch[m].data(), nullptr, groupSums[m].data()};
      table.prepare(format, input);
      // Stored only after prepare has run, so the vector holds the input in its prepared state.
      inputs.push_back(input);
    }
    return inputs;
  }

  // Σ of the absolute terms that make row n's result for input m.
  double magnitude(int n, std::size_t m) const {
    const std::int64_t groups = format.columns / format.groupSize;
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(format.columns));
    // Unpacks row n only, starting at its offset of n whole packed rows.
    kernels::unpackCodes(bytes.data() + n * kernels::packedRowBytes(format), 0, format.columns,
                         format.bits, codes.data());
    double sum = 0.0;
    for (std::int64_t k = 0; k < format.columns; ++k) {
      // k / groupSize finds the column's group: with groups of 32, column 70 is in group 2, and
      // for row 1 of a case with 3 groups that reads scale 1 * 3 + 2 = 5.
      sum += std::fabs(x[m][k] * scales[n * groups + k / format.groupSize] * codes[k]);
    }
    for (std::int64_t g = 0; g < groups; ++g) {
      sum += std::fabs(biases[n * groups + g] * groupSums[m][g]);
    }
    return sum;
  }
};

// One call of `table`'s row kernel for `rows` packed rows and `inputCount` inputs, against the
// scalar kernel and, bit for bit, against a call for each row and input alone.
void expectRowKernelCase(const kernels::QuantizedKernels &table, int bits, int group,
                         std::int64_t groups, int rows, int inputCount) {
  const kernels::QuantizedKernels &scalar = kernels::scalarQuantizedKernels();
  PackedRows c(bits, group, groups * group, rows, inputCount);
  const std::int64_t rowBytes = kernels::packedRowBytes(c.format);
  std::vector<float> together(static_cast<std::size_t>(inputCount * c.count));
  // Copied, because the later preparedFor(scalar) clears and refills the vector that this call
  // returns by reference.
  const std::vector<kernels::RowInput> inputs = c.preparedFor(table);
  // A table without the kernel for several inputs takes one at a time. The caller then passes an
  // inputCount of 1, so inputs[0] is the only one.
  if (table.rowDotsOfInputs != nullptr) {
    // The last argument is the output stride: the result for input m and row n lands at m * count
    // + n, where it is read back below.
    table.rowDotsOfInputs(c.format, c.bytes.data(), c.scales.data(), c.biases.data(), c.count,
                          inputs.data(), inputCount, together.data(), c.count);
  } else {
    table.rowDots(c.format, c.bytes.data(), c.scales.data(), c.biases.data(), c.count, inputs[0],
                  together.data());
  }
  const std::vector<kernels::RowInput> plain = c.preparedFor(scalar);
  for (int m = 0; m < inputCount; ++m) {
    std::vector<float> expected(static_cast<std::size_t>(c.count));
    scalar.rowDots(c.format, c.bytes.data(), c.scales.data(), c.biases.data(), c.count, plain[m],
                   expected.data());
    for (int n = 0; n < c.count; ++n) {
      const std::int64_t g = n * groups;
      float alone = 0.0f;
      // Row n alone: the bytes advance by whole packed rows, the scales and biases by n * groups,
      // and the row count is 1.
      table.rowDots(c.format, c.bytes.data() + n * rowBytes, c.scales.data() + g,
                    c.biases.data() + g, 1, inputs[m], &alone);
      const float actual = together[m * c.count + n];
      // Exact equality, so a kernel that handles rows in blocks must add a row's terms in the same
      // order as when it handles that row singly.
      ASSERT_EQ(actual, alone) << "row " << n << " input " << m;
      ASSERT_NEAR(actual, expected[n], tolerance * c.magnitude(n, m))
          << "row " << n << " input " << m;
    }
  }
}

// The SIMD row kernels against the scalar one, for 8 and 4 bits and every group size, and for
// every number of inputs per call with row counts that leave each kind of remainder after the
// kernels' blocks of rows. Each row's result for each input must also be, bit for bit, what a
// call for that row and that input alone gives: a prompt's or a batch's rows must not depend on
// the others they share a call with.
TEST_P(SimdPath, QuantizedRowKernelsMatchTheScalarOne) {
  const kernels::QuantizedKernels &table = quantized();
  const int mostInputs = table.rowDotsOfInputs != nullptr ? kernels::maxInputsTogether : 1;
  for (const int bits : {8, 4}) {
    for (const int group : {32, 64, 128}) {
      for (const std::int64_t groups : {1, 3, 9, 17}) {
        for (int inputCount = 1; inputCount <= mostInputs; ++inputCount) {
          // One, two and three rows left after blocks of four; one after pairs.
          for (const int rows : {5, 6, 7}) {
            SCOPED_TRACE(name() + " " + std::to_string(bits) + " bits, groups of " +
                         std::to_string(group) + ", " + std::to_string(groups) + " groups, " +
                         std::to_string(inputCount) + " inputs, " + std::to_string(rows) + " rows");
            expectRowKernelCase(table, bits, group, groups, rows, inputCount);
          }
        }
      }
    }
  }
}

// The SIMD dequantisation into panels gives dequantizeSpan's values bit for bit, column by
// column, and leaves the columns past its rows alone.
TEST_P(SimdPath, QuantizedPanelsHoldTheScalarDequantisation) {
  constexpr int columnsOfPanel = kernels::panelColumns;
  const kernels::QuantizedKernels &table = quantized();
  // The pointer is null on a path without a panel kernel, so it has to be tested before the call.
  if (table.dequantizePanel == nullptr) {
    GTEST_SKIP() << "the " << name() << " path dequantises with dequantizeSpan";
  }
  for (const int bits : {8, 4}) {
    for (const int group : {32, 64, 128}) {
      for (const int width : {1, 7, 8, 13, columnsOfPanel}) {
        // 512 columns divide evenly into 16, 8 or 4 groups for the three group sizes.
        const std::int64_t columns = 512;
        const std::int64_t groups = columns / group;
        PackedRows c(bits, group, columns, width, 1);
        const std::int64_t rowBytes = kernels::packedRowBytes(c.format);
        // Each span starts at and covers a multiple of 128 columns, so it consists of whole groups
        // at every group size. The second and third start inside the row, where the scales and
        // biases must be offset as well.
        for (const auto &[first, depth] :
             {std::pair<std::int64_t, std::int64_t>{0, 256}, {256, 128}, {384, 128}}) {
          SCOPED_TRACE(name() + " " + std::to_string(bits) + " bits, groups of " +
                       std::to_string(group) + ", " + std::to_string(width) + " rows from " +
                       std::to_string(first));
          // Both buffers start at 42. Columns from width on are written by neither side, so
          // comparing whole buffers also catches a stray write there.
          std::vector<float> expected(static_cast<std::size_t>(depth * columnsOfPanel), 42.0f);
          std::vector<float> actual = expected;
          for (int j = 0; j < width; ++j) {
            // Starting at j with a stride of a whole panel row turns packed row j into panel
            // column j: its value for column first + k lands at k * columnsOfPanel + j.
            kernels::dequantizeSpan(c.format, c.bytes.data() + j * rowBytes,
                                    c.scales.data() + j * groups, c.biases.data() + j * groups,
                                    first, depth, expected.data() + j, columnsOfPanel);
          }
          table.dequantizePanel(c.format, c.bytes.data(), c.scales.data(), c.biases.data(), width,
                                first, depth, actual.data());
          ASSERT_EQ(actual, expected);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KernelConsistency, SimdPath,
                         ::testing::Values(KernelPath::avx2, KernelPath::avx512),
                         [](const ::testing::TestParamInfo<KernelPath> &info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores and requires each to be unique.
                           return std::string(nd::kernelPathName(info.param));
                         });

// The operations reach the kernels through the current path: forcing each one changes nothing
// beyond rounding.
TEST(KernelConsistency, OperationsAgreeOnEveryPath) {
  const nd::Array x = kerneltest::randomArray({3, 37}, 10);
  const nd::Array q = kerneltest::randomArray({1, 4, 3, 20}, 11);
  const nd::Array k = kerneltest::randomArray({1, 2, 300, 20}, 12);
  const nd::Array v = kerneltest::randomArray({1, 2, 300, 9}, 13);
  std::vector<nd::Array> results;
  for (const KernelPath path : nd::availableKernelPaths()) {
    // Lives for one pass of the loop, so the former path is back before the next pass, also after
    // the continue.
    const ForcedPath forced(path);
    std::vector<nd::Array> outputs;
    for (const DType dtype : {DType::float32, DType::bfloat16, DType::float16}) {
      outputs.push_back(nd::linear(x, kerneltest::randomArray({70, 37}, 14, dtype)));
    }
    outputs.push_back(nd::scaledDotProductAttention(q, k, v, 0.25f, nd::AttentionMask::causal));
    // The first path's outputs become the baseline. The reference path comes first in the list, as
    // the next test asserts, so the others are compared with it.
    if (results.empty()) {
      results = outputs;
      continue;
    }
    SCOPED_TRACE(std::string(nd::kernelPathName(path)));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const std::vector<float> expected = results[i].toVector<float>();
      // Whole operations get ten times the kernel tolerance, 1e-4.
      kerneltest::expectNear(outputs[i], std::vector<double>(expected.begin(), expected.end()),
                             tolerance * 10);
    }
  }
}

TEST(KernelPath, TheFastestAvailablePathIsChosenAndEachCanBeForced) {
  const std::vector<KernelPath> paths = nd::availableKernelPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0], KernelPath::reference);
  const KernelPath saved = nd::kernelPath();
  // Holds only if each test run earlier in the same process has put back the path it forced.
  EXPECT_EQ(saved, paths.back());
  for (const KernelPath path : paths) {
    nd::setKernelPath(path);
    EXPECT_EQ(nd::kernelPath(), path);
    // Addresses are compared: the current table must be the very object that kernelsFor returns,
    // not merely an equal one.
    EXPECT_EQ(&nd::kernels::kernels(), &nd::kernels::kernelsFor(path));
  }
  nd::setKernelPath(saved);
  // The list ends with the highest available path, so another last entry means AVX-512 is
  // unavailable and forcing it must throw. Where it is available there is no refusal to check.
  if (paths.back() != KernelPath::avx512) {
    EXPECT_THROW(nd::setKernelPath(KernelPath::avx512), nd::ArrayError);
    EXPECT_THROW(kernels::forceQuantizedPath(kernels::QuantizedPath::avx512), nd::ArrayError);
  }
}

} // namespace
