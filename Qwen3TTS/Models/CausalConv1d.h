#pragma once

// The causal convolutions of the codec decoder. They work on channels-last arrays [B, T, C], the
// layout of the layer kit's convolutions, so the decoder's convolution stack needs no transposes
// between its modules.
//
// The stack after the decoder's transformer is causal with a finite reach into the past, so it can
// run over time in chunks: each convolution keeps, in a CausalContext, the last input steps that
// its next outputs still read. Over a fresh context a chunk sees zeros before its first step,
// which is exactly the causal padding, so running the whole sequence as one chunk is the one-pass
// result, and running it in consecutive chunks gives the same values.

#include "Array/Array.h"
#include "NN/Conv1d.h"
#include "NN/ConvTranspose1d.h"
#include "NN/Module.h"

#include <cstdint>
#include <map>
#include <memory>

namespace qwen3tts {

// The input steps each convolution of a stack carries from one chunk into the next.
class CausalContext {
public:
  // The last `steps` input steps `owner` saw before x [B, T, C] (zeros before its first chunk);
  // the last `steps` steps of them followed by x are kept for its next chunk.
  nd::Array history(const void *owner, const nd::Array &x, std::int64_t steps);

private:
  std::map<const void *, nd::Array> carried_;
};

// `conv`: a convolution with stride 1 and bias over (kernelSize − 1) · dilation zeros before the
// sequence, so output step t reads input steps up to t only. `conv.weight` [out, kernel,
// in / groups], `conv.bias` [out].
class CausalConv1d : public nn::Module {
public:
  CausalConv1d(std::int64_t inChannels, std::int64_t outChannels, std::int64_t kernelSize,
               std::int64_t dilation = 1, std::int64_t groups = 1);

  // [B, T, inChannels] to [B, T, outChannels].
  nd::Array forward(const nd::Array &x, CausalContext &context) const;

  const std::int64_t inChannels;
  const std::int64_t outChannels;
  const std::int64_t kernelSize;
  const std::int64_t dilation;
  const std::int64_t groups;
  const std::shared_ptr<nn::Conv1d> conv;
};

// `conv`: a transposed convolution with bias whose last kernelSize − stride output steps are
// dropped, so T input steps give T · stride outputs and output step o reads input steps up to
// o / stride only. `conv.weight` [out, kernel, in], `conv.bias` [out]. The kernel must not be
// shorter than the stride (the decoder's are stride or twice the stride).
class CausalTransposeConv1d : public nn::Module {
public:
  CausalTransposeConv1d(std::int64_t inChannels, std::int64_t outChannels, std::int64_t kernelSize,
                        std::int64_t stride);

  // [B, T, inChannels] to [B, T · stride, outChannels].
  nd::Array forward(const nd::Array &x, CausalContext &context) const;

  const std::int64_t inChannels;
  const std::int64_t outChannels;
  const std::int64_t kernelSize;
  const std::int64_t stride;
  const std::shared_ptr<nn::ConvTranspose1d> conv;

private:
  // Earlier input steps whose taps still reach the outputs of a new step.
  std::int64_t contextSteps() const;
};

} // namespace qwen3tts
