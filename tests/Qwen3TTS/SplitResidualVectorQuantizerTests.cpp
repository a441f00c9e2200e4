/*
 * Checks the decoding of codec codes into latents against a plain reimplementation in loops. Codes
 * are laid out as [batch, codebook, frame], with the semantic codebook first, and the latents come
 * back as [batch, dimension, frame]. The helpers read the weights of the very quantizer under
 * test, so the random values need not be known. Further tests check that frames do not affect each
 * other and that bad codes are refused with a precise message.
 */
#include "Array/Ops.h"
#include "CodecTestSupport.h"
#include "Qwen3TTS/Models/SplitResidualVectorQuantizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nd::Array;
using qwen3tts::SplitResidualVectorQuantizer;

// 4 codebooks (1 semantic of 6 entries, 3 acoustic of 5) at dimension 4, inner width 2.
std::shared_ptr<SplitResidualVectorQuantizer> quantizer() {
  // Each call builds a new quantizer, so a test has to keep one instance for both the decode and
  // the expected values.
  return codec_test::withRandomWeights(
      std::make_shared<SplitResidualVectorQuantizer>(4, 4, 1, 5, 6));
}

// Row `code` of codebook `layer` of a residual quantizer.
std::vector<float> row(const qwen3tts::ResidualVectorQuantizer &rvq, std::size_t layer, int code) {
  // The table is copied out flat, and row `code` starts at code * width: code 3 at width 2 covers
  // elements 6 and 7. The code is not range-checked here, so callers must pass one the codebook
  // holds.
  const std::vector<float> table =
      (*rvq.vq->layers)[layer].codebook->embed->weight().toVector<float>();
  const auto width = static_cast<std::size_t>(rvq.innerDimension);
  const auto begin =
      table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(code) * width);
  return {begin, begin + static_cast<std::ptrdiff_t>(width)};
}

// output_proj [4, 1, 2] times v [2], added to out.
void addProjected(const qwen3tts::ResidualVectorQuantizer &rvq, const std::vector<float> &v,
                  std::vector<float> &out) {
  const std::vector<float> w = rvq.outputProj->weight().toVector<float>();
  for (std::size_t o = 0; o < out.size(); ++o) {
    // The weight is channels-last with a kernel of 1, so output o owns the two neighbouring
    // elements at o * 2 and o * 2 + 1. The 2 is the inner width of this fixture and must change
    // with it.
    out[o] += w[o * 2] * v[0] + w[o * 2 + 1] * v[1];
  }
}

// The decode of one frame written out: the semantic row through rvq_first's projection, plus the
// sum of the acoustic rows through rvq_rest's.
std::vector<float> reference(const SplitResidualVectorQuantizer &q, const std::vector<int> &codes) {
  std::vector<float> out(4, 0.0f);
  addProjected(*q.rvqFirst, row(*q.rvqFirst, 0, codes[0]), out);
  if (codes.size() > 1) {
    std::vector<float> sum(2, 0.0f);
    // Exactly three acoustic codebooks are read, at codes[1] to codes[3], so longer frames are cut
    // off and a frame must have one code or at least four. The rows are summed before the
    // projection, which is applied once.
    for (std::size_t layer = 0; layer < 3; ++layer) {
      const std::vector<float> r = row(*q.rvqRest, layer, codes[layer + 1]);
      sum[0] += r[0];
      sum[1] += r[1];
    }
    addProjected(*q.rvqRest, sum, out);
  }
  return out;
}

TEST(SplitResidualVectorQuantizer, DecodesTheSumOfEveryCodebooksRowThroughItsProjection) {
  const auto q = quantizer();
  const std::vector<std::vector<int>> frames = {
      {0, 0, 0, 0},            // row 0 is an ordinary row
      {5, 4, 4, 4},            // the last row of each codebook
      {2, 1, 3, 0},       {3}, // semantic codes alone skip the acoustic half
      {1, 2, 3, 4, 4, 4},      // codebooks past num_quantizers are ignored
  };
  for (const std::vector<int> &frame : frames) {
    const Array codes = nd::array(frame, {1, static_cast<std::int64_t>(frame.size()), 1});
    const Array latent = q->decode(codes);
    ASSERT_EQ(latent.shape(), (nd::Shape{1, 4, 1}));
    const std::vector<float> expected = reference(*q, frame);
    const std::vector<float> actual = latent.toVector<float>();
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(actual[i], expected[i], 1e-5f) << ::testing::PrintToString(frame);
    }
  }
}

TEST(SplitResidualVectorQuantizer, DecodesEveryFrameAndBatchRowOnItsOwn) {
  const auto q = quantizer();
  const Array codes = codec_test::randomCodes(2, 4, 5, 6, 5);
  const Array latent = q->decode(codes);
  ASSERT_EQ(latent.shape(), (nd::Shape{2, 4, 5}));
  for (std::int64_t b = 0; b < 2; ++b) {
    for (std::int64_t t = 0; t < 5; ++t) {
      // Slicing by ranges of length 1 keeps all three axes, so decode receives [1, 4, 1] as it
      // requires.
      const Array one = nd::slice(nd::slice(codes, 0, b, b + 1), 2, t, t + 1);
      const Array expected = q->decode(one);
      const Array actual = nd::slice(nd::slice(latent, 0, b, b + 1), 2, t, t + 1);
      EXPECT_LE(codec_test::maxDifference(actual, expected), 1e-6f) << b << ", " << t;
    }
  }
}

TEST(SplitResidualVectorQuantizer, RefusesCodesItCannotDecode) {
  const auto q = quantizer();
  struct Case {
    const char *what;
    Array codes;
  };
  // Every codebook is held to its own size: 5 is valid for the semantic one with 6 entries but not
  // for an acoustic one with 5. The value 4000000000 does not fit a signed 32-bit integer and
  // would turn negative if narrowed. The floating array has an acceptable shape, so its type alone
  // is the reason for refusal.
  const std::vector<Case> cases = {
      {"a semantic code at the semantic codebook's size", nd::array<int>({6, 0, 0, 0}, {1, 4, 1})},
      {"an acoustic code at its codebook's size", nd::array<int>({0, 0, 5, 0}, {1, 4, 1})},
      {"a negative code", nd::array<int>({0, -1, 0, 0}, {1, 4, 1})},
      {"a huge unsigned code", nd::array<std::uint32_t>({4000000000u}, {1, 1, 1})},
      {"more than the semantic but fewer than all codebooks",
       nd::zeros({1, 2, 3}, nd::DType::int32)},
      {"no codebooks", nd::zeros({1, 0, 3}, nd::DType::int32)},
      {"floating codes", nd::zeros({1, 4, 3})},
      {"codes without a batch axis", nd::zeros({4, 3}, nd::DType::int32)},
  };
  for (const Case &c : cases) {
    EXPECT_THROW(q->decode(c.codes), std::invalid_argument) << c.what;
  }
  try {
    // With two frames per codebook the flat values pair up as (0, 1), (2, 3), (0, 1), (2, 9),
    // which puts the 9 at codebook 3, frame 1. The message counts both from zero, with the
    // semantic codebook as 0.
    q->decode(nd::array<int>({0, 1, 2, 3, 0, 1, 2, 9}, {1, 4, 2}));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument &error) {
    EXPECT_EQ(std::string(error.what()), "codec decode: code 9 of codebook 3 at frame 1 of batch "
                                         "row 0 is outside the codebook's 5 entries");
  }
}

} // namespace
