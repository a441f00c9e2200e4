/*
 * Reduces arrays over chosen axes to sums, means, variances, extremes or the positions of
 * extremes. The public functions turn their axis arguments into a list, and makePlan converts the
 * input to the compute dtype and lays it out contiguously as outer, extent and inner. For values,
 * reduce runs an operation object over that plan in parallel, using its reduceRow when inner is 1
 * and its identity and combine otherwise. Positions have their own loop, which needs the reduced
 * axis laid out last.
 */
#include "Array/Ops.h"

#include "Array/Detail/Broadcast.h"
#include "Array/Detail/Strided.h"
#include "Array/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>

namespace nd {
namespace {

// A reduction laid out as [outer, extent, inner] over a contiguous input in the compute dtype:
// each output element (o, j) reduces input[o, :, j].
struct Plan {
  Array input;
  std::int64_t outer = 1;
  std::int64_t extent = 1;
  std::int64_t inner = 1;
  Shape outShape;
};

// An array without axes gives an empty list, for which makePlan leaves extent at 1, so the single
// element is reduced alone.
std::vector<int> allAxes(const Array &a) {
  std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

// lastAxisOnly: lay the reduced axes out last (inner = 1) even where a column layout would do.
Plan makePlan(const Array &a, std::vector<int> axes, DType compute, bool keepdims,
              const char *operation, bool lastAxisOnly = false) {
  for (int &axis : axes) {
    axis = detail::normalizeAxis(axis, a.ndim(), operation);
  }
  // Sorting after normalising brings two spellings of one axis together, such as -1 and 2 in three
  // dimensions, and the block test below relies on the sorted order.
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) {
    throw ArrayError(std::string(operation) + ": an axis is given twice");
  }
  std::vector<bool> reduced(static_cast<std::size_t>(a.ndim()), false);
  for (const int axis : axes) {
    reduced[static_cast<std::size_t>(axis)] = true;
  }
  Plan plan;
  std::vector<int> order;
  for (int axis = 0; axis < a.ndim(); ++axis) {
    if (!reduced[static_cast<std::size_t>(axis)]) {
      order.push_back(axis);
      plan.outShape.push_back(a.shape(axis));
    } else if (keepdims) {
      plan.outShape.push_back(1);
    }
  }
  // For sorted, distinct axes the span equals the count exactly when they are adjacent: {1, 2}
  // spans 2, while {0, 2} spans 3 with only 2 axes.
  const bool block =
      !axes.empty() && axes.back() - axes.front() + 1 == static_cast<int>(axes.size());
  // Adjacent axes need no transpose: shape [2, 3, 4] reduced over axis 1 becomes outer 2, extent
  // 3, inner 4.
  if (block && !(lastAxisOnly && axes.back() != a.ndim() - 1)) {
    plan.input = astype(a, compute).contiguous();
    for (int axis = 0; axis < a.ndim(); ++axis) {
      (axis < axes.front()   ? plan.outer
       : axis <= axes.back() ? plan.extent
                             : plan.inner) *= a.shape(axis);
    }
    return plan;
  }
  // The kept axes go first in their original order, which matches outShape, and the reduced ones
  // last. Shape [2, 3, 4] over {0, 2} is transposed by {1, 0, 2} into outer 3, extent 8, inner 1.
  order.insert(order.end(), axes.begin(), axes.end());
  plan.input = astype(transpose(a, order), compute).contiguous();
  for (int axis = 0; axis < a.ndim(); ++axis) {
    (reduced[static_cast<std::size_t>(axis)] ? plan.extent : plan.outer) *= a.shape(axis);
  }
  return plan;
}

// Element type T for `combine(acc, x)` reductions with an `identity`.
template <class T, class Op> Array reduce(const Plan &plan, const Op &op) {
  Array out = Array::allocate(plan.outShape, dtypeOf<T>());
  const T *x = plan.input.data<T>();
  T *o = out.mutableData<T>();
  const std::int64_t extent = plan.extent;
  const std::int64_t inner = plan.inner;
  // With an extent of 0 both layouts yield the identity, so an empty sum is 0; callers for which
  // that is no answer must check the extent first.
  if (inner == 1) {
    const std::int64_t grain = detail::grainFor(extent);
    parallelFor(plan.outer, grain, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t row = begin; row < end; ++row) {
        o[row] = op.reduceRow(x + row * extent, extent);
      }
    });
    return out;
  }
  // Column layout: every output column accumulates its rows in order, so the split over
  // threads (by blocks of columns) cannot change a result.
  constexpr std::int64_t columns = 256;
  // Rounded up, so 600 columns make blocks of 256, 256 and 88. An inner of 0 gives no blocks and
  // therefore no tasks, so the divisions by blocks below are not reached.
  const std::int64_t blocks = (inner + columns - 1) / columns;
  const std::int64_t grain = detail::grainFor(extent * columns);
  parallelFor(plan.outer * blocks, grain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t task = begin; task < end; ++task) {
      // With 3 blocks per outer index, task 4 is outer index 1, columns 256 to 511. No two tasks
      // write the same output element.
      const std::int64_t outerIndex = task / blocks;
      const std::int64_t first = task % blocks * columns;
      const std::int64_t last = std::min(inner, first + columns);
      T *acc = o + outerIndex * inner;
      for (std::int64_t j = first; j < last; ++j) {
        acc[j] = op.identity();
      }
      // Goes through the input row by row, not down one column at a time, so the inner loop reads
      // and writes adjacent elements.
      for (std::int64_t r = 0; r < extent; ++r) {
        const T *row = x + (outerIndex * extent + r) * inner;
        for (std::int64_t j = first; j < last; ++j) {
          acc[j] = op.combine(acc[j], row[j]);
        }
      }
    }
  });
  return out;
}

// Supplies a left-to-right reduceRow for operations that define only identity and combine. Derived
// is the operation itself, so its functions are bound at compile time without virtual calls.
template <class T, class Derived> struct SequentialRow {
  T reduceRow(const T *x, std::int64_t n) const {
    const auto &self = static_cast<const Derived &>(*this);
    T acc = self.identity();
    for (std::int64_t i = 0; i < n; ++i) {
      acc = self.combine(acc, x[i]);
    }
    return acc;
  }
};

// The row layout adds in a different order from combine in the column layout, so the same values
// may round differently depending on which axes are reduced.
struct FloatSum {
  static float identity() { return 0.0f; }
  static float combine(float acc, float x) { return acc + x; }
  // Sixteen running sums, added pairwise at the end: vectorisable, and the same order on every
  // run.
  static float reduceRow(const float *x, std::int64_t n) {
    constexpr int lanes = 16;
    float partial[lanes] = {};
    std::int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
      for (int k = 0; k < lanes; ++k) {
        partial[k] += x[i + k];
      }
    }
    // Fewer than 16 elements remain, so k stays within the lanes.
    for (int k = 0; i < n; ++i, ++k) {
      partial[k] += x[i];
    }
    // Folds the upper half onto the lower: lanes 8 to 15 onto 0 to 7, then 4 to 7 onto 0 to 3,
    // until lane 0 holds the total.
    for (int width = lanes / 2; width > 0; width /= 2) {
      for (int k = 0; k < width; ++k) {
        partial[k] += partial[k + width];
      }
    }
    return partial[0];
  }
};

struct IntegerSum : SequentialRow<std::int64_t, IntegerSum> {
  static std::int64_t identity() { return 0; }
  static std::int64_t combine(std::int64_t acc, std::int64_t x) {
    // Adds as unsigned so that overflow wraps around; signed overflow would be undefined
    // behaviour.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(acc) +
                                     static_cast<std::uint64_t>(x));
  }
};

template <class T> bool isNan(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(value);
  } else {
    return false;
  }
}

template <class T> struct Largest : SequentialRow<T, Largest<T>> {
  static T identity() {
    return std::is_floating_point_v<T> ? -std::numeric_limits<T>::infinity()
                                       : std::numeric_limits<T>::lowest();
  }
  // A NaN replaces the accumulator and then stays, because comparing with it is false. One NaN
  // therefore makes the whole maximum NaN, unlike argmax, which passes over it.
  static T combine(T acc, T x) { return x > acc || isNan(x) ? x : acc; }
};

template <class T> struct Smallest : SequentialRow<T, Smallest<T>> {
  static T identity() {
    return std::is_floating_point_v<T> ? std::numeric_limits<T>::infinity()
                                       : std::numeric_limits<T>::max();
  }
  // NaN spreads here as it does in Largest.
  static T combine(T acc, T x) { return x < acc || isNan(x) ? x : acc; }
};

// Extremes of the 16-bit floating types are computed and returned as float32; integer types keep
// their dtype.
DType extremeType(DType dtype) {
  return isFloating(dtype) ? DType::float32 : dtype;
}

Array sumOver(const Array &a, const std::vector<int> &axes, bool keepdims) {
  if (isFloating(a.dtype())) {
    return reduce<float>(makePlan(a, axes, DType::float32, keepdims, "sum"), FloatSum{});
  }
  return reduce<std::int64_t>(makePlan(a, axes, DType::int64, keepdims, "sum"), IntegerSum{});
}

Array meanOver(const Array &a, const std::vector<int> &axes, bool keepdims) {
  const Plan plan = makePlan(a, axes, DType::float32, keepdims, "mean");
  // The plan's extent is the number of elements behind each output, across all reduced axes: 8 for
  // shape [2, 3, 4] over {0, 2}.
  return divide(reduce<float>(plan, FloatSum{}), Array(static_cast<float>(plan.extent)));
}

Array varianceOver(const Array &a, const std::vector<int> &axes, bool keepdims) {
  // The mean keeps its reduced axes as 1 so that it broadcasts against the input, whatever
  // keepdims the caller asked for.
  const Array deviation = subtract(astype(a, DType::float32), meanOver(a, axes, true));
  // Divides by the element count, not by one less: {1, 3} has mean 2, squared deviations 1 and 1,
  // and variance 1.
  return meanOver(square(deviation), axes, keepdims);
}

template <template <class> class Extreme>
Array extremeOver(const Array &a, const std::vector<int> &axes, bool keepdims,
                  const char *operation) {
  const DType compute = extremeType(a.dtype());
  const Plan plan = makePlan(a, axes, compute, keepdims, operation);
  // Without this check the identity, such as -inf for a floating max, would come back as if it
  // were an element.
  if (plan.extent == 0) {
    throw ArrayError(std::string(operation) + ": cannot reduce an empty axis");
  }
  return visitDType(compute, [&]<class T>() -> Array {
    // The compute dtype is never a 16-bit float, but the lambda is compiled for those types too;
    // this branch keeps reduce from being instantiated for them.
    if constexpr (std::is_same_v<T, bfloat16> || std::is_same_v<T, float16>) {
      throw ArrayError(std::string(operation) + ": unreachable dtype");
    } else {
      return reduce<T>(plan, Extreme<T>{});
    }
  });
}

// Index of the first element that no later element beats. `better(x, best)` is strict.
template <bool largest>
Array argExtreme(const Array &a, int axis, bool keepdims, const char *operation) {
  // The final true forces inner to 1, so each line to scan is contiguous even when the axis is not
  // the last.
  const Plan plan = makePlan(a, {axis}, extremeType(a.dtype()), keepdims, operation, true);
  if (plan.extent == 0) {
    throw ArrayError(std::string(operation) + ": cannot reduce an empty axis");
  }
  Array out = Array::allocate(plan.outShape, DType::uint32);
  std::uint32_t *o = out.mutableData<std::uint32_t>();
  const std::int64_t extent = plan.extent;
  visitDType(plan.input.dtype(), [&]<class T>() {
    if constexpr (!std::is_same_v<T, bfloat16> && !std::is_same_v<T, float16>) {
      const T *x = plan.input.data<T>();
      // Mapping NaN to the worst infinity also covers a NaN in first place, which would otherwise
      // fail no comparison and stay best. A line of only NaN gives index 0.
      const auto value = [](T v) {
        // NaN never wins: it counts as the worst value.
        if constexpr (std::is_floating_point_v<T>) {
          if (std::isnan(v)) {
            return largest ? -std::numeric_limits<T>::infinity()
                           : std::numeric_limits<T>::infinity();
          }
        }
        return v;
      };
      parallelFor(plan.outer, detail::grainFor(extent), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
          const T *line = x + row * extent;
          std::int64_t best = 0;
          T bestValue = value(line[0]);
          for (std::int64_t i = 1; i < extent; ++i) {
            const T v = value(line[i]);
            // The strict comparison keeps the first of equal values: argmax of {3, 1, 3} is 0.
            if (largest ? v > bestValue : v < bestValue) {
              best = i;
              bestValue = v;
            }
          }
          o[row] = static_cast<std::uint32_t>(best);
        }
      });
    }
  });
  return out;
}

Array flattened(const Array &a) {
  return reshape(a, {-1});
}

// An argmax/argmin over every element, shaped [1, 1, ...] with keepdims.
template <bool largest> Array argExtremeAll(const Array &a, bool keepdims, const char *operation) {
  // The index counts through the flattened array, so element [1, 0] of a [2, 3] array is reported
  // as 3. keepdims is applied afterwards, because the flattened array has lost the original number
  // of axes.
  Array index = argExtreme<largest>(flattened(a), 0, false, operation);
  return keepdims ? reshape(index, Shape(static_cast<std::size_t>(a.ndim()), 1)) : index;
}

} // namespace

// The overloads without an axis reduce over the full list of axes, so keepdims gives a 1 for each
// original axis.
Array sum(const Array &a, bool keepdims) {
  return sumOver(a, allAxes(a), keepdims);
}
Array sum(const Array &a, int axis, bool keepdims) {
  return sumOver(a, {axis}, keepdims);
}
Array sum(const Array &a, const std::vector<int> &axes, bool keepdims) {
  return sumOver(a, axes, keepdims);
}

Array mean(const Array &a, bool keepdims) {
  return meanOver(a, allAxes(a), keepdims);
}
Array mean(const Array &a, int axis, bool keepdims) {
  return meanOver(a, {axis}, keepdims);
}
Array mean(const Array &a, const std::vector<int> &axes, bool keepdims) {
  return meanOver(a, axes, keepdims);
}

// The input is reduced twice, first for the mean and then for the squared deviations.
Array variance(const Array &a, bool keepdims) {
  return varianceOver(a, allAxes(a), keepdims);
}
Array variance(const Array &a, int axis, bool keepdims) {
  return varianceOver(a, {axis}, keepdims);
}
Array variance(const Array &a, const std::vector<int> &axes, bool keepdims) {
  return varianceOver(a, axes, keepdims);
}

// The template argument picks the comparison and the name appears in error messages, so the two
// must agree.
Array max(const Array &a, bool keepdims) {
  return extremeOver<Largest>(a, allAxes(a), keepdims, "max");
}
Array max(const Array &a, int axis, bool keepdims) {
  return extremeOver<Largest>(a, {axis}, keepdims, "max");
}
Array max(const Array &a, const std::vector<int> &axes, bool keepdims) {
  return extremeOver<Largest>(a, axes, keepdims, "max");
}

Array min(const Array &a, bool keepdims) {
  return extremeOver<Smallest>(a, allAxes(a), keepdims, "min");
}
Array min(const Array &a, int axis, bool keepdims) {
  return extremeOver<Smallest>(a, {axis}, keepdims, "min");
}
Array min(const Array &a, const std::vector<int> &axes, bool keepdims) {
  return extremeOver<Smallest>(a, axes, keepdims, "min");
}

Array argmax(const Array &a, bool keepdims) {
  return argExtremeAll<true>(a, keepdims, "argmax");
}
Array argmax(const Array &a, int axis, bool keepdims) {
  return argExtreme<true>(a, axis, keepdims, "argmax");
}
// Shares the argmax code with the comparison reversed; NaN then counts as +inf.
Array argmin(const Array &a, bool keepdims) {
  return argExtremeAll<false>(a, keepdims, "argmin");
}
Array argmin(const Array &a, int axis, bool keepdims) {
  return argExtreme<false>(a, axis, keepdims, "argmin");
}

} // namespace nd
