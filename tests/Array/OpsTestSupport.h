/*
 * Helpers for table-driven operation tests: one compares a computed array with its expected shape,
 * type and values, the other checks that a callable throws with an exact message. Results are
 * widened to double, so one table can hold floating and integer rows.
 */
#pragma once

#include "Array/Array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace testing_support {

// One row of an operation table: the result, and what it should be.
struct Expected {
  std::string name;
  nd::Array result;
  nd::Shape shape;
  nd::DType dtype;
  std::vector<double> values; // NaN matches NaN
  // 0 asks for exact equality.
  double tolerance = 0;
};

inline void expectMatches(const Expected &row) {
  SCOPED_TRACE(row.name);
  // A failed ASSERT leaves this function only, so a caller's remaining rows still run.
  ASSERT_EQ(row.result.shape(), row.shape);
  ASSERT_EQ(row.result.dtype(), row.dtype);
  std::vector<double> actual;
  if (nd::isFloating(row.dtype)) {
    for (const float v : row.result.toVector<float>()) {
      actual.push_back(v);
    }
  } else {
    for (const std::int64_t v : row.result.toVector<std::int64_t>()) {
      actual.push_back(static_cast<double>(v));
    }
  }
  ASSERT_EQ(actual.size(), row.values.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // NaN equals nothing, itself included, so it needs its own test. Infinities are compared
    // exactly, since the difference of two equal ones is NaN.
    if (std::isnan(row.values[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << "at " << i;
    } else if (row.tolerance == 0 || std::isinf(row.values[i])) {
      EXPECT_EQ(actual[i], row.values[i]) << "at " << i;
    } else {
      EXPECT_NEAR(actual[i], row.values[i], row.tolerance) << "at " << i;
    }
  }
}

// Runs `run` and expects an nd::ArrayError with exactly `message`.
template <class Run> void expectError(const Run &run, const std::string &message) {
  try {
    run();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const nd::ArrayError &error) {
    EXPECT_EQ(error.what(), message);
  }
}

} // namespace testing_support
