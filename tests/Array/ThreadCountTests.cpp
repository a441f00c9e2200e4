#include "Array/Ops.h"
#include "Array/Quantized.h"
#include "Array/ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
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
  // A decoding step's product: one row through an 8-bit matrix.
  const nd::QuantizationSettings eightBit{64, 8, nd::QuantizationMode::affine};
  const nd::QuantizedMatrix weights = nd::quantize(noise({2048, 512}, 4), eightBit);
  return {
      nd::quantizedMatmul(noise({1, 512}, 5), weights, eightBit),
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

void expectSameBits(const std::vector<Array> &expected, const std::vector<Array> &actual,
                    const std::string &run) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Array a = expected[i].contiguous();
    const Array b = actual[i].contiguous();
    ASSERT_EQ(a.shape(), b.shape()) << run << ", operation " << i;
    ASSERT_EQ(a.dtype(), b.dtype()) << run << ", operation " << i;
    EXPECT_EQ(std::memcmp(a.rawData(), b.rawData(), a.nbytes()), 0) << run << ", operation " << i;
  }
}

TEST(ThreadCount, ResultsDoNotDependOnIt) {
  const int saved = nd::threadCount();
  nd::setThreadCount(1);
  const std::vector<Array> single = runAll();
  nd::setThreadCount(8);
  const std::vector<Array> many = runAll();
  nd::setThreadCount(saved);
  expectSameBits(single, many, "8 threads");
}

// On a busy machine: other threads keep every core busy, so the pool's threads lose their cores
// mid-job and the others take over their chunks, while the jobs take fewer threads than the pool
// has, as the frame loop's trials make them.
TEST(ThreadCount, ResultsDoNotDependOnTheLoadOrTheJobsThreads) {
  const int saved = nd::threadCount();
  nd::setThreadCount(1);
  const std::vector<Array> single = runAll();
  nd::setThreadCount(8);
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    spinners.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  for (const int limit : {0, 5, 2}) {
    nd::detail::setJobThreads(limit);
    const std::vector<Array> busy = runAll();
    nd::detail::setJobThreads(0);
    expectSameBits(single, busy, "busy, jobs of " + std::to_string(limit) + " threads");
  }
  stop.store(true);
  for (std::thread &spinner : spinners) {
    spinner.join();
  }
  nd::setThreadCount(saved);
}

} // namespace
