/*
 * Computes one-dimensional convolutions and transposed convolutions, plain and causal, mostly by
 * turning them into matrix products. The two forward entry points check their operands, size the
 * output and hand raw float32 pointers to a shared kernel, which either loops along the channels
 * or calls gemm per batch item and group. The two transposed entry points call gemm directly and
 * spread its result over the output with a row step of `stride`. Checks come first because the
 * later arithmetic divides by groups and stride and indexes raw memory from the shapes. The causal
 * forms keep nothing between calls: the caller passes the earlier steps in as history.
 */
#include "Array/Conv.h"

#include "Array/Detail/Gemm.h"
#include "Array/Detail/Scratch.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <algorithm>
#include <string>

namespace nd {
namespace {

// Below this many input channels per group, gathering the K taps into one row (im2col) gives
// sgemm a deep enough product; above it, one product per tap reads the input in place.
constexpr std::int64_t minTapDepth = 32;

// Returns a·b + c, throwing instead of wrapping, so that a huge stride or dilation can't yield a
// small or negative size that later sizes a buffer.
std::int64_t checkedMultiplyAdd(std::int64_t a, std::int64_t b, std::int64_t c,
                                const char *operation) {
  std::int64_t result = 0;
  // The short circuit matters: the sum is tried only once `result` holds a valid product.
  if (__builtin_mul_overflow(a, b, &result) || __builtin_add_overflow(result, c, &result)) {
    throw ArrayError(std::string(operation) + ": size overflows");
  }
  return result;
}

// Must run before any code reads shape(2) of either operand, since the ranks are established here.
// Requiring at least one tap also keeps the callers' K − 1 from going negative.
void checkOperands(const char *operation, const Array &x, const Array &weight) {
  if (!isFloating(x.dtype()) || !isFloating(weight.dtype())) {
    throw ArrayError(std::string(operation) + ": expected floating arrays, got " +
                     std::string(dtypeName(x.dtype())) + " and " +
                     std::string(dtypeName(weight.dtype())));
  }
  if (x.ndim() != 3) {
    throw ArrayError(std::string(operation) + ": input must be [batch, time, channels], got " +
                     formatShape(x.shape()));
  }
  if (weight.ndim() != 3 || weight.shape(1) < 1) {
    throw ArrayError(std::string(operation) + ": weight must be [out, kernel, in], got " +
                     formatShape(weight.shape()));
  }
}

// The bias as contiguous float32, once it is known to match the output channels.
Array checkedBias(const char *operation, const Array &bias, std::int64_t channels) {
  if (!isFloating(bias.dtype()) || bias.ndim() != 1 || bias.shape(0) != channels) {
    throw ArrayError(std::string(operation) + ": bias " + formatShape(bias.shape()) +
                     " does not match " + std::to_string(channels) + " output channels");
  }
  // Callers read the values through a plain float pointer with a step of one, which needs both the
  // conversion and the contiguous layout.
  return astype(bias, DType::float32).contiguous();
}

// Float32 of this shape whose rows along the last axis are copies of the bias.
Array biasRows(const char *operation, const Shape &shape, const Array &bias) {
  const std::int64_t channels = shape.back();
  const Array b = checkedBias(operation, bias, channels);
  Array out = Array::allocate(shape, DType::float32);
  const float *values = b.data<float>();
  float *o = out.mutableData<float>();
  // Zero output channels would make the division below fault, so that case is given no rows at
  // all.
  const std::int64_t rows = channels == 0 ? 0 : out.size() / channels;
  // The grain is about 16384 copied floats: with 512 channels that is 32 rows, and very wide rows
  // still get a grain of one.
  parallelFor(rows, std::max<std::int64_t>(1, (1 << 14) / std::max<std::int64_t>(1, channels)),
              [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t r = begin; r < end; ++r) {
                  std::copy_n(values, channels, o + r * channels);
                }
              });
  return out;
}

// out[b, t, c] = bias[c] + Σ_k x[b, t·stride + k·dilation, c] · w[c, k] (no bias: zero): one
// channel per group, so the loop runs along the channels, which lie next to each other.
void depthwise(const float *x, const Array &weight, std::int64_t batch, std::int64_t steps,
               std::int64_t outSteps, std::int64_t channels, std::int64_t stride,
               std::int64_t dilation, const float *bias, float *out, std::int64_t outStride) {
  // The weight here is [C, K, 1], so its element for channel c and tap k sits at c · taps + k.
  const std::int64_t taps = weight.shape(1);
  // [C, K] → [K, C] so each tap's weights lie along the channels too.
  const Array w = astype(weight, DType::float32).contiguous();
  detail::ScratchBuffer tapWeights(taps * channels);
  for (std::int64_t c = 0; c < channels; ++c) {
    for (std::int64_t k = 0; k < taps; ++k) {
      tapWeights.data()[k * channels + c] = w.data<float>()[c * taps + k];
    }
  }
  const float *wt = tapWeights.data();
  // About 32768 multiply-adds per grain: 64 channels and 4 taps cost 256 per row, giving 128 rows.
  // The divisor isn't zero, because this path is taken only with more than one group and as many
  // channels as groups.
  const std::int64_t grain = std::max<std::int64_t>(1, (1 << 15) / (channels * taps));
  // Batch and time are flattened into one index, so one long item splits as well as many short
  // ones. A row writes only its own output, so ranges need no locking. outSteps must be positive
  // for the division below; the callers don't come here with an empty output.
  parallelFor(batch * outSteps, grain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t row = begin; row < end; ++row) {
      const std::int64_t b = row / outSteps;
      const std::int64_t t = row % outSteps;
      float *o = out + b * outStride + t * channels;
      // The taps are added with +=, so the row needs its starting value before the tap loop.
      if (bias != nullptr) {
        std::copy_n(bias, channels, o);
      } else {
        std::fill_n(o, channels, 0.0f);
      }
      for (std::int64_t k = 0; k < taps; ++k) {
        // b · steps skips whole input items, whereas the output moves by outStride, which may span
        // more rows than this call writes.
        const float *in = x + (b * steps + t * stride + k * dilation) * channels;
        const float *wk = wt + k * channels;
        for (std::int64_t c = 0; c < channels; ++c) {
          o[c] += in[c] * wk[c];
        }
      }
    }
  });
}

// The taps of every output step side by side: patches[t, k·Cg + c] = x[t·stride + k·dilation, c].
void gatherPatches(const float *x, std::int64_t channels, std::int64_t groupChannels,
                   std::int64_t outSteps, std::int64_t taps, std::int64_t stride,
                   std::int64_t dilation, float *patches) {
  for (std::int64_t t = 0; t < outSteps; ++t) {
    for (std::int64_t k = 0; k < taps; ++k) {
      // The source steps over all channels while only this group's are copied, so `x` must already
      // point at the group's first channel.
      std::copy_n(x + (t * stride + k * dilation) * channels, groupChannels,
                  patches + (t * taps + k) * groupChannels);
    }
  }
}

// `groups` must already be known to be at least 1, since it is used as a divisor. Both channel
// counts must split evenly: 8 inputs and 12 outputs in 4 groups need a weight of [12, K, 2].
void checkGroups(const char *operation, std::int64_t channels, const Array &weight,
                 std::int64_t groups) {
  const std::int64_t outChannels = weight.shape(0);
  if (channels % groups != 0 || outChannels % groups != 0 || weight.shape(2) != channels / groups) {
    throw ArrayError(std::string(operation) + ": weight " + formatShape(weight.shape()) +
                     " does not match " + std::to_string(channels) + " input channels in " +
                     std::to_string(groups) + " groups");
  }
}

// The convolution of a float32 input [batch, steps, channels] into output steps [0, outSteps) of
// each batch item, item b's first at out + b·outStride; a bias [Cout] may be null.
void convolve(const float *in, std::int64_t batch, std::int64_t steps, std::int64_t channels,
              const Array &weight, std::int64_t stride, std::int64_t dilation, std::int64_t groups,
              std::int64_t outSteps, const float *bias, float *out, std::int64_t outStride) {
  const std::int64_t outChannels = weight.shape(0);
  const std::int64_t taps = weight.shape(1);
  const std::int64_t groupChannels = channels / groups;
  const std::int64_t groupOut = outChannels / groups;
  // One input and one output channel per group would mean a product of depth one per group, so the
  // channel loop takes over. A single group with one channel stays on the general path.
  if (groupChannels == 1 && groupOut == 1 && groups > 1) {
    depthwise(in, weight, batch, steps, outSteps, channels, stride, dilation, bias, out, outStride);
    return;
  }
  const Array w = weight.contiguous();
  // The weight keeps its own element type here and gemm is told which it is, so offsets into it
  // are counted in bytes and scaled by the item size.
  const auto *wBytes = w.rawData();
  const auto wItem = static_cast<std::int64_t>(w.itemSize());
  // With a single tap there is nothing to gather, as the input rows already are the patches.
  const bool gather = groupChannels < minTapDepth && taps > 1;
  const std::int64_t patchDepth = taps * groupChannels;
  // Holds the patches of one batch item and one group; each pass of the loops below overwrites it
  // in full.
  detail::ScratchBuffer patches(gather ? outSteps * patchDepth : 0);
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t g = 0; g < groups; ++g) {
      const float *xg = in + b * steps * channels + g * groupChannels;
      float *og = out + b * outStride + g * groupOut;
      // Weight rows of this group: [groupOut, K, Cg], rows K·Cg apart.
      const std::byte *wg = wBytes + g * groupOut * patchDepth * wItem;
      std::vector<detail::GemmTerm> terms;
      if (gather) {
        gatherPatches(xg, channels, groupChannels, outSteps, taps, stride, dilation,
                      patches.data());
        // One term of depth K · Cg: 3 taps of 16 channels make a single product of depth 48. Patch
        // order, tap then channel, matches the order within a weight row, so the two line up
        // without rearranging the weight.
        terms.push_back({patches.data(), patchDepth, patchDepth, {wg, w.dtype(), 1, patchDepth}});
      } else {
        for (std::int64_t k = 0; k < taps; ++k) {
          // Rows of the left operand are `stride` input steps apart, and tap k starts k · dilation
          // steps later. On the weight side the same tap of the next output channel is a whole K ·
          // Cg row away.
          terms.push_back({xg + k * dilation * channels,
                           stride * channels,
                           groupChannels,
                           {wg + k * groupChannels * wItem, w.dtype(), 1, patchDepth}});
        }
      }
      // The group fills only groupOut columns, but its rows are outChannels apart, so the groups
      // interleave in the output without touching each other's columns.
      detail::gemm(outSteps, groupOut, terms, og, outChannels, false,
                   bias != nullptr ? bias + g * groupOut : nullptr);
    }
  }
}

// The bias checked and as float32, if there is one.
std::optional<Array> biasValues(const char *operation, const std::optional<Array> &bias,
                                std::int64_t channels) {
  if (!bias) {
    return std::nullopt;
  }
  return checkedBias(operation, *bias, channels);
}

// The pointer borrows from the array, so `values` has to outlive its use. Null stands for no bias,
// which the convolution kernel accepts.
const float *biasData(const std::optional<Array> &values) {
  return values ? values->data<float>() : nullptr;
}

// Extents of a grouped convolution of x [B, T, C] by weight [O, K, C / groups], checked.
struct GroupedSizes {
  std::int64_t batch, steps, channels, outChannels;
};

// Expects checkOperands to have passed and `groups` to be at least 1.
GroupedSizes groupedSizes(const char *operation, const Array &x, const Array &weight,
                          std::int64_t groups) {
  checkGroups(operation, x.shape(2), weight, groups);
  return {x.shape(0), x.shape(1), x.shape(2), weight.shape(0)};
}

// Extents of a transposed convolution of x [B, T, C] by weight [O, K, C], checked.
struct TransposedSizes {
  std::int64_t batch, steps, channels, outChannels, taps;
};

// Unlike groupedSizes, this runs the operand checks itself, so the transposed entry points can
// call it first.
TransposedSizes transposedSizes(const char *operation, const Array &x, const Array &weight,
                                std::int64_t stride) {
  checkOperands(operation, x, weight);
  if (stride < 1) {
    throw ArrayError(std::string(operation) + ": stride must be at least 1");
  }
  if (weight.shape(2) != x.shape(2)) {
    throw ArrayError(std::string(operation) + ": weight " + formatShape(weight.shape()) +
                     " does not match " + std::to_string(x.shape(2)) + " input channels");
  }
  return {x.shape(0), x.shape(1), x.shape(2), weight.shape(0), weight.shape(1)};
}

} // namespace

Array conv1d(const Array &x, const Array &weight, std::int64_t stride, std::int64_t dilation,
             std::int64_t groups, const std::optional<Array> &bias) {
  checkOperands("conv1d", x, weight);
  if (stride < 1 || dilation < 1 || groups < 1) {
    throw ArrayError("conv1d: stride, dilation and groups must be at least 1");
  }
  const auto [batch, steps, channels, outChannels] = groupedSizes("conv1d", x, weight, groups);
  // Input steps covered by one output step: 3 taps at dilation 2 span 5.
  const std::int64_t span = checkedMultiplyAdd(dilation, weight.shape(1) - 1, 1, "conv1d");
  // With 10 steps, span 5 and stride 2 this gives 5 / 2 + 1 = 3 outputs, starting at steps 0, 2
  // and 4; the last reads up to step 8. The comparison keeps a too short input from producing a
  // negative count.
  const std::int64_t outSteps = steps >= span ? (steps - span) / stride + 1 : 0;
  // Checked ahead of the early return, so a mismatched bias is reported even when the output is
  // empty. The array stays alive through the call that reads its pointer.
  const std::optional<Array> biasArray = biasValues("conv1d", bias, outChannels);
  Array out = Array::allocate({batch, outSteps, outChannels}, DType::float32);
  if (out.size() == 0) {
    return out;
  }
  const Array input = astype(x, DType::float32).contiguous();
  convolve(input.data<float>(), batch, steps, channels, weight, stride, dilation, groups, outSteps,
           biasData(biasArray), out.mutableData<float>(), outSteps * outChannels);
  return out;
}

// Splits the output at `reach`. Early steps are computed from a short joined copy and the rest
// straight from `x`, so a long input isn't copied just to prepend its history.
Array causalConv1d(const Array &history, const Array &x, const Array &weight, std::int64_t dilation,
                   std::int64_t groups, const std::optional<Array> &bias) {
  checkOperands("causalConv1d", x, weight);
  if (dilation < 1 || groups < 1) {
    throw ArrayError("causalConv1d: dilation and groups must be at least 1");
  }
  const auto [batch, steps, channels, outChannels] =
      groupedSizes("causalConv1d", x, weight, groups);
  // Steps before the current one that an output needs: 3 taps at dilation 2 reach back 4, and a
  // single tap needs a history of length 0.
  const std::int64_t reach = checkedMultiplyAdd(dilation, weight.shape(1) - 1, 0, "causalConv1d");
  if (history.shape() != Shape{batch, reach, channels}) {
    throw ArrayError("causalConv1d: history " + formatShape(history.shape()) + " is not the " +
                     std::to_string(reach) + " steps before " + formatShape(x.shape()));
  }
  const std::optional<Array> biasArray = biasValues("causalConv1d", bias, outChannels);
  Array out = Array::allocate({batch, steps, outChannels}, DType::float32);
  if (out.size() == 0) {
    return out;
  }
  float *o = out.mutableData<float>();
  const std::int64_t outStride = steps * outChannels;
  // The first `reach` outputs read the history: they alone get a joined copy of their inputs.
  const std::int64_t head = std::min(steps, reach);
  if (head > 0) {
    // With reach 4 and 10 steps, 4 history steps and the first 4 of `x` are joined, giving exactly
    // 4 outputs. Output t reads joined steps t to t + 4, and the last of these is step t of `x`.
    const Array joined =
        astype(concatenate({history, slice(x, 1, 0, head)}, 1), DType::float32).contiguous();
    convolve(joined.data<float>(), batch, reach + head, channels, weight, 1, dilation, groups, head,
             biasData(biasArray), o, outStride);
  }
  // From output `reach` on, the whole window lies inside `x`. In the same example the 6 remaining
  // outputs start with input steps 0, 2 and 4, which belong to output step 4, hence the offset
  // into `o`.
  if (steps > reach) {
    const Array input = astype(x, DType::float32).contiguous();
    convolve(input.data<float>(), batch, steps, channels, weight, 1, dilation, groups,
             steps - reach, biasData(biasArray), o + reach * outChannels, outStride);
  }
  return out;
}

// Fills the output with the bias or zeros, then adds one product per tap. The fill has to come
// first: rows of different taps overlap when the kernel is longer than the stride, and rows
// between taps keep just the fill when it is shorter.
Array convTranspose1d(const Array &x, const Array &weight, std::int64_t stride,
                      const std::optional<Array> &bias) {
  const auto [batch, steps, channels, outChannels, taps] =
      transposedSizes("convTranspose1d", x, weight, stride);
  // No steps must mean no output; the formula alone would give taps − stride rows.
  const std::int64_t outSteps =
      steps == 0 ? 0 : checkedMultiplyAdd(steps - 1, stride, taps, "convTranspose1d");
  const Shape shape{batch, outSteps, outChannels};
  Array out = bias ? biasRows("convTranspose1d", shape, *bias) : zeros(shape);
  // Without input channels the sums are empty, so the filled output is already the result.
  if (out.size() == 0 || channels == 0) {
    return out;
  }
  const Array input = astype(x, DType::float32).contiguous();
  const Array w = weight.contiguous();
  const auto wItem = static_cast<std::int64_t>(w.itemSize());
  float *o = out.mutableData<float>();
  for (std::int64_t b = 0; b < batch; ++b) {
    // Tap k of every input step lands on output rows k, k + stride, ...: one product per tap,
    // added into those rows.
    for (std::int64_t k = 0; k < taps; ++k) {
      // Takes tap k out of a [Cout, K, Cin] weight: it starts k · Cin elements in and recurs every
      // K · Cin elements, once per output channel.
      const detail::GemmTerm term{
          input.data<float>() + b * steps * channels,
          channels,
          channels,
          {w.rawData() + k * channels * wItem, w.dtype(), 1, taps * channels}};
      // For 3 steps, stride 2 and 3 taps there are 7 rows: tap 0 adds to rows 0, 2, 4, tap 1 to 1,
      // 3, 5 and tap 2 to 2, 4, 6. Rows 2 and 4 are hit twice, which is why this call accumulates.
      detail::gemm(steps, outChannels, {term}, o + (b * outSteps + k) * outChannels,
                   stride * outChannels, true);
    }
  }
  return out;
}

// Gathers, for each output row, all the input steps that feed it, rather than scattering input
// steps over the output. Only T · stride rows are returned; the K − stride rows after them are
// left out because later input steps would still add to them.
Array causalConvTranspose1d(const Array &history, const Array &x, const Array &weight,
                            std::int64_t stride, const std::optional<Array> &bias) {
  const auto [batch, steps, channels, outChannels, taps] =
      transposedSizes("causalConvTranspose1d", x, weight, stride);
  // A shorter kernel would leave phases r ≥ taps with no tap, and so with no term to multiply.
  if (taps < stride) {
    throw ArrayError("causalConvTranspose1d: kernel " + std::to_string(taps) +
                     " is shorter than its stride " + std::to_string(stride));
  }
  // Earlier input steps whose taps still reach the first output: 5 taps at stride 2 need 2, and a
  // kernel as long as its stride needs none.
  const std::int64_t carried = (taps - 1) / stride;
  if (history.shape() != Shape{batch, carried, channels}) {
    throw ArrayError("causalConvTranspose1d: history " + formatShape(history.shape()) +
                     " is not the " + std::to_string(carried) + " steps before " +
                     formatShape(x.shape()));
  }
  const std::optional<Array> biasArray = biasValues("causalConvTranspose1d", bias, outChannels);
  const std::int64_t outSteps = checkedMultiplyAdd(steps, stride, 0, "causalConvTranspose1d");
  const Shape shape{batch, outSteps, outChannels};
  // Every sum is empty here, so the result is the bias rows or zeros and no product is run.
  if (channels == 0) {
    return bias ? biasRows("causalConvTranspose1d", shape, *bias) : zeros(shape);
  }
  Array out = Array::allocate(shape, DType::float32);
  if (out.size() == 0) {
    return out;
  }
  const Array joined =
      astype(carried > 0 ? concatenate({history, x}, 1) : x, DType::float32).contiguous();
  const Array w = weight.contiguous();
  const auto wItem = static_cast<std::int64_t>(w.itemSize());
  float *o = out.mutableData<float>();
  for (std::int64_t b = 0; b < batch; ++b) {
    // Output steps t·stride + r take taps r, r + stride, ... of input steps t, t − 1, ...: one
    // product per phase r over all of x's steps, whose terms are the taps in order, as the
    // transposed convolution adds them.
    const float *xb = joined.data<float>() + (b * (steps + carried) + carried) * channels;
    for (std::int64_t r = 0; r < stride; ++r) {
      std::vector<detail::GemmTerm> terms;
      // With 5 taps and stride 2, phase 0 pairs taps 0, 2, 4 with input steps t, t − 1, t − 2, and
      // phase 1 pairs taps 1, 3 with t, t − 1. `back` never exceeds `carried`, so the reads stay
      // within this item's joined steps.
      for (std::int64_t k = r, back = 0; k < taps; k += stride, ++back) {
        terms.push_back({xb - back * channels,
                         channels,
                         channels,
                         {w.rawData() + k * channels * wItem, w.dtype(), 1, taps * channels}});
      }
      // Phases write disjoint rows and each row gets its whole sum from this one call, so it
      // overwrites and takes the bias as its start instead of adding to a filled output.
      detail::gemm(steps, outChannels, terms, o + (b * outSteps + r) * outChannels,
                   stride * outChannels, false, biasData(biasArray));
    }
  }
  return out;
}

} // namespace nd
