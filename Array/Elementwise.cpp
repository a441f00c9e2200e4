/*
 * Element-by-element operations on arrays, with broadcasting, type promotion and wrapping integer
 * arithmetic. Most public functions pass a small lambda to a helper, which settles the dtype to
 * compute in, converts the inputs to it and calls a kernel instantiated for that type. The kernel
 * allocates the output, splits its elements over the thread pool and applies the lambda run by
 * run, a run being a stretch along which each operand has one fixed stride. Kernels read raw
 * memory as T, so the conversion beforehand is what makes those reads valid. Selection by a mask
 * has a loop of its own, because it takes three inputs.
 */
#include "Array/Ops.h"

#include "Array/Detail/Broadcast.h"
#include "Array/Detail/Strided.h"
#include "Array/ThreadPool.h"

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

namespace nd {
namespace {

// Calls fn.template operator()<T>() for a dtype in which arithmetic is done.
template <class Fn> decltype(auto) visitComputeType(DType dtype, Fn &&fn) {
  // A dtype without a case of its own lands in the float branch, so the caller's arrays must be
  // float32 by then. That is why the bool operations further down call their kernels directly.
  switch (dtype) {
  case DType::int32:
    return fn.template operator()<std::int32_t>();
  case DType::int64:
    return fn.template operator()<std::int64_t>();
  case DType::uint32:
    return fn.template operator()<std::uint32_t>();
  case DType::uint8:
    return fn.template operator()<std::uint8_t>();
  default:
    return fn.template operator()<float>();
  }
}

// Integer arithmetic wraps instead of overflowing (which would be undefined for signed types).
template <class T> T wrapped(auto value) {
  // Converting an out-of-range unsigned value to a signed type keeps its low bits, as C++20
  // defines it.
  return static_cast<T>(value);
}
template <class T> T wrappingAdd(T a, T b) {
  // For uint8, 200 + 100 is 300 and comes back as 44; for int32, 2147483647 + 1 gives -2147483648.
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return wrapped<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return a + b;
  }
}
template <class T> T wrappingSubtract(T a, T b) {
  // For uint8, 3 - 5 comes back as 254.
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return wrapped<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
  } else {
    return a - b;
  }
}
template <class T> T wrappingMultiply(T a, T b) {
  // Signs survive the trip through unsigned: for int32, -2 * 3 becomes 4294967294 * 3, whose low
  // 32 bits read back as -6.
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    // unsigned short-ish types promote to int first; go through the widest unsigned type.
    return wrapped<T>(static_cast<U>(static_cast<std::uint64_t>(static_cast<U>(a)) *
                                     static_cast<std::uint64_t>(static_cast<U>(b))));
  } else {
    return a * b;
  }
}

// Lets one lambda serve integers and floats: for integers the test is a constant false and costs
// the loop nothing.
template <class T> bool isNan(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(value);
  } else {
    return false;
  }
}

// out = op(a, b) over the broadcast shape, with a and b already of dtype T.
template <class T, class R, class Op>
Array binaryKernel(const Array &a, const Array &b, const Shape &shape, const Op &op) {
  Array out = Array::allocate(shape, dtypeOf<R>());
  const Strides aStrides = detail::broadcastStrides(a, shape);
  const Strides bStrides = detail::broadcastStrides(b, shape);
  // The order of the strides here fixes the indices in the loops below: 0 is the output, 1 is a
  // and 2 is b.
  const detail::StridedLayout<3> layout(shape, {&out.strides(), &aStrides, &bStrides});
  const auto *x = reinterpret_cast<const T *>(a.rawData());
  const auto *y = reinterpret_cast<const T *>(b.rawData());
  R *o = out.template mutableData<R>();
  // The range handed to a task counts output elements, so tasks write to different places and need
  // no lock.
  parallelFor(out.size(), detail::parallelGrain, [&](std::int64_t begin, std::int64_t end) {
    detail::forEachRun(layout, begin, end, [&](auto offsets, std::int64_t n, auto strides) {
      // The loops write po[i] without looking at strides[0], so they rely on the new output being
      // dense along a run.
      R *po = o + offsets[0];
      const T *px = x + offsets[1];
      const T *py = y + offsets[2];
      // The common layouts get their own loops so the compiler vectorises them.
      if (strides[1] == 1 && strides[2] == 1) {
        for (std::int64_t i = 0; i < n; ++i) {
          po[i] = op(px[i], py[i]);
        }
      } else if (strides[1] == 1 && strides[2] == 0) {
        // A stride of 0 means one value repeated through the run, as when b is a scalar. Reading
        // it once spares a reload after each write to po, which the compiler might otherwise have
        // to assume could change it.
        const T value = *py;
        for (std::int64_t i = 0; i < n; ++i) {
          po[i] = op(px[i], value);
        }
      } else if (strides[1] == 0 && strides[2] == 1) {
        const T value = *px;
        for (std::int64_t i = 0; i < n; ++i) {
          po[i] = op(value, py[i]);
        }
      } else {
        // Reached by transposed or stepped inputs, and also when both operands repeat a single
        // value.
        for (std::int64_t i = 0; i < n; ++i) {
          po[i] = op(px[i * strides[1]], py[i * strides[2]]);
        }
      }
    });
  });
  return out;
}

template <class T, class R, class Op> Array unaryKernel(const Array &a, const Op &op) {
  // T is the type read and R the type written. The output takes a's shape but its own strides, so
  // a strided or transposed input comes out in the layout of a new array.
  Array out = Array::allocate(a.shape(), dtypeOf<R>());
  const detail::StridedLayout<2> layout(a.shape(), {&out.strides(), &a.strides()});
  const auto *x = reinterpret_cast<const T *>(a.rawData());
  R *o = out.template mutableData<R>();
  parallelFor(out.size(), detail::parallelGrain, [&](std::int64_t begin, std::int64_t end) {
    detail::forEachRun(layout, begin, end, [&](auto offsets, std::int64_t n, auto strides) {
      R *po = o + offsets[0];
      const T *px = x + offsets[1];
      if (strides[1] == 1) {
        for (std::int64_t i = 0; i < n; ++i) {
          po[i] = op(px[i]);
        }
      } else {
        // Covers a stride of 0 too: a repeated input value is then recomputed for each output
        // element.
        for (std::int64_t i = 0; i < n; ++i) {
          po[i] = op(px[i * strides[1]]);
        }
      }
    });
  });
  return out;
}

// op(a, b) computed and returned in promoteTypes(a, b), or in `compute` when given.
template <class Op>
Array arithmetic(const char *name, const Array &a, const Array &b, const Op &op,
                 std::optional<DType> computeType = std::nullopt) {
  // Shapes are matched before anything is converted, so a mismatch throws without that work; name
  // only serves the error message.
  const Shape shape = broadcastShapes(a.shape(), b.shape(), name);
  // promoteTypes runs even when computeType is given, because the argument of value_or is
  // evaluated first.
  const DType compute = computeType.value_or(promoteTypes(a.dtype(), b.dtype()));
  return visitComputeType(compute, [&]<class T>() {
    // T has to be the C++ type of compute: the kernel reinterprets the converted memory without
    // checking it.
    return binaryKernel<T, T>(astype(a, compute), astype(b, compute), shape, op);
  });
}

// op(a, b) compared in promoteTypes(a, b), giving bool.
template <class Op>
Array comparison(const char *name, const Array &a, const Array &b, const Op &op) {
  const Shape shape = broadcastShapes(a.shape(), b.shape(), name);
  // Both sides are converted before they are compared, so the outcome follows the precision of the
  // promoted type; only the output is bool.
  const DType compute = promoteTypes(a.dtype(), b.dtype());
  return visitComputeType(compute, [&]<class T>() {
    return binaryKernel<T, bool>(astype(a, compute), astype(b, compute), shape,
                                 [&](T x, T y) -> bool { return op(x, y); });
  });
}

// op(a) in float32 for any input.
template <class Op> Array floatMath(const Array &a, const Op &op) {
  // Large integers are rounded on the way in: 16777217 becomes 16777216, since float32 holds 24
  // significant bits.
  return unaryKernel<float, float>(astype(a, DType::float32), op);
}

// op(a) in a's arithmetic type: bool counts as int32, 16-bit floats as float32.
template <class Op> Array unaryArithmetic(const Array &a, const Op &op) {
  // Promoting a dtype with itself yields the type its arithmetic is done in, so unary and binary
  // operations agree on it.
  const DType compute = promoteTypes(a.dtype(), a.dtype());
  return visitComputeType(compute,
                          [&]<class T>() { return unaryKernel<T, T>(astype(a, compute), op); });
}

} // namespace

namespace detail {
int normalizeAxis(int axis, int ndim, const char *operation) {
  // With 3 dimensions the valid range is -3 to 2, and -1 becomes 2. With 0 dimensions no axis is
  // valid.
  if (axis < -ndim || axis >= ndim) {
    throw ArrayError(std::string(operation) + ": axis " + std::to_string(axis) +
                     " out of range for " + std::to_string(ndim) + " dimensions");
  }
  return axis < 0 ? axis + ndim : axis;
}
} // namespace detail

Shape broadcastShapes(const Shape &a, const Shape &b, const char *operation) {
  // Shapes are aligned at their last axes and the shorter one counts as having leading ones: {4,
  // 1, 3} with {5, 1} gives {4, 5, 3}. n is the larger rank, so the unsigned subtractions below
  // cannot wrap.
  const std::size_t n = std::max(a.size(), b.size());
  Shape shape(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const std::int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (x != y && x != 1 && y != 1) {
      throw ArrayError(std::string(operation) + ": shapes " + formatShape(a) + " and " +
                       formatShape(b) + " do not broadcast");
    }
    // An extent of 0 is kept against 1, which makes the result empty; 0 against 3 has already
    // thrown.
    shape[i] = x == 1 ? y : x;
  }
  return shape;
}

Array add(const Array &a, const Array &b) {
  return arithmetic("add", a, b, [](auto x, auto y) { return wrappingAdd(x, y); });
}

Array subtract(const Array &a, const Array &b) {
  return arithmetic("subtract", a, b, [](auto x, auto y) { return wrappingSubtract(x, y); });
}

Array multiply(const Array &a, const Array &b) {
  return arithmetic("multiply", a, b, [](auto x, auto y) { return wrappingMultiply(x, y); });
}

Array divide(const Array &a, const Array &b) {
  // Integers are divided as float32, so 7 / 2 gives 3.5, and a zero divisor gives an infinity or
  // NaN instead of an integer division fault.
  return arithmetic(
      "divide", a, b, [](auto x, auto y) { return x / y; }, DType::float32);
}

Array power(const Array &a, const Array &b) {
  // In float32 integer inputs can take negative exponents: 2 to the power -1 is 0.5. A negative
  // base with a fractional exponent gives NaN.
  return arithmetic(
      "power", a, b, [](auto x, auto y) { return std::pow(x, y); }, DType::float32);
}

Array maximum(const Array &a, const Array &b) {
  // NaN in either operand comes through: a NaN x is picked by the test, and a NaN y makes x > y
  // false, which picks y. std::fmax would drop it.
  return arithmetic("maximum", a, b, [](auto x, auto y) { return x > y || isNan(x) ? x : y; });
}

Array minimum(const Array &a, const Array &b) {
  // Passes NaN on from either side, by the same reasoning as maximum.
  return arithmetic("minimum", a, b, [](auto x, auto y) { return x < y || isNan(x) ? x : y; });
}

Array clip(const Array &a, const Array &low, const Array &high) {
  // The upper bound is applied last and wins when the bounds cross: clipping 5 to low 7 and high 3
  // gives 7, then 3. The bounds take part in broadcasting and promotion, so they can change the
  // result's shape and dtype.
  return minimum(maximum(a, low), high);
}

Array negative(const Array &a) {
  return unaryArithmetic(a, [](auto x) {
    if constexpr (std::is_floating_point_v<decltype(x)>) {
      // Not written as 0 - x, which would turn 0 into +0 where negation gives -0.
      return -x;
    } else {
      // Unsigned values wrap: 1 as uint8 becomes 255.
      return wrappingSubtract(decltype(x){0}, x);
    }
  });
}

Array abs(const Array &a) {
  return unaryArithmetic(a, [](auto x) {
    if constexpr (std::is_unsigned_v<decltype(x)>) {
      return x;
    } else if constexpr (std::is_floating_point_v<decltype(x)>) {
      return std::fabs(x);
    } else {
      // The smallest signed value has no positive counterpart and stays as it is: -2147483648 in
      // int32 wraps back to itself.
      return x < 0 ? wrappingSubtract(decltype(x){0}, x) : x;
    }
  });
}

Array square(const Array &a) {
  // Integer squares wrap as well: 65536 in int32 gives 0.
  return unaryArithmetic(a, [](auto x) { return wrappingMultiply(x, x); });
}

Array reciprocal(const Array &a) {
  // Zero gives an infinity with the sign of that zero.
  return floatMath(a, [](float x) { return 1.0f / x; });
}
Array exp(const Array &a) {
  return floatMath(a, [](float x) { return std::exp(x); });
}
Array log(const Array &a) {
  // Zero gives minus infinity and negative input gives NaN.
  return floatMath(a, [](float x) { return std::log(x); });
}
Array sqrt(const Array &a) {
  return floatMath(a, [](float x) { return std::sqrt(x); });
}
Array sin(const Array &a) {
  return floatMath(a, [](float x) { return std::sin(x); });
}
Array cos(const Array &a) {
  return floatMath(a, [](float x) { return std::cos(x); });
}
Array tanh(const Array &a) {
  return floatMath(a, [](float x) { return std::tanh(x); });
}
Array erf(const Array &a) {
  return floatMath(a, [](float x) { return std::erf(x); });
}
Array sigmoid(const Array &a) {
  // Far from zero this settles without NaN: at -100, exp(100) overflows float32 to infinity and
  // the result is 0; at 100 the result is 1.
  return floatMath(a, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
}

Array equal(const Array &a, const Array &b) {
  return comparison("equal", a, b, [](auto x, auto y) { return x == y; });
}
Array notEqual(const Array &a, const Array &b) {
  // The one comparison that is true when an operand is NaN; the other five are then false, as IEEE
  // arithmetic has it.
  return comparison("notEqual", a, b, [](auto x, auto y) { return x != y; });
}
Array less(const Array &a, const Array &b) {
  return comparison("less", a, b, [](auto x, auto y) { return x < y; });
}
Array lessEqual(const Array &a, const Array &b) {
  return comparison("lessEqual", a, b, [](auto x, auto y) { return x <= y; });
}
Array greater(const Array &a, const Array &b) {
  return comparison("greater", a, b, [](auto x, auto y) { return x > y; });
}
Array greaterEqual(const Array &a, const Array &b) {
  return comparison("greaterEqual", a, b, [](auto x, auto y) { return x >= y; });
}

Array logicalAnd(const Array &a, const Array &b) {
  // Both inputs become bool, not their promoted type, so operands of different dtypes can be
  // combined.
  const Shape shape = broadcastShapes(a.shape(), b.shape(), "logicalAnd");
  return binaryKernel<bool, bool>(astype(a, DType::bool_), astype(b, DType::bool_), shape,
                                  [](bool x, bool y) { return x && y; });
}

Array logicalOr(const Array &a, const Array &b) {
  const Shape shape = broadcastShapes(a.shape(), b.shape(), "logicalOr");
  return binaryKernel<bool, bool>(astype(a, DType::bool_), astype(b, DType::bool_), shape,
                                  [](bool x, bool y) { return x || y; });
}

Array logicalNot(const Array &a) {
  return unaryKernel<bool, bool>(astype(a, DType::bool_), [](bool x) { return !x; });
}

Array where(const Array &condition, const Array &a, const Array &b) {
  const Shape shape =
      broadcastShapes(broadcastShapes(condition.shape(), a.shape(), "where"), b.shape(), "where");
  // Equal dtypes are kept, since nothing is computed: promoting them would widen two bfloat16
  // inputs to float32.
  const DType dtype = a.dtype() == b.dtype() ? a.dtype() : promoteTypes(a.dtype(), b.dtype());
  const Array mask = detail::broadcastView(astype(condition, DType::bool_), shape);
  const Array x = detail::broadcastView(astype(a, dtype), shape);
  const Array y = detail::broadcastView(astype(b, dtype), shape);
  Array out = Array::allocate(shape, dtype);
  // Dispatches over storage types, not arithmetic ones, because bool and 16-bit floats are copied
  // here as they are.
  visitDType(dtype, [&]<class T>() {
    const detail::StridedLayout<4> layout(
        shape, {&out.strides(), &mask.strides(), &x.strides(), &y.strides()});
    const auto *pm = reinterpret_cast<const bool *>(mask.rawData());
    const auto *px = reinterpret_cast<const T *>(x.rawData());
    const auto *py = reinterpret_cast<const T *>(y.rawData());
    T *po = out.mutableData<T>();
    parallelFor(out.size(), detail::parallelGrain, [&](std::int64_t begin, std::int64_t end) {
      detail::forEachRun(layout, begin, end, [&](auto offsets, std::int64_t n, auto strides) {
        // All three inputs go through their strides, so one loop serves every layout. Only the
        // chosen side is read at a position, though both have been converted in full.
        for (std::int64_t i = 0; i < n; ++i) {
          po[offsets[0] + i] = pm[offsets[1] + i * strides[1]] ? px[offsets[2] + i * strides[2]]
                                                               : py[offsets[3] + i * strides[3]];
        }
      });
    });
  });
  return out;
}

Array operator+(const Array &a, const Array &b) {
  return add(a, b);
}
Array operator-(const Array &a, const Array &b) {
  return subtract(a, b);
}
Array operator*(const Array &a, const Array &b) {
  return multiply(a, b);
}
Array operator/(const Array &a, const Array &b) {
  // Integer arrays therefore give float32 here, unlike the built-in operator on integers.
  return divide(a, b);
}
Array operator-(const Array &a) {
  return negative(a);
}

} // namespace nd
