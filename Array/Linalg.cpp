/*
 * Computes matrix products and linear layers by turning both into calls of detail::gemm on float32
 * output. Shapes are checked first, then the left operand is made contiguous float32, while the
 * right one keeps its dtype and is copied only if gemmOperand rejects its strides. linear, linears
 * and matmul all pass their right operand through gemmReady before operandOf builds the view that
 * gemm reads. These views hold raw pointers, so the arrays behind them must stay alive until the
 * product is done.
 */
#include "Array/Linalg.h"

#include "Array/Detail/Gemm.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <algorithm>
#include <string>

namespace nd {
namespace {

void checkFloating(const char *operation, const Array &a, const Array &b) {
  if (!isFloating(a.dtype()) || !isFloating(b.dtype())) {
    throw ArrayError(std::string(operation) + ": expected floating arrays, got " +
                     std::string(dtypeName(a.dtype())) + " and " +
                     std::string(dtypeName(b.dtype())));
  }
}

// The operand for b [depth, n] at these strides, copying b when sgemm cannot read it as it is.
detail::GemmOperand operandOf(const Array &b, std::int64_t offset, std::int64_t strideK,
                              std::int64_t strideN, std::int64_t depth, std::int64_t n) {
  // `offset` counts elements while rawData is addressed in bytes, hence the scaling by the item
  // size.
  const auto operand =
      detail::gemmOperand(b.rawData() + offset * static_cast<std::int64_t>(b.itemSize()), b.dtype(),
                          strideK, strideN, depth, n);
  // Callers pass b through gemmReady first, so an empty operand here means that step was skipped
  // or the strides given are not those of b.
  if (!operand) {
    throw ArrayError("matmul: internal layout error");
  }
  return *operand;
}

// b itself when the strides of its axes `kAxis` and `nAxis` suit sgemm, else a contiguous copy.
Array gemmReady(const Array &b, int kAxis, int nAxis) {
  // Only the first matrix is tested: all matrices of a batch share these two strides and extents.
  const bool fits = detail::gemmOperand(b.rawData(), b.dtype(), b.strides()[kAxis],
                                        b.strides()[nAxis], b.shape()[kAxis], b.shape()[nAxis])
                        .has_value();
  return fits ? b : b.contiguous();
}

// The batch shape a [..., M, K] and b [..., K, N] broadcast to, or throws.
Shape batchShape(const Shape &a, const Shape &b, const Shape &aFull, const Shape &bFull) {
  // Shapes are aligned at their last axis and missing leading axes count as 1. For a = [5, 1] and
  // b = [3], i = 0 compares 5 with 1 and i = 1 compares 1 with 3, giving [5, 3].
  const std::size_t rank = std::max(a.size(), b.size());
  Shape shape(rank, 1);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t ea = i + a.size() >= rank ? a[i + a.size() - rank] : 1;
    const std::int64_t eb = i + b.size() >= rank ? b[i + b.size() - rank] : 1;
    if (ea != eb && ea != 1 && eb != 1) {
      throw ArrayError("matmul: shapes " + formatShape(aFull) + " and " + formatShape(bFull) +
                       " do not match");
    }
    // Taking the other extent when ea is 1 also lets an extent of 0 win over 1, so an empty batch
    // stays empty.
    shape[i] = ea == 1 ? eb : ea;
  }
  return shape;
}

// Element offset of batch index `index` (row-major in `batch`) in an array whose leading axes
// `shape`/`strides` broadcast to `batch`.
std::int64_t batchOffset(std::int64_t index, const Shape &batch, const Shape &shape,
                         const Strides &strides) {
  // Peels off the batch coordinates from the last axis forward. With batch [2, 3], index 4 is
  // coordinate (1, 1); for shape [3] the skip is 1, so only the last coordinate counts and the
  // offset is strides[0]. Axes of extent 1 add nothing, which repeats their data. `strides` may be
  // longer than `shape`: the matrix strides at its end are not read.
  std::int64_t offset = 0;
  const std::size_t skip = batch.size() - shape.size();
  for (std::size_t axis = batch.size(); axis-- > 0;) {
    const std::int64_t i = index % batch[axis];
    index /= batch[axis];
    if (axis >= skip && shape[axis - skip] != 1) {
      offset += i * strides[axis - skip];
    }
  }
  return offset;
}

// Throws unless the shapes fit; the code after it relies on weight having two axes and x at least
// one.
void checkLinear(const Array &x, const Array &weight, const Array *bias) {
  checkFloating("linear", x, weight);
  if (weight.ndim() != 2) {
    throw ArrayError("linear: weight must be [out, in], got " + formatShape(weight.shape()));
  }
  if (x.ndim() == 0 || x.shape(-1) != weight.shape(1)) {
    throw ArrayError("linear: weight " + formatShape(weight.shape()) + " does not match input " +
                     formatShape(x.shape()));
  }
  const std::int64_t n = weight.shape(0);
  if (bias != nullptr && (!isFloating(bias->dtype()) || bias->ndim() != 1 || bias->shape(0) != n)) {
    throw ArrayError("linear: bias " + formatShape(bias->shape()) + " does not match weight " +
                     formatShape(weight.shape()));
  }
}

// The float32 output [..., n] of x through a weight of n rows.
Array linearOutput(const Array &x, std::int64_t n) {
  Shape shape = x.shape();
  shape.back() = n;
  return Array::allocate(shape, DType::float32);
}

// The rows of x, for a weight of n rows and `depth` columns.
std::int64_t linearRows(const Array &input, const Array &out, std::int64_t n, std::int64_t depth) {
  // Without columns the input has no elements to count, so the rows come from the output instead;
  // max keeps the divisor above 0 when n is 0 too.
  return depth == 0 ? out.size() / std::max<std::int64_t>(n, 1) : input.size() / depth;
}

// Passes the strides of w swapped, axis 1 as depth and axis 0 as n, so the product uses the
// transposed weight without moving data. The term points into both arrays, which must outlive it,
// and w must come from gemmReady.
detail::GemmTerm linearTerm(const Array &input, const Array &w) {
  const std::int64_t depth = w.shape(1);
  return {input.data<float>(), std::max<std::int64_t>(depth, 1), depth,
          operandOf(w, 0, w.strides()[1], w.strides()[0], depth, w.shape(0))};
}

// With a bias, every output row is first filled with it, and the last argument of gemm then asks
// for the product to be added to what is there. The fill must therefore finish before gemm runs.
Array linearInto(const Array &x, const Array &weight, const Array *bias) {
  checkLinear(x, weight, bias);
  const std::int64_t n = weight.shape(0);
  const std::int64_t depth = weight.shape(1);
  const Array input = astype(x, DType::float32).contiguous();
  Array out = linearOutput(x, n);
  const std::int64_t m = linearRows(input, out, n, depth);
  float *c = out.mutableData<float>();
  if (bias != nullptr) {
    const Array b = astype(*bias, DType::float32).contiguous();
    const float *values = b.data<float>();
    // The grain aims at about 32768 values: n = 1024 gives 32 rows, and a very large n still gives
    // 1.
    parallelFor(m, std::max<std::int64_t>(1, (1 << 15) / std::max<std::int64_t>(n, 1)),
                [&](std::int64_t begin, std::int64_t end) {
                  for (std::int64_t r = begin; r < end; ++r) {
                    std::copy_n(values, n, c + r * n);
                  }
                });
  }
  // Held in a named array because gemmReady may return a fresh copy, and the term only points into
  // it.
  const Array w = gemmReady(weight, 1, 0);
  detail::gemm(m, n, {linearTerm(input, w)}, c, n, bias != nullptr);
  return out;
}

} // namespace

Array linear(const Array &x, const Array &weight) {
  return linearInto(x, weight, nullptr);
}

Array linear(const Array &x, const Array &weight, const Array &bias) {
  return linearInto(x, weight, &bias);
}

// Checks all weights before computing anything, so a bad one throws before any product is run. The
// input is converted once and shared by all terms.
std::vector<Array> linears(const Array &x, const std::vector<Array> &weights) {
  for (const Array &weight : weights) {
    checkLinear(x, weight, nullptr);
  }
  const Array input = astype(x, DType::float32).contiguous();
  // Keeps the possibly copied weights alive until gemmEach returns, since `outputs` holds only
  // pointers.
  std::vector<Array> ready;
  std::vector<Array> outs;
  std::vector<detail::GemmOutput> outputs;
  std::int64_t m = 0;
  for (const Array &weight : weights) {
    const std::int64_t n = weight.shape(0);
    ready.push_back(gemmReady(weight, 1, 0));
    outs.push_back(linearOutput(x, n));
    m = linearRows(input, outs.back(), n, weight.shape(1));
    outputs.push_back({n,
                       {linearTerm(input, ready.back())},
                       outs.back().size() > 0 ? outs.back().mutableData<float>() : nullptr,
                       n});
  }
  detail::gemmEach(m, outputs);
  return outs;
}

// Brings both operands to at least two axes, multiplies into [batch..., m, n], and at the end
// drops the axes that were added for one-dimensional operands.
Array matmul(const Array &a, const Array &b) {
  checkFloating("matmul", a, b);
  if (a.ndim() == 0 || b.ndim() == 0) {
    throw ArrayError("matmul: shapes " + formatShape(a.shape()) + " and " + formatShape(b.shape()) +
                     " do not match");
  }
  const Array left = astype(a, DType::float32).contiguous();
  Array right = b;
  // One-dimensional operands as [1, K] and [K, 1] views.
  Shape aShape = a.shape();
  Shape bShape = b.shape();
  Strides bStrides = b.strides();
  if (a.ndim() == 1) {
    aShape.insert(aShape.begin(), 1);
  }
  if (b.ndim() == 1) {
    bShape.push_back(1);
    bStrides.push_back(1);
  }
  const std::int64_t m = aShape[aShape.size() - 2];
  const std::int64_t depth = aShape.back();
  const std::int64_t n = bShape.back();
  if (bShape[bShape.size() - 2] != depth) {
    throw ArrayError("matmul: shapes " + formatShape(a.shape()) + " and " + formatShape(b.shape()) +
                     " do not match");
  }
  const Shape aBatch(aShape.begin(), aShape.end() - 2);
  const Shape bBatch(bShape.begin(), bShape.end() - 2);
  const Shape batch = batchShape(aBatch, bBatch, a.shape(), b.shape());
  // Same storage and offset under the two-axis shape, so a one-dimensional b gains its column axis
  // without a copy.
  right = Array(right.storage(), bShape, bStrides, right.offset(), right.dtype());
  const int kAxis = static_cast<int>(bShape.size()) - 2;
  right = gemmReady(right, kAxis, kAxis + 1);
  // Read again because gemmReady may have returned a contiguous copy, whose strides differ from
  // those of b.
  bStrides = right.strides();

  Shape outShape = batch;
  outShape.push_back(m);
  outShape.push_back(n);
  Array out = Array::allocate(outShape, DType::float32);
  float *c = out.mutableData<float>();
  const std::int64_t batches = elementCount(batch);
  // `left` is contiguous, so row-major strides of aShape describe it even after the leading 1 was
  // inserted.
  const Strides aStrides = rowMajorStrides(aShape);
  const bool sharedRight = elementCount(bBatch) == 1;
  if (sharedRight && elementCount(aBatch) == batches) {
    // Every batch multiplies the same matrix: one product over all rows.
    const detail::GemmTerm term{
        left.data<float>(), std::max<std::int64_t>(depth, 1), depth,
        operandOf(right, 0, bStrides[kAxis], bStrides[kAxis + 1], depth, n)};
    // The batches of a lie one after another, so they act as one tall matrix: a [4, 10, K] with b
    // [K, N] is a single product of 40 rows.
    detail::gemm(batches * m, n, {term}, c, n, false);
  } else {
    // Here the right matrix changes between batches, so each gets its own product; an operand
    // stretched by broadcasting yields the same offset repeatedly. Output i starts at i * m * n.
    for (std::int64_t i = 0; i < batches; ++i) {
      const std::int64_t aOffset = batchOffset(i, batch, aBatch, aStrides);
      const std::int64_t bOffset = batchOffset(i, batch, bBatch, bStrides);
      const detail::GemmTerm term{
          left.data<float>() + aOffset, std::max<std::int64_t>(depth, 1), depth,
          operandOf(right, bOffset, bStrides[kAxis], bStrides[kAxis + 1], depth, n)};
      detail::gemm(m, n, {term}, c + i * m * n, n, false);
    }
  }
  // Only axes of extent 1 are dropped, so the element count and order hold and the storage is
  // reused. For a [K] and b [5, K, N], [5, 1, N] becomes [5, N]; two one-dimensional operands give
  // a shape without axes.
  Shape resultShape = batch;
  if (a.ndim() > 1) {
    resultShape.push_back(m);
  }
  if (b.ndim() > 1) {
    resultShape.push_back(n);
  }
  return Array(out.storage(), resultShape, rowMajorStrides(resultShape), 0, DType::float32);
}

} // namespace nd
