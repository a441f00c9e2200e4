/*
 * Helpers for talker tests: one builds a talker and loads seeded test weights into it, the others
 * compare two arrays and cut a range of positions.
 */
#pragma once

#include "Array/Array.h"
#include "Array/Ops.h"
#include "Qwen3TTS/Models/Qwen3TTSTalker.h"
#include "tools/TestModels/TestCheckpoint.h"

#include <gtest/gtest.h>

#include <memory>

namespace talker_tests {

// Shared by every loadedTalker call, so talkers of the same configuration start from the same
// seed.
inline constexpr std::uint64_t seed = 20240611;

// A talker of `config` holding the test checkpoint's random weights.
inline std::shared_ptr<qwen3tts::Qwen3TTSTalkerForConditionalGeneration>
loadedTalker(const qwen3tts::Qwen3TTSTalkerConfig &config) {
  auto talker = std::make_shared<qwen3tts::Qwen3TTSTalkerForConditionalGeneration>(config);
  talker->update(talvoro::testmodels::talkerWeights(config, seed));
  return talker;
}

inline float maxAbsDifference(const nd::Array &a, const nd::Array &b) {
  // Not fatal: a mismatch is recorded and the subtraction still runs.
  EXPECT_EQ(a.shape(), b.shape());
  return nd::max(nd::abs(nd::subtract(a, b))).item<float>();
}

// The positions [start, stop) of axis 1.
inline nd::Array positions(const nd::Array &a, std::int64_t start, std::int64_t stop) {
  return nd::slice(a, 1, start, stop);
}

} // namespace talker_tests
