/*
 * Checks conv1d, convTranspose1d and their causal forms on arrays laid out as batch, step,
 * channel. The two plain forms are compared with reference sums that nested loops build in double
 * from values read back out of the same arrays. The bias and causal tests compare one library call
 * with a composition of others, so they lean on the reference tests to vouch for the plain forms.
 * Case tables pick sizes for differing shapes of work, and most refusal cases compare the
 * ArrayError text word for word.
 */
#include "Array/Conv.h"
#include "tests/Array/KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using nd::Array;
using nd::DType;
using nd::Shape;

// The tables fill these fields by position, so a new field has to keep this order. Both channel
// counts must be multiples of groups, because the test divides them without checking the
// remainder.
struct ConvCase {
  std::int64_t batch, steps, inChannels, outChannels, taps, stride, dilation, groups;
  DType weightType;
};

TEST(Conv1d, MatchesTheReference) {
  const ConvCase cases[] = {
      {1, 10, 3, 4, 3, 1, 1, 1, DType::float32},    // few channels: taps gathered
      {2, 20, 40, 8, 7, 1, 3, 1, DType::float32},   // one product per tap, dilated
      {1, 31, 33, 5, 8, 4, 1, 1, DType::bfloat16},  // strided, 16-bit weight
      {1, 17, 64, 64, 7, 1, 1, 64, DType::float32}, // depthwise
      {2, 15, 6, 6, 3, 2, 2, 6, DType::float32},    // depthwise, strided and dilated
      {1, 23, 8, 6, 4, 2, 1, 2, DType::float16},    // two groups, gathered
      {1, 30, 64, 32, 4, 2, 1, 2, DType::float32},  // two groups, per tap
      {1, 9, 300, 270, 1, 1, 1, 1, DType::float32}, // kernel 1, tiled sgemm
      {1, 400, 5, 3, 5, 1, 1, 1, DType::float32},   // many steps
      {1, 12, 1, 4, 1, 1, 1, 1, DType::float32},    // a product one deep
      {1, 12, 1, 4, 1, 1, 1, 1, DType::bfloat16},
  };
  for (const ConvCase &c : cases) {
    SCOPED_TRACE("steps " + std::to_string(c.steps) + " in " + std::to_string(c.inChannels) +
                 " k " + std::to_string(c.taps) + " groups " + std::to_string(c.groups));
    // With 8 inputs, 6 outputs and 2 groups, each group reads 4 input channels and writes 3 output
    // channels. In the depthwise cases both numbers are 1.
    const std::int64_t groupIn = c.inChannels / c.groups;
    const std::int64_t groupOut = c.outChannels / c.groups;
    const Array x = kerneltest::randomArray({c.batch, c.steps, c.inChannels}, 1);
    const Array w = kerneltest::randomArray({c.outChannels, c.taps, groupIn}, 2, c.weightType);
    const Array out = nd::conv1d(x, w, c.stride, c.dilation, c.groups);
    // One output for each place where the dilated kernel fits whole. With 31 steps, 8 taps and
    // stride 4 this is (31 - 7 - 1) / 4 + 1 = 6: the last window covers steps 20 to 27 and the
    // rest are dropped. The formula needs an input at least as long as the kernel's span, since
    // integer division rounds a negative numerator towards zero.
    const std::int64_t outSteps = (c.steps - c.dilation * (c.taps - 1) - 1) / c.stride + 1;
    ASSERT_EQ(out.shape(), (Shape{c.batch, outSteps, c.outChannels}));
    // The weights are read back from w itself, so for a 16-bit weight type the reference uses the
    // same rounded values that conv1d was given.
    const std::vector<float> xv = x.toVector<float>(), wv = w.toVector<float>();
    std::vector<double> expected, scale;
    for (std::int64_t b = 0; b < c.batch; ++b) {
      for (std::int64_t t = 0; t < outSteps; ++t) {
        for (std::int64_t o = 0; o < c.outChannels; ++o) {
          // The magnitude adds up the terms without their signs. Where large terms cancel, the sum
          // is near zero but still carries their rounding error, so the sum alone would be a poor
          // measure of the error to allow.
          double sum = 0, magnitude = 0;
          // Output channels are assigned to groups in consecutive runs: with 3 outputs a group,
          // output 4 belongs to group 1 and reads input channels 4 to 7 of 8.
          const std::int64_t g = o / groupOut;
          for (std::int64_t k = 0; k < c.taps; ++k) {
            for (std::int64_t i = 0; i < groupIn; ++i) {
              // The input index adds the group's offset g * groupIn, but the weight index does
              // not: the weight's last axis holds only one group's channels, counted from zero.
              const double term =
                  double(xv[(b * c.steps + t * c.stride + k * c.dilation) * c.inChannels +
                            g * groupIn + i]) *
                  wv[(o * c.taps + k) * groupIn + i];
              sum += term;
              magnitude += std::fabs(term);
            }
          }
          expected.push_back(sum);
          scale.push_back(magnitude);
        }
      }
    }
    kerneltest::expectNear(out, expected, scale, 1e-5);
  }
}

// An input that the kernel does not fit gives a valid result of zero steps, not an error. Seven
// taps span 7 steps, so 6 steps give none and 7 give one. With dilation 2 they span 2 * 6 + 1 = 13
// steps, so 13 again give one.
TEST(Conv1d, InputShorterThanTheKernelGivesNoSteps) {
  const Array w = kerneltest::randomArray({4, 7, 2}, 3);
  EXPECT_EQ(nd::conv1d(nd::zeros({1, 6, 2}), w).shape(), (Shape{1, 0, 4}));
  EXPECT_EQ(nd::conv1d(nd::zeros({1, 0, 2}), w).shape(), (Shape{1, 0, 4}));
  EXPECT_EQ(nd::conv1d(nd::zeros({1, 7, 2}), w).shape(), (Shape{1, 1, 4}));
  EXPECT_EQ(nd::conv1d(nd::zeros({1, 13, 2}), w, 1, 2).shape(), (Shape{1, 1, 4}));
}

TEST(Conv1d, RefusesBadArguments) {
  // Each row breaks one rule and keeps to the others, so the message shows which check refused it.
  // In the last row two gaps of INT64_MAX steps exceed what a 64-bit integer can hold, which must
  // be reported and not wrap round.
  const struct {
    Array x, w;
    std::int64_t stride, dilation, groups;
    const char *message;
  } cases[] = {
      {nd::zeros({4, 3}), nd::zeros({2, 1, 3}), 1, 1, 1,
       "conv1d: input must be [batch, time, channels], got [4, 3]"},
      {nd::zeros({1, 4, 3}), nd::zeros({2, 1, 4}), 1, 1, 1,
       "conv1d: weight [2, 1, 4] does not match 3 input channels in 1 groups"},
      {nd::zeros({1, 4, 4}), nd::zeros({3, 1, 2}), 1, 1, 2,
       "conv1d: weight [3, 1, 2] does not match 4 input channels in 2 groups"},
      {nd::zeros({1, 4, 3}), nd::zeros({2, 0, 3}), 1, 1, 1,
       "conv1d: weight must be [out, kernel, in], got [2, 0, 3]"},
      {nd::zeros({1, 4, 3}), nd::zeros({2, 1, 3}), 0, 1, 1,
       "conv1d: stride, dilation and groups must be at least 1"},
      {nd::zeros({1, 4, 3}), nd::zeros({2, 3, 3}), 1, INT64_MAX, 1, "conv1d: size overflows"},
  };
  for (const auto &c : cases) {
    try {
      nd::conv1d(c.x, c.w, c.stride, c.dilation, c.groups);
      // Reached only when the call returns normally. An exception of another type passes the
      // handler and fails the test as well.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const nd::ArrayError &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The bias is the sums' starting value, in every path of both convolutions.
TEST(Conv1d, BiasStartsEverySum) {
  const struct {
    std::int64_t inChannels, outChannels, taps, groups;
    bool transposed;
  } cases[] = {
      {3, 40, 3, 1, false},   // taps gathered
      {40, 48, 7, 1, false},  // one product per tap
      {64, 64, 7, 64, false}, // depthwise
      {40, 33, 4, 1, true},   // transposed
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("in " + std::to_string(c.inChannels) + " out " + std::to_string(c.outChannels));
    const Array x = kerneltest::randomArray({2, 30, c.inChannels}, 6);
    // The transposed weight spans all input channels, as that call takes no groups; for conv1d the
    // last axis is one group's share, such as 64 / 64 = 1 in the depthwise row.
    const Array w = kerneltest::randomArray(
        {c.outChannels, c.taps, c.transposed ? c.inChannels : c.inChannels / c.groups}, 7);
    const Array bias = kerneltest::randomArray({c.outChannels}, 8, DType::bfloat16);
    const Array with =
        c.transposed ? nd::convTranspose1d(x, w, 2, bias) : nd::conv1d(x, w, 1, 2, c.groups, bias);
    const Array without =
        c.transposed ? nd::convTranspose1d(x, w, 2) : nd::conv1d(x, w, 1, 2, c.groups);
    // The bias has one value per output channel, the last axis, so broadcasting adds it to each
    // step of each batch.
    const std::vector<float> expected = nd::add(without, bias).toVector<float>();
    const std::vector<float> actual = with.toVector<float>();
    // Equal shapes make the two flat vectors equally long, which the loop below relies on when it
    // indexes both.
    ASSERT_EQ(with.shape(), without.shape());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      // Starting from the bias and adding it at the end round in a different order, so the values
      // may differ slightly and are not compared exactly.
      ASSERT_NEAR(actual[i], expected[i], 1e-5) << "element " << i;
    }
  }
  try {
    // Three bias values for two output channels must be refused, not cut short or broadcast.
    nd::conv1d(nd::zeros({1, 4, 3}), nd::zeros({2, 1, 3}), 1, 1, 1, nd::zeros({3}));
    ADD_FAILURE() << "no error for a bias of the wrong size";
  } catch (const nd::ArrayError &e) {
    EXPECT_STREQ(e.what(), "conv1d: bias [3] does not match 2 output channels");
  }
}

// The history's steps count as the input's first ones, however long the input is against them.
TEST(CausalConv1d, EqualsTheConvolutionOfTheJoinedSteps) {
  const struct {
    std::int64_t steps, inChannels, outChannels, taps, dilation, groups;
  } cases[] = {
      {2, 40, 36, 7, 1, 1},   // shorter than the history
      {6, 40, 36, 7, 1, 1},   // as long as the history
      {50, 40, 36, 7, 3, 1},  // longer, dilated
      {30, 3, 40, 7, 1, 1},   // taps gathered
      {30, 64, 64, 7, 1, 64}, // depthwise
      {30, 40, 36, 1, 1, 1},  // no history
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("steps " + std::to_string(c.steps) + " in " + std::to_string(c.inChannels) +
                 " groups " + std::to_string(c.groups));
    // How many steps before the current one its output reads. Seven taps with dilation 3 reach
    // back 3 * 6 = 18 steps; one tap reaches back none, and the history then has an empty time
    // axis.
    const std::int64_t reach = c.dilation * (c.taps - 1);
    const Array history = kerneltest::randomArray({2, reach, c.inChannels}, 9);
    const Array x = kerneltest::randomArray({2, c.steps, c.inChannels}, 10);
    const Array w = kerneltest::randomArray({c.outChannels, c.taps, c.inChannels / c.groups}, 11);
    const Array bias = kerneltest::randomArray({c.outChannels}, 12);
    const Array actual = nd::causalConv1d(history, x, w, c.dilation, c.groups, bias);
    // Joined, the input has reach + steps steps. At stride 1 the kernel's span uses up reach of
    // them, which leaves exactly one output for each step of x.
    const Array expected =
        nd::conv1d(nd::concatenate({history, x}, 1), w, 1, c.dilation, c.groups, bias);
    ASSERT_EQ(actual.shape(), (Shape{2, c.steps, c.outChannels}));
    const std::vector<float> a = actual.toVector<float>(), e = expected.toVector<float>();
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_NEAR(a[i], e[i], 1e-5) << "element " << i;
    }
  }
  try {
    // Four taps need 3 earlier steps, and this history has only 2.
    nd::causalConv1d(nd::zeros({1, 2, 3}), nd::zeros({1, 4, 3}), nd::zeros({2, 4, 3}));
    ADD_FAILURE() << "no error for a history of the wrong length";
  } catch (const nd::ArrayError &e) {
    EXPECT_STREQ(e.what(), "causalConv1d: history [1, 2, 3] is not the 3 steps before [1, 4, 3]");
  }
}

// Here stride is the distance between the places where neighbouring input steps start to write. It
// may exceed taps, which leaves outputs that no input reaches.
struct TransposeCase {
  std::int64_t batch, steps, inChannels, outChannels, taps, stride;
};

TEST(ConvTranspose1d, MatchesTheReference) {
  const TransposeCase cases[] = {
      {1, 5, 4, 3, 4, 2},   {2, 7, 40, 33, 16, 8}, {1, 1, 3, 2, 5, 3},
      {1, 12, 10, 6, 2, 2}, {1, 300, 9, 4, 10, 5}, {1, 6, 3, 2, 2, 4}, // stride beyond kernel
  };
  for (const TransposeCase &c : cases) {
    SCOPED_TRACE("steps " + std::to_string(c.steps) + " k " + std::to_string(c.taps) + " s " +
                 std::to_string(c.stride));
    const Array x = kerneltest::randomArray({c.batch, c.steps, c.inChannels}, 4);
    const Array w = kerneltest::randomArray({c.outChannels, c.taps, c.inChannels}, 5);
    const Array out = nd::convTranspose1d(x, w, c.stride);
    // The last input step starts writing at (steps - 1) * stride and covers taps outputs: 5 steps,
    // stride 2 and 4 taps give 4 * 2 + 4 = 12.
    const std::int64_t outSteps = (c.steps - 1) * c.stride + c.taps;
    ASSERT_EQ(out.shape(), (Shape{c.batch, outSteps, c.outChannels}));
    const std::vector<float> xv = x.toVector<float>(), wv = w.toVector<float>();
    // Both vectors must start at zero because the loops add into them out of order. With stride 4
    // and 2 taps, two of each four steps between inputs are never written and are expected to be
    // zero.
    std::vector<double> expected(static_cast<std::size_t>(out.size()));
    std::vector<double> scale(expected.size());
    for (std::int64_t b = 0; b < c.batch; ++b) {
      for (std::int64_t t = 0; t < c.steps; ++t) {
        for (std::int64_t k = 0; k < c.taps; ++k) {
          for (std::int64_t o = 0; o < c.outChannels; ++o) {
            for (std::int64_t i = 0; i < c.inChannels; ++i) {
              const double term = double(xv[(b * c.steps + t) * c.inChannels + i]) *
                                  wv[(o * c.taps + k) * c.inChannels + i];
              // Input step t spreads over outputs t * stride to t * stride + taps - 1. With stride
              // 2 and 4 taps, output step 2 collects tap 2 of input 0 and tap 0 of input 1.
              const auto at =
                  static_cast<std::size_t>((b * outSteps + t * c.stride + k) * c.outChannels + o);
              expected[at] += term;
              scale[at] += std::fabs(term);
            }
          }
        }
      }
    }
    kerneltest::expectNear(out, expected, scale, 1e-5);
  }
}

// The carried steps count as the input's first ones: the result is the transposed convolution of
// the joined steps without the outputs of the carried ones and the tail beyond T · stride.
TEST(CausalConvTranspose1d, EqualsTheMiddleOfTheJoinedTransposedConvolution) {
  // A phase is an output's position within its stride. With 7 taps and stride 3, phase 0 uses taps
  // 0, 3 and 6, while phases 1 and 2 use two taps each.
  const struct {
    std::int64_t steps, inChannels, outChannels, taps, stride;
  } cases[] = {
      {40, 24, 40, 16, 8}, // two taps a phase, many steps
      {3, 24, 40, 16, 8},  // few steps
      {30, 10, 36, 7, 3},  // phases of three and two taps
      {1, 10, 6, 7, 3},    // shorter than the carried steps
      {20, 12, 33, 5, 5},  // one tap a phase, nothing carried
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("steps " + std::to_string(c.steps) + " k " + std::to_string(c.taps) + " s " +
                 std::to_string(c.stride));
    // The input step j places before the first one still writes into the result when j * stride <=
    // taps - 1. For 16 taps and stride 8 that is 15 / 8 = 1 step; for 5 taps and stride 5 it is
    // none.
    const std::int64_t carried = (c.taps - 1) / c.stride;
    const Array history = kerneltest::randomArray({2, carried, c.inChannels}, 13);
    const Array x = kerneltest::randomArray({2, c.steps, c.inChannels}, 14);
    const Array w = kerneltest::randomArray({c.outChannels, c.taps, c.inChannels}, 15);
    const Array bias = kerneltest::randomArray({c.outChannels}, 16);
    const Array actual = nd::causalConvTranspose1d(history, x, w, c.stride, bias);
    // With 3 steps, 16 taps and stride 8, the joined 4 steps give 3 * 8 + 16 = 40 outputs. The
    // slice keeps 8 to 32: the first 8 precede x, and the last taps - stride = 8 would still need
    // later input.
    const Array expected =
        nd::slice(nd::convTranspose1d(nd::concatenate({history, x}, 1), w, c.stride, bias), 1,
                  carried * c.stride, (carried + c.steps) * c.stride);
    ASSERT_EQ(actual.shape(), (Shape{2, c.steps * c.stride, c.outChannels}));
    const std::vector<float> a = actual.toVector<float>(), e = expected.toVector<float>();
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_NEAR(a[i], e[i], 1e-5) << "element " << i;
    }
  }
}

TEST(CausalConvTranspose1d, RefusesABadStrideOrKernelAndAWrongHistory) {
  // The first row's stride of 0 would be a divisor in the count of carried steps. In the second
  // row that count is 2 / 4 = 0, which the history matches, so only the kernel is wrong. The third
  // needs 7 / 4 = 1 step and gets 2.
  const struct {
    Shape history, weight;
    std::int64_t stride;
    const char *message;
  } cases[] = {
      {{1, 0, 3}, {2, 3, 3}, 0, "causalConvTranspose1d: stride must be at least 1"},
      {{1, 0, 3}, {2, 3, 3}, 4, "causalConvTranspose1d: kernel 3 is shorter than its stride 4"},
      {{1, 2, 3},
       {2, 8, 3},
       4,
       "causalConvTranspose1d: history [1, 2, 3] is not the 1 steps before [1, 4, 3]"},
  };
  for (const auto &c : cases) {
    try {
      nd::causalConvTranspose1d(nd::zeros(c.history), nd::zeros({1, 4, 3}), nd::zeros(c.weight),
                                c.stride);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const nd::ArrayError &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Zero input steps must give zero outputs, although (steps - 1) * stride + taps would come to 2
// here. The two refusals, for a channel mismatch and a zero stride, check only the exception's
// type.
TEST(ConvTranspose1d, EmptyInputGivesEmptyOutputAndBadShapesThrow) {
  EXPECT_EQ(nd::convTranspose1d(nd::zeros({1, 0, 3}), nd::zeros({2, 4, 3}), 2).shape(),
            (Shape{1, 0, 2}));
  EXPECT_THROW(nd::convTranspose1d(nd::zeros({1, 2, 3}), nd::zeros({2, 4, 2}), 2), nd::ArrayError);
  EXPECT_THROW(nd::convTranspose1d(nd::zeros({1, 2, 3}), nd::zeros({2, 4, 3}), 0), nd::ArrayError);
}

} // namespace
