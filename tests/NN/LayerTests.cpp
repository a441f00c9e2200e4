/*
 * Checks the layers against results worked out by hand or by slow reference loops. Sizes and keys
 * are tested first, through the parameters each layer registers and the errors its constructor
 * throws. The numeric tests then load weights with update, run forward and compare, exactly where
 * the numbers are small integers and within a tolerance elsewhere. The convolution references read
 * the weights back from the layer under test, so fill must run before both forward and the
 * reference.
 */
#include "Array/ArrayError.h"
#include "Array/Ops.h"
#include "NN/Conv1d.h"
#include "NN/ConvTranspose1d.h"
#include "NN/Embedding.h"
#include "NN/LayerNorm.h"
#include "NN/Linear.h"
#include "NN/RMSNorm.h"
#include "NN/RoPE.h"
#include "NNTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using nd::Array;
using nd::DType;

// Distinct, deterministic values of `shape`.
Array varied(const nd::Shape &shape, float phase = 0.0f) {
  // Element i becomes sin(0.731 * i + phase), so the same shape and phase give the same values on
  // each run.
  const Array count = nd::arange(nd::elementCount(shape), DType::float32);
  return nd::reshape(nd::sin(nd::add(nd::multiply(count, 0.731f), phase)), shape);
}

// Gives every parameter of `module` varied values of its shape.
void fill(nn::Module &module) {
  nd::ArrayMap weights;
  float phase = 0.0f;
  for (const auto &[key, value] : module.parameters()) {
    // The phase rises before each use, giving the first parameter 1, the second 2 and so on. A
    // bias therefore does not repeat the start of its weight, and swapping the two would show.
    weights[key] = varied(value.shape(), phase += 1.0f);
  }
  module.update(weights);
}

// The list keeps the order of parameters(), in which bias comes before weight, so the expected
// lists must be written in that order.
std::vector<std::string> keysAndShapes(const nn::Module &module) {
  std::vector<std::string> result;
  for (const auto &[key, value] : module.parameters()) {
    result.push_back(key + " " + nd::formatShape(value.shape()));
  }
  return result;
}

void expectNear(const Array &actual, const Array &expected, float tolerance = 1e-5f) {
  // A mismatch returns from this helper before the loop, which indexes both vectors by the size of
  // the first. The calling test itself goes on.
  ASSERT_EQ(actual.shape(), expected.shape());
  // Both sides are converted to float32 first, so arrays of another dtype can be compared too.
  const std::vector<float> a = nd::astype(actual, DType::float32).toVector<float>();
  const std::vector<float> b = nd::astype(expected, DType::float32).toVector<float>();
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i], b[i], tolerance) << "at " << i;
  }
}

// Element (b, t, c) of a channels-last array, as float.
float at(const std::vector<float> &values, const nd::Shape &shape, std::int64_t b, std::int64_t t,
         std::int64_t c) {
  // For shape [2, 11, 4], element (1, 2, 3) is at (1 * 11 + 2) * 4 + 3 = 55.
  return values[static_cast<std::size_t>((b * shape[1] + t) * shape[2] + c)];
}

// The convolution written out as sums, with the weight layout the checkpoints use.
Array referenceConv1d(const Array &x, const nn::Conv1d &conv, std::int64_t stride,
                      std::int64_t dilation, std::int64_t groups) {
  const nd::Shape &xs = x.shape();
  const nd::Shape &ws = conv.weight().shape();
  const std::vector<float> xv = x.toVector<float>();
  const std::vector<float> wv = conv.weight().toVector<float>();
  // The bias is dereferenced without a check, so the layer passed in must have one.
  const std::vector<float> bv = conv.bias()->toVector<float>();
  // The weight is laid out as output channel, kernel position, then input channel within the
  // group.
  const std::int64_t out = ws[0], kernel = ws[1], perGroup = ws[2];
  // Counts the places where the whole dilated kernel fits, without padding. For 11 steps, kernel 4
  // and stride 2 this is (11 - 3 - 1) / 2 + 1 = 4; for kernel 3 and dilation 3 it is (11 - 6 - 1)
  // / 1 + 1 = 5.
  const std::int64_t steps = (xs[1] - dilation * (kernel - 1) - 1) / stride + 1;
  std::vector<float> y;
  for (std::int64_t b = 0; b < xs[0]; ++b) {
    for (std::int64_t t = 0; t < steps; ++t) {
      for (std::int64_t o = 0; o < out; ++o) {
        // Output channels are split evenly over the groups, and each group reads its own run of
        // perGroup input channels. In the depthwise case, with 4 outputs and 4 groups, output o
        // reads input channel o alone.
        const std::int64_t group = o / (out / groups);
        float sum = bv[static_cast<std::size_t>(o)];
        for (std::int64_t k = 0; k < kernel; ++k) {
          for (std::int64_t i = 0; i < perGroup; ++i) {
            sum += wv[static_cast<std::size_t>((o * kernel + k) * perGroup + i)] *
                   at(xv, xs, b, t * stride + k * dilation, group * perGroup + i);
          }
        }
        // Values are pushed by batch, step and channel, the order the final shape expects.
        y.push_back(sum);
      }
    }
  }
  return nd::array(y, {xs[0], steps, out});
}

// Gathers, for each output step, the input steps whose kernel reaches it. This gives the same sums
// as spreading every input step over the output, but one output element at a time.
Array referenceConvTranspose1d(const Array &x, const nn::ConvTranspose1d &conv,
                               std::int64_t stride) {
  const nd::Shape &xs = x.shape();
  const nd::Shape &ws = conv.weight().shape();
  const std::vector<float> xv = x.toVector<float>();
  const std::vector<float> wv = conv.weight().toVector<float>();
  const std::vector<float> bv = conv.bias()->toVector<float>();
  const std::int64_t out = ws[0], kernel = ws[1], in = ws[2];
  // The last input step starts at (steps - 1) * stride and covers one kernel. With 11 steps,
  // stride 2 and kernel 4 the output has 24 steps.
  const std::int64_t steps = (xs[1] - 1) * stride + kernel;
  std::vector<float> y;
  for (std::int64_t b = 0; b < xs[0]; ++b) {
    for (std::int64_t s = 0; s < steps; ++s) {
      for (std::int64_t o = 0; o < out; ++o) {
        float sum = bv[static_cast<std::size_t>(o)];
        for (std::int64_t t = 0; t < xs[1]; ++t) {
          // The kernel position that links input step t to output step s. With stride 2 and kernel
          // 4, output 5 takes k = 3 from t = 1 and k = 1 from t = 2; t = 0 would need k = 5 and is
          // skipped by the loop condition.
          const std::int64_t k = s - t * stride;
          for (std::int64_t i = 0; k >= 0 && k < kernel && i < in; ++i) {
            sum += wv[static_cast<std::size_t>((o * kernel + k) * in + i)] * at(xv, xs, b, t, i);
          }
        }
        y.push_back(sum);
      }
    }
  }
  return nd::array(y, {xs[0], steps, out});
}

TEST(Layers, HoldTheirTensorsUnderTheirKeys) {
  struct Case {
    std::string name;
    std::shared_ptr<nn::Module> layer;
    std::vector<std::string> keys;
  };
  // The grouped convolution keeps 4 / 2 = 2 input channels per output in its last weight axis,
  // while the ungrouped one keeps all 4. A layer built without bias must not list that key, and
  // the rotary embedding lists none.
  const Case cases[] = {
      {"linear", std::make_shared<nn::Linear>(3, 2), {"bias [2]", "weight [2, 3]"}},
      {"linear without bias", std::make_shared<nn::Linear>(3, 2, false), {"weight [2, 3]"}},
      {"embedding", std::make_shared<nn::Embedding>(5, 4), {"weight [5, 4]"}},
      {"grouped convolution",
       std::make_shared<nn::Conv1d>(4, 6, 3, nn::Conv1dOptions{.groups = 2}),
       {"bias [6]", "weight [6, 3, 2]"}},
      {"convolution without bias",
       std::make_shared<nn::Conv1d>(4, 6, 3, nn::Conv1dOptions{.bias = false}),
       {"weight [6, 3, 4]"}},
      {"transposed convolution",
       std::make_shared<nn::ConvTranspose1d>(4, 6, 3, 2),
       {"bias [6]", "weight [6, 3, 4]"}},
      {"rms norm", std::make_shared<nn::RMSNorm>(4, 1e-6f), {"weight [4]"}},
      {"layer norm", std::make_shared<nn::LayerNorm>(4, 1e-6f), {"bias [4]", "weight [4]"}},
      {"rotary embedding", std::make_shared<nn::RoPE>(4, 10000.0f), {}},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keysAndShapes(*row.layer), row.keys);
  }
}

TEST(Layers, RefuseImpossibleSizes) {
  struct Case {
    // Construction is wrapped in a function so that the error is thrown inside the try block below
    // and not while the table is built.
    std::function<void()> build;
    std::string message;
  };
  const Case cases[] = {
      {[] { nn::Linear(0, 2); }, "Linear: inputDims must be positive, not 0"},
      {[] { nn::Embedding(4, -1); }, "Embedding: dims must be positive, not -1"},
      {[] { nn::Conv1d(4, 6, 3, {.stride = 0}); }, "Conv1d: stride must be positive, not 0"},
      {[] { nn::Conv1d(4, 6, 3, {.groups = 4}); },
       "Conv1d: 4 input and 6 output channels do not split into 4 groups"},
      {[] { nn::ConvTranspose1d(4, 6, 0); }, "ConvTranspose1d: kernelSize must be positive, not 0"},
      {[] { nn::RMSNorm(0, 1e-6f); }, "RMSNorm: dims must be positive, not 0"},
      {[] { nn::RoPE(5, 10000.0f); }, "RoPE: dims must be even, not 5"},
  };
  for (const Case &row : cases) {
    try {
      row.build();
      ADD_FAILURE() << "no error for: " << row.message;
    } catch (const nn::LayerError &error) {
      EXPECT_EQ(error.what(), row.message);
    }
  }
}

TEST(Layers, LinearMapsTheLastAxis) {
  // The weight rows are [1, 0, 0] and [0, 2, 1]. For the input [1, 2, 3] they give 1 + 10 = 11 and
  // 4 + 3 + 20 = 27.
  nn::Linear linear(3, 2);
  linear.update({{"weight", nd::array<float>({1, 0, 0, 0, 2, 1}, {2, 3})},
                 {"bias", nd::array<float>({10, 20})}});
  const Array x = nd::array<float>({1, 2, 3, -1, 0, 4}, {2, 1, 3});
  testing_support::expectSameArray(linear.forward(x), nd::array<float>({11, 27, 9, 24}, {2, 1, 2}));

  // A bf16 checkpoint stays bf16 and gives the same products.
  nn::Linear bare(3, 2, false);
  bare.update(
      {{"weight", nd::astype(nd::array<float>({1, 0, 0, 0, 2, 1}, {2, 3}), DType::bfloat16)}});
  EXPECT_EQ(bare.weight().dtype(), DType::bfloat16);
  testing_support::expectSameArray(bare.forward(x), nd::array<float>({1, 7, -1, 4}, {2, 1, 2}));
}

TEST(Layers, EmbeddingLooksUpRows) {
  // The result has the shape of the indices followed by the row width, so [2, 2] indices into rows
  // of 2 give [2, 2, 2].
  nn::Embedding embedding(3, 2);
  embedding.update(
      {{"weight", nd::astype(nd::array<float>({0, 1, 2, 3, 4, 5}, {3, 2}), DType::bfloat16)}});
  testing_support::expectSameArray(embedding.forward(nd::array<std::int64_t>({2, 0, 1, 2}, {2, 2})),
                                   nd::array<float>({4, 5, 0, 1, 2, 3, 4, 5}, {2, 2, 2}));
  // Index 3 is one past the last of the three rows. The error comes from the array library, so its
  // type is ArrayError and not LayerError.
  EXPECT_THROW(embedding.forward(nd::array<std::int32_t>({3})), nd::ArrayError);
}

TEST(Layers, ConvolutionsMatchTheirSums) {
  struct Case {
    std::string name;
    std::int64_t in, out, kernel, stride, dilation, groups;
  };
  const Case cases[] = {
      {"plain", 3, 2, 3, 1, 1, 1},
      {"strided", 3, 2, 4, 2, 1, 1},
      {"dilated", 2, 3, 3, 1, 3, 1},
      {"depthwise", 4, 4, 7, 1, 1, 4},
  };
  const Array x = varied({2, 11, 4});
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    nn::Conv1d conv(row.in, row.out, row.kernel,
                    {.stride = row.stride, .dilation = row.dilation, .groups = row.groups});
    fill(conv);
    // When a case takes fewer than 4 channels, this is a view with gaps between its steps. The
    // layer gets that view as it is, while the reference reads a contiguous form.
    const Array input = nd::slice(x, 2, 0, row.in);
    expectNear(conv.forward(input),
               referenceConv1d(input.contiguous(), conv, row.stride, row.dilation, row.groups));
  }
  for (const std::int64_t stride : {1, 2, 5}) {
    SCOPED_TRACE("transposed, stride " + std::to_string(stride));
    // A kernel of twice the stride makes neighbouring input steps overlap, so inner output steps
    // sum two contributions and those at the ends have one.
    nn::ConvTranspose1d conv(4, 3, 2 * stride, stride);
    fill(conv);
    expectNear(conv.forward(x), referenceConvTranspose1d(x, conv, stride));
  }
}

TEST(Layers, NormsUseTheirWeightsAndEps) {
  const Array x = nd::array<float>({1, 3, -2, 2}, {2, 2});
  nn::RMSNorm rms(2, 1.0f);
  // Weights of 1 and 10 show that each column is scaled by its own entry. Eps is added inside the
  // square root: the first row has 5 + 1 = 6, and its second value is 3 * 10 / sqrt(6).
  rms.update({{"weight", nd::array<float>({1, 10})}});
  // mean(x²) = 5 and 4; with eps 1 the divisors are sqrt(6) and sqrt(5).
  expectNear(rms.forward(x), nd::array<float>({1 / std::sqrt(6.0f), 30 / std::sqrt(6.0f),
                                               -2 / std::sqrt(5.0f), 20 / std::sqrt(5.0f)},
                                              {2, 2}));
  nn::LayerNorm layer(2, 3.0f);
  // The variance divides by the number of entries, 2, so the row 1, 3 has variance 1 and divisor
  // sqrt(1 + 3) = 2. Its second value is 1 / 2 * 10 - 1 = 4, with the bias added after the weight.
  layer.update({{"weight", nd::array<float>({1, 10})}, {"bias", nd::array<float>({0.5f, -1})}});
  // Deviations ±1 and ±2, variances 1 and 4; with eps 3 the divisors are 2 and sqrt(7).
  expectNear(layer.forward(x), nd::array<float>({-0.5f + 0.5f, 5 - 1, -2 / std::sqrt(7.0f) + 0.5f,
                                                 20 / std::sqrt(7.0f) - 1},
                                                {2, 2}));
}

TEST(Layers, RotaryEmbeddingStartsAtTheOffset) {
  const nn::RoPE rope(4, 100.0f);
  const Array x = varied({1, 2, 3, 6});
  // The three rows take positions 5, 6 and 7, which is where the padded array below holds them.
  const Array later = rope.forward(x, 5);
  // The same rows placed after five others at offset 0.
  const Array padded = nd::concatenate({nd::zeros({1, 2, 5, 6}), x}, 2);
  expectNear(later, nd::slice(rope.forward(padded), 2, 5, 8));
  // Entries past `dims` pass unchanged; position 0 is not rotated.
  expectNear(nd::slice(later, 3, 4, 6), nd::slice(x, 3, 4, 6));
  expectNear(rope.forward(nd::slice(x, 2, 0, 1)), nd::slice(x, 2, 0, 1));
  // The scale multiplies positions: position 1 at scale 3 is position 3 at scale 1.
  const Array row = nd::slice(x, 2, 0, 1);
  expectNear(nn::RoPE(4, 100.0f, 3.0f).forward(row, 1), rope.forward(row, 3));
}

} // namespace
