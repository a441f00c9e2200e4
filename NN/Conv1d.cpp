/*
 * Checks the sizes once at construction and registers the weight and optional bias as parameters,
 * so forward only hands them to nd::conv1d with the stored options.
 */
#include "NN/Conv1d.h"

#include "Array/Conv.h"
#include "Array/Ops.h"

#include <string>

namespace nn {

Conv1d::Conv1d(std::int64_t inChannels, std::int64_t outChannels, std::int64_t kernelSize,
               Conv1dOptions options)
    : options_(options) {
  checkPositive("Conv1d", "inChannels", inChannels);
  checkPositive("Conv1d", "outChannels", outChannels);
  checkPositive("Conv1d", "kernelSize", kernelSize);
  checkPositive("Conv1d", "stride", options.stride);
  checkPositive("Conv1d", "dilation", options.dilation);
  checkPositive("Conv1d", "groups", options.groups);
  // groups has passed its own check by now, so neither remainder divides by zero.
  if (inChannels % options.groups != 0 || outChannels % options.groups != 0) {
    throw LayerError("Conv1d: " + std::to_string(inChannels) + " input and " +
                     std::to_string(outChannels) + " output channels do not split into " +
                     std::to_string(options.groups) + " groups");
  }
  // An output channel reads only its own group's inputs: 8 inputs in 4 groups give a last axis of
  // 2.
  weight_ = placeholder({outChannels, kernelSize, inChannels / options.groups});
  parameter("weight", weight_);
  if (options.bias) {
    bias_ = placeholder({outChannels});
    parameter("bias", *bias_);
  }
}

nd::Array Conv1d::forward(const nd::Array &x) const {
  return nd::conv1d(x, weight_, options_.stride, options_.dilation, options_.groups, bias_);
}

} // namespace nn
