#include "Array/Activations.h"

#include "Array/Detail/FastMath.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace nd {
namespace {

constexpr std::int64_t grain = 1 << 14;

template <class Function> Array map(const Array &x, const Function &f) {
  const Array input = astype(x, DType::float32).contiguous();
  Array out = Array::allocate(x.shape(), DType::float32);
  const float *in = input.data<float>();
  float *o = out.mutableData<float>();
  parallelFor(out.size(), grain, [&](std::int64_t begin, std::int64_t end) {
    // Local pointers, so that the compiler sees the loop's reads and writes cannot alias and
    // vectorises it.
    const float *__restrict source = in + begin;
    float *__restrict target = o + begin;
    for (std::int64_t i = 0; i < end - begin; ++i) {
      target[i] = f(source[i]);
    }
  });
  return out;
}

// sin²(y) for |y| <= sinSquaredLimit, in plain float arithmetic that the compiler vectorises
// (std::sin is one call per element): sin²(y) = sin²(y − kπ) with k the integer nearest y/π,
// the reduction in three parts of π (Cody–Waite; k·P1 and k·P2 are exact for these k), then
// the Taylor polynomial of sin to degree 11 on [−π/2, π/2] (error below 6e-8).
constexpr float sinSquaredLimit = 8192.0f;

inline float sinSquared(float y) {
  constexpr float roundingShift = 12582912.0f; // 1.5 · 2^23: adding it rounds to an integer
  const float k = (y * 0.318309886183790671538f + roundingShift) - roundingShift;
  const float r =
      ((y - k * 3.140625f) - k * 9.67502593994140625e-4f) - k * 1.509957990978376432e-7f;
  const float r2 = r * r;
  const float p =
      -1.6666667e-1f +
      r2 * (8.3333338e-3f + r2 * (-1.9841270e-4f + r2 * (2.7557319e-6f + r2 * -2.5052108e-8f)));
  const float sine = r + r * r2 * p;
  return sine * sine;
}

// x + inverse · sin²(x · frequency) over `count` elements, with parameters per element along a
// channels-last row (step 1) or one pair for a run of one channel (step 0). Arguments beyond the
// polynomial's range (or not finite) are redone with std::sin.
template <std::int64_t step>
void snakeRun(const float *in, float *out, std::int64_t count, const float *frequency,
              const float *inverse) {
  int outOfRange = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const float y = in[i] * frequency[i * step];
    outOfRange |= static_cast<int>(!(std::fabs(y) <= sinSquaredLimit));
    out[i] = in[i] + inverse[i * step] * sinSquared(y);
  }
  if (outOfRange != 0) {
    for (std::int64_t i = 0; i < count; ++i) {
      const float y = in[i] * frequency[i * step];
      if (!(std::fabs(y) <= sinSquaredLimit)) {
        const float s = std::sin(y);
        out[i] = in[i] + inverse[i * step] * (s * s);
      }
    }
  }
}

int normalisedAxis(const char *operation, const Array &x, int axis) {
  const int rank = x.ndim();
  if (axis < -rank || axis >= rank) {
    throw ArrayError(std::string(operation) + ": axis " + std::to_string(axis) +
                     " is out of range for " + formatShape(x.shape()));
  }
  return axis < 0 ? axis + rank : axis;
}

// Extents before, along and after `axis`.
struct AxisSplit {
  std::int64_t outer = 1, extent = 1, inner = 1;
};

AxisSplit splitAt(const Shape &shape, int axis) {
  AxisSplit split;
  for (int i = 0; i < static_cast<int>(shape.size()); ++i) {
    (i < axis ? split.outer : i == axis ? split.extent : split.inner) *= shape[i];
  }
  return split;
}

} // namespace

Array silu(const Array &x) {
  return map(x, [](float v) { return detail::siluFloat(v); });
}

Array siluMultiply(const Array &gate, const Array &up) {
  if (gate.shape() != up.shape()) {
    return multiply(silu(gate), up);
  }
  const Array g = astype(gate, DType::float32).contiguous();
  const Array u = astype(up, DType::float32).contiguous();
  Array out = Array::allocate(gate.shape(), DType::float32);
  const float *gs = g.data<float>();
  const float *us = u.data<float>();
  float *o = out.mutableData<float>();
  parallelFor(out.size(), grain, [&](std::int64_t begin, std::int64_t end) {
    const float *__restrict gr = gs + begin;
    const float *__restrict ur = us + begin;
    float *__restrict target = o + begin;
    for (std::int64_t i = 0; i < end - begin; ++i) {
      target[i] = detail::siluFloat(gr[i]) * ur[i];
    }
  });
  return out;
}

Array relu(const Array &x) {
  return map(x, [](float v) { return v < 0.0f ? 0.0f : v; });
}

Array elu(const Array &x, float alpha) {
  return map(x, [alpha](float v) { return v > 0.0f ? v : alpha * (std::exp(v) - 1.0f); });
}

Array gelu(const Array &x) {
  const float root2 = std::sqrt(2.0f);
  return map(x, [root2](float v) { return v * (1.0f + std::erf(v / root2)) / 2.0f; });
}

Array geluApprox(const Array &x) {
  return map(x, [](float v) {
    return (0.5f * v) * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * (v * v * v))));
  });
}

Array snakeBeta(const Array &x, const Array &alpha, const Array &beta, int axis, float eps) {
  const int channelAxis = normalisedAxis("snakeBeta", x, axis);
  const std::int64_t channels = x.shape(channelAxis);
  for (const Array *p : {&alpha, &beta}) {
    if (p->ndim() != 1 || p->shape(0) != channels) {
      throw ArrayError("snakeBeta: parameters " + formatShape(alpha.shape()) + " and " +
                       formatShape(beta.shape()) + " do not match " + std::to_string(channels) +
                       " channels of " + formatShape(x.shape()));
    }
  }
  const Array a = astype(alpha, DType::float32).contiguous();
  const Array b = astype(beta, DType::float32).contiguous();
  std::vector<float> frequency(static_cast<std::size_t>(channels));
  std::vector<float> inverse(static_cast<std::size_t>(channels));
  for (std::int64_t c = 0; c < channels; ++c) {
    frequency[static_cast<std::size_t>(c)] = std::exp(a.data<float>()[c]);
    inverse[static_cast<std::size_t>(c)] = 1.0f / (std::exp(b.data<float>()[c]) + eps);
  }
  const AxisSplit split = splitAt(x.shape(), channelAxis);
  const Array input = astype(x, DType::float32).contiguous();
  Array out = Array::allocate(x.shape(), DType::float32);
  const float *in = input.data<float>();
  float *o = out.mutableData<float>();
  if (split.inner == 1) {
    // Channels last (the codec's layout): each row holds every channel once.
    parallelFor(split.outer, std::max<std::int64_t>(1, grain / std::max<std::int64_t>(1, channels)),
                [&](std::int64_t begin, std::int64_t end) {
                  for (std::int64_t row = begin; row < end; ++row) {
                    snakeRun<1>(in + row * channels, o + row * channels, channels, frequency.data(),
                                inverse.data());
                  }
                });
  } else {
    // Channels first: runs of `inner` elements share a channel.
    const std::int64_t inner = split.inner;
    parallelFor(split.outer * channels, std::max<std::int64_t>(1, grain / inner),
                [&](std::int64_t begin, std::int64_t end) {
                  for (std::int64_t run = begin; run < end; ++run) {
                    const auto c = static_cast<std::size_t>(run % channels);
                    snakeRun<0>(in + run * inner, o + run * inner, inner, &frequency[c],
                                &inverse[c]);
                  }
                });
  }
  return out;
}

Array softmax(const Array &x, int axis) {
  const AxisSplit split = splitAt(x.shape(), normalisedAxis("softmax", x, axis));
  const Array input = astype(x, DType::float32).contiguous();
  Array out = Array::allocate(x.shape(), DType::float32);
  if (out.size() == 0) {
    return out;
  }
  const float *in = input.data<float>();
  float *o = out.mutableData<float>();
  const std::int64_t slice = split.extent * split.inner;
  // One outer index at a time: the inner extent runs along memory, so every step below is a
  // contiguous pass that the compiler vectorises.
  parallelFor(split.outer, std::max<std::int64_t>(1, grain / slice),
              [&](std::int64_t begin, std::int64_t end) {
                std::vector<float> maxima(static_cast<std::size_t>(split.inner));
                std::vector<float> sums(static_cast<std::size_t>(split.inner));
                for (std::int64_t outer = begin; outer < end; ++outer) {
                  const float *src = in + outer * slice;
                  float *dst = o + outer * slice;
                  std::fill(maxima.begin(), maxima.end(), -std::numeric_limits<float>::infinity());
                  std::fill(sums.begin(), sums.end(), 0.0f);
                  for (std::int64_t i = 0; i < split.extent; ++i) {
                    for (std::int64_t j = 0; j < split.inner; ++j) {
                      maxima[j] = std::max(maxima[j], src[i * split.inner + j]);
                    }
                  }
                  for (std::int64_t i = 0; i < split.extent; ++i) {
                    for (std::int64_t j = 0; j < split.inner; ++j) {
                      dst[i * split.inner + j] = std::exp(src[i * split.inner + j] - maxima[j]);
                      sums[j] += dst[i * split.inner + j];
                    }
                  }
                  for (std::int64_t i = 0; i < split.extent; ++i) {
                    for (std::int64_t j = 0; j < split.inner; ++j) {
                      dst[i * split.inner + j] /= sums[j];
                    }
                  }
                }
              });
  return out;
}

} // namespace nd
