#pragma once

// Shared by the kernel tests: seeded inputs and comparisons against double-precision references.

#include "Array/Array.h"
#include "Array/Ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kerneltest {

// Uniform values in [-1, 1) from a fixed seed.
inline std::vector<float> randomValues(std::int64_t count, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float &v : values) {
    v = uniform(engine);
  }
  return values;
}

inline nd::Array randomArray(const nd::Shape &shape, std::uint32_t seed,
                             nd::DType dtype = nd::DType::float32) {
  return nd::astype(nd::array(randomValues(nd::elementCount(shape), seed), shape), dtype);
}

// Each element within `tolerance` × scale[i] of the reference (scale: the sum of absolute terms
// that made the element, so cancellation does not hide errors or invent them).
inline void expectNear(const nd::Array &actual, const std::vector<double> &expected,
                       const std::vector<double> &scale, double tolerance) {
  const std::vector<float> values = actual.toVector<float>();
  ASSERT_EQ(values.size(), expected.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_NEAR(values[i], expected[i], tolerance * scale[i] + 1e-30) << "element " << i;
  }
}

// The same with every element's scale 1 (values of order one).
inline void expectNear(const nd::Array &actual, const std::vector<double> &expected,
                       double tolerance) {
  expectNear(actual, expected, std::vector<double>(expected.size(), 1.0), tolerance);
}

} // namespace kerneltest
