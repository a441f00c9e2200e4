/*
 * Compares two arrays for the tests, exactly and without tolerance.
 */
#pragma once

#include "Array/Array.h"

#include <gtest/gtest.h>

#include <cstring>

namespace testing_support {

// Same dtype, shape and element bytes.
inline void expectSameArray(const nd::Array &actual, const nd::Array &expected) {
  // The metadata must agree first, because memcmp reads a.nbytes() bytes from both buffers.
  ASSERT_EQ(actual.dtype(), expected.dtype());
  ASSERT_EQ(actual.shape(), expected.shape());
  const nd::Array a = actual.contiguous();
  const nd::Array b = expected.contiguous();
  EXPECT_EQ(std::memcmp(a.rawData(), b.rawData(), a.nbytes()), 0);
}

} // namespace testing_support
