/*
 * Turns a latent sequence into a one-channel waveform with a first convolution, four upsampling
 * blocks, and a last activation and convolution. Constructors register submodules and weights by
 * name through child and parameter, and each forward pass chains them in a fixed order. The
 * caller's CausalContext is passed by reference down to the convolutions, the steps that look
 * along the time axis. Each block halves the channels while lengthening the time axis by its own
 * rate.
 */
#include "Qwen3TTS/Models/MainDecoder.h"

#include "Array/Activations.h"
#include "Array/Ops.h"

namespace qwen3tts {

SnakeBeta::SnakeBeta(std::int64_t channels)
    : channels(channels)
    , alpha_(nn::placeholder({channels}))
    , beta_(nn::placeholder({channels})) {
  parameter("alpha", alpha_);
  parameter("beta", beta_);
}

nd::Array SnakeBeta::forward(const nd::Array &x) const {
  // The -1 makes the last axis the channel axis, so alpha_ and beta_ apply per channel of the
  // channels-last input.
  return nd::snakeBeta(x, alpha_, beta_, -1, eps);
}

// Passing dim as the group count makes dwconv depthwise. gamma_ starts at 1e-6, so until other
// values replace it the block returns nearly x itself.
ConvNeXtBlock::ConvNeXtBlock(std::int64_t dim)
    : dim(dim)
    , dwconv(child("dwconv", std::make_shared<CausalConv1d>(dim, dim, 7, 1, dim)))
    , norm(child("norm", std::make_shared<nn::LayerNorm>(dim, 1e-6f)))
    , pwconv1(child("pwconv1", std::make_shared<nn::Linear>(dim, 4 * dim)))
    , pwconv2(child("pwconv2", std::make_shared<nn::Linear>(4 * dim, dim)))
    , gamma_(nd::full({dim}, nd::Array(1e-6f))) {
  parameter("gamma", gamma_);
}

nd::Array ConvNeXtBlock::forward(const nd::Array &x, CausalContext &context) const {
  // Only dwconv mixes time steps; the norm and both linear layers treat each step alone and need
  // no context.
  nd::Array h = norm->forward(dwconv->forward(x, context));
  h = pwconv2->forward(nd::gelu(pwconv1->forward(h)));
  return nd::add(x, nd::multiply(gamma_, h));
}

DecoderResidualUnit::DecoderResidualUnit(std::int64_t dim, std::int64_t dilation)
    : snake1(child("act1", std::make_shared<SnakeBeta>(dim)))
    , conv1(child("conv1", std::make_shared<CausalConv1d>(dim, dim, 7, dilation)))
    , snake2(child("act2", std::make_shared<SnakeBeta>(dim)))
    , conv2(child("conv2", std::make_shared<CausalConv1d>(dim, dim, 1))) {}

nd::Array DecoderResidualUnit::forward(const nd::Array &x, CausalContext &context) const {
  // With kernel 7, dilation 9 reaches (7 - 1) · 9 = 54 steps back, while dilation 1 reaches 6.
  const nd::Array h = conv1->forward(snake1->forward(x), context);
  return nd::add(x, conv2->forward(snake2->forward(h), context));
}

// The shifts halve the width per block: a decoderDim of 1536 gives 1536 to 768 in block 0 and 192
// to 96 in block 3. The kernel is twice the stride, so neighbouring input steps overlap in the
// output.
DecoderBlock::DecoderBlock(const Qwen3TTSTokenizerDecoderConfig &config, std::size_t layerIdx)
    : inDim(config.decoderDim >> layerIdx)
    , outDim(config.decoderDim >> (layerIdx + 1))
    , upsampleRate(config.upsampleRates.at(layerIdx))
    , snake(child("snake", std::make_shared<SnakeBeta>(inDim)))
    , upsample(child("upsample", std::make_shared<CausalTransposeConv1d>(
                                     inDim, outDim, 2 * upsampleRate, upsampleRate)))
    , res1(child("res1", std::make_shared<DecoderResidualUnit>(outDim, 1)))
    , res2(child("res2", std::make_shared<DecoderResidualUnit>(outDim, 3)))
    , res3(child("res3", std::make_shared<DecoderResidualUnit>(outDim, 9))) {}

nd::Array DecoderBlock::forward(const nd::Array &x, CausalContext &context) const {
  nd::Array h = upsample->forward(snake->forward(x), context);
  h = res1->forward(h, context);
  h = res2->forward(h, context);
  return res3->forward(h, context);
}

// Four halvings leave decoderDim / 16 channels, the width that outSnake and outConv must share
// with the end of block3.
MainDecoder::MainDecoder(const Qwen3TTSTokenizerDecoderConfig &config)
    : initConv(
          child("initConv", std::make_shared<CausalConv1d>(config.latentDim, config.decoderDim, 7)))
    , block0(child("block0", std::make_shared<DecoderBlock>(config, 0)))
    , block1(child("block1", std::make_shared<DecoderBlock>(config, 1)))
    , block2(child("block2", std::make_shared<DecoderBlock>(config, 2)))
    , block3(child("block3", std::make_shared<DecoderBlock>(config, 3)))
    , outSnake(child("outSnake", std::make_shared<SnakeBeta>(config.decoderDim / 16)))
    , outConv(child("outConv", std::make_shared<CausalConv1d>(config.decoderDim / 16, 1, 7))) {}

nd::Array MainDecoder::forward(const nd::Array &x, CausalContext &context) const {
  nd::Array h = initConv->forward(x, context);
  for (const DecoderBlock *block : {block0.get(), block1.get(), block2.get(), block3.get()}) {
    h = block->forward(h, context);
  }
  return outConv->forward(outSnake->forward(h), context);
}

} // namespace qwen3tts
