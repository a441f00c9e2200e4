/*
 * Runs causal convolutions chunk by chunk. Before each convolution, forward asks the context for
 * the input steps that precede the chunk, and the same call stores the steps that the next chunk
 * will need. Chunks must therefore arrive in order, each passing once through a module, with one
 * context per sequence.
 */
#include "Qwen3TTS/Models/CausalConv1d.h"

#include "Array/Conv.h"
#include "Array/Ops.h"
#include "NN/LayerError.h"

#include <string>

namespace qwen3tts {

// Entries are keyed by the module's address, so modules sharing a context do not mix their steps,
// and a module must stay at its address between chunks.
nd::Array CausalContext::history(const void *owner, const nd::Array &x, std::int64_t steps) {
  const auto found = carried_.find(owner);
  const nd::Array before = found != carried_.end()
                               ? found->second
                               : nd::zeros({x.shape(0), steps, x.shape(2)}, nd::DType::float32);
  // A chunk of 10 steps with 2 to carry keeps its steps 8 and 9. A chunk of 1 step with 4 to carry
  // is joined to the old 4, and steps 1 to 4 of those 5 are kept.
  const std::int64_t length = x.shape(1);
  // Copies, so that the chunk's buffer is not kept alive by its last few steps.
  carried_[owner] =
      length >= steps
          ? nd::copy(nd::slice(x, 1, length - steps, length))
          : nd::copy(nd::slice(nd::concatenate({before, x}, 1), 1, length, length + steps));
  return before;
}

CausalConv1d::CausalConv1d(std::int64_t inChannels, std::int64_t outChannels,
                           std::int64_t kernelSize, std::int64_t dilation, std::int64_t groups)
    : inChannels(inChannels)
    , outChannels(outChannels)
    , kernelSize(kernelSize)
    , dilation(dilation)
    , groups(groups)
    , conv(child("conv",
                 std::make_shared<nn::Conv1d>(
                     inChannels, outChannels, kernelSize,
                     nn::Conv1dOptions{.stride = 1, .dilation = dilation, .groups = groups}))) {}

nd::Array CausalConv1d::forward(const nd::Array &x, CausalContext &context) const {
  // A kernel of 7 with dilation 3 reaches back 6 * 3 = 18 steps.
  return nd::causalConv1d(context.history(this, x, (kernelSize - 1) * dilation), x, conv->weight(),
                          dilation, groups, conv->bias());
}

CausalTransposeConv1d::CausalTransposeConv1d(std::int64_t inChannels, std::int64_t outChannels,
                                             std::int64_t kernelSize, std::int64_t stride)
    : inChannels(inChannels)
    , outChannels(outChannels)
    , kernelSize(kernelSize)
    , stride(stride)
    , conv(child("conv", std::make_shared<nn::ConvTranspose1d>(inChannels, outChannels, kernelSize,
                                                               stride))) {
  // The difference of kernel and stride is the number of dropped outputs, so it cannot be
  // negative.
  if (kernelSize < stride) {
    throw nn::LayerError("CausalTransposeConv1d: kernel " + std::to_string(kernelSize) +
                         " is shorter than its stride " + std::to_string(stride));
  }
}

std::int64_t CausalTransposeConv1d::contextSteps() const {
  // Divides kernelSize − stride by stride, rounding up: kernel 16 and stride 8 give 15 / 8 = 1
  // step, and a kernel equal to its stride gives 0.
  return (kernelSize - stride + stride - 1) / stride;
}

nd::Array CausalTransposeConv1d::forward(const nd::Array &x, CausalContext &context) const {
  // The outputs of the carried steps were given with the previous chunk; the tail beyond
  // T · stride is what the causal form drops.
  return nd::causalConvTranspose1d(context.history(this, x, contextSteps()), x, conv->weight(),
                                   stride, conv->bias());
}

} // namespace qwen3tts
