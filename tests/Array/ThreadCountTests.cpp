#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using nd::Array;

// Deterministic values in [-4, 4) from a linear congruential generator.
Array noise(const nd::Shape &shape, std::uint32_t seed) {
  std::vector<float> values(static_cast<std::size_t>(nd::elementCount(shape)));
  for (float &v : values) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / 16777216.0f * 8.0f - 4.0f;
  }
  return nd::array(values, shape);
}

// Every operation family on inputs large enough to be split across threads.
std::vector<Array> runAll() {
  const Array x = noise({96, 1500}, 1);
  const Array bias = noise({1500}, 2);
  const Array ids =
      nd::astype(nd::multiply(nd::abs(noise({4000}, 3)), Array(23.0f)), nd::DType::int32);
  return {
      nd::add(x, bias),
      nd::exp(x),
      nd::where(nd::greater(x, Array(0.0f)), x, bias),
      nd::astype(x, nd::DType::bfloat16),
      nd::transpose(x).contiguous(),
      nd::sum(x, -1),
      nd::sum(x, 0),
      nd::sum(x),
      nd::mean(x, {0, 1}),
      nd::variance(x, 0),
      nd::max(x, 0),
      nd::argmax(x, -1),
      nd::argmin(x, 0),
      nd::cumsum(x, -1),
      nd::argsort(x, -1),
      nd::argpartition(x, 40, -1),
      nd::softmax(x, -1),
      nd::softmax(x, 0),
      nd::take(x, ids, 0),
      nd::takeAlongAxis(x, nd::reshape(nd::slice(ids, 0, 0, 96 * 10), {96, 10}), 1),
      nd::concatenate({x, x}, 1),
      nd::padEdge(x, {{3, 3}, {5, 5}}),
  };
}

TEST(ThreadCount, ResultsDoNotDependOnIt) {
  const int saved = nd::threadCount();
  nd::setThreadCount(1);
  const std::vector<Array> single = runAll();
  nd::setThreadCount(8);
  const std::vector<Array> many = runAll();
  nd::setThreadCount(saved);
  ASSERT_EQ(single.size(), many.size());
  for (std::size_t i = 0; i < single.size(); ++i) {
    const Array a = single[i].contiguous();
    const Array b = many[i].contiguous();
    ASSERT_EQ(a.shape(), b.shape()) << i;
    ASSERT_EQ(a.dtype(), b.dtype()) << i;
    EXPECT_EQ(std::memcmp(a.rawData(), b.rawData(), a.nbytes()), 0) << "operation " << i;
  }
}

} // namespace
