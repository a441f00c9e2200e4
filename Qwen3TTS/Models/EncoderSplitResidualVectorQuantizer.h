#pragma once

// The encode side of the codec's residual vector quantizer: the latent [B, T, C] of the codec
// encoder to integer codes [B, nq, T]. The semantic quantizer (`rvq_first`) and the acoustic ones
// (`rvq_rest`) both quantize the same latent; inside each, every quantizer takes what the ones
// before it left.

#include "Array/Array.h"
#include "NN/Module.h"

#include <cstdint>
#include <memory>

namespace qwen3tts {

// codebookSize code vectors of width dim, held as the checkpoint's running sums
// (`embeddingSum` [codebookSize, dim], `clusterUsage` [codebookSize]). The code vectors and their
// halved squared norms are derived by updateInPlace(); until then they are zeros, so every code
// comes out 0.
class EncoderEuclideanCodebook : public nn::Module {
public:
  EncoderEuclideanCodebook(std::int64_t dim, std::int64_t codebookSize);

  // The code vectors [codebookSize, dim].
  const nd::Array &embedding() const { return embedding_; }

  // Derives the code vectors (embeddingSum / max(clusterUsage, epsilon), row by row) and their
  // halved squared norms from the loaded sums.
  void updateInPlace();

  // x [..., dim] to the uint32 index of the nearest code vector [...], the lowest index among
  // equally near ones.
  nd::Array encode(const nd::Array &x) const;

  // Indices [...] to their code vectors [..., dim]. Throws on an index outside the codebook.
  nd::Array decode(const nd::Array &indices) const;

  const std::int64_t dim;
  const std::int64_t codebookSize;
  static constexpr float epsilon = 1e-5f;

private:
  nd::Array embeddingSum_;
  nd::Array clusterUsage_;
  nd::Array embedding_;
  nd::Array c2_;
};

class EncoderVectorQuantization : public nn::Module {
public:
  EncoderVectorQuantization(std::int64_t dim, std::int64_t codebookSize);

  // [B, T, dim] to codes [B, T].
  nd::Array encode(const nd::Array &x) const;
  // Codes [B, T] to [B, T, dim].
  nd::Array decode(const nd::Array &codes) const;

  const std::shared_ptr<EncoderEuclideanCodebook> codebook;
};

// `layers`: nq quantizers, each quantizing the residual that the ones before it leave.
class EncoderResidualVectorQuantization : public nn::Module {
public:
  EncoderResidualVectorQuantization(std::int64_t nq, std::int64_t dim, std::int64_t codebookSize);

  // [B, T, dim] to codes [nq, B, T]. Each residual is formed in float32 and returned to x's
  // element type.
  nd::Array encode(const nd::Array &x) const;

  const std::shared_ptr<nn::ModuleList<EncoderVectorQuantization>> layers;
};

// A per-frame matrix product held as a width-1 channels-last kernel, `weight` [out, 1, in], no
// bias.
class EncoderConv1dProj : public nn::Module {
public:
  EncoderConv1dProj(std::int64_t inChannels, std::int64_t outChannels);

  // [B, T, inChannels] to [B, T, outChannels].
  nd::Array forward(const nd::Array &x) const;

private:
  nd::Array weight_;
};

class EncoderResidualVectorQuantizer : public nn::Module {
public:
  // Projections from inputDim to dim (`input_proj`) and from dim to outputDim (`output_proj`)
  // when the widths differ or forceProjection is set.
  EncoderResidualVectorQuantizer(std::int64_t dim, std::int64_t inputDim, std::int64_t outputDim,
                                 std::int64_t nq, std::int64_t bins, bool forceProjection);

  // [B, T, inputDim] to codes [B, nq, T].
  nd::Array encode(const nd::Array &x) const;

  const std::shared_ptr<EncoderConv1dProj> inputProj;  // null without a projection
  const std::shared_ptr<EncoderConv1dProj> outputProj; // used by decoding only
  const std::shared_ptr<EncoderResidualVectorQuantization> vq;
};

class EncoderSplitResidualVectorQuantizer : public nn::Module {
public:
  // nq >= 1 quantizers in all: one semantic, nq − 1 acoustic.
  EncoderSplitResidualVectorQuantizer(std::int64_t dim, std::int64_t inputDim,
                                      std::int64_t outputDim, std::int64_t nq, std::int64_t bins);

  // [B, T, inputDim] to uint32 codes [B, nq, T], the semantic code first.
  nd::Array encode(const nd::Array &x) const;

  // updateInPlace() on every codebook, the semantic one first.
  void initializeCodebooks();

  const std::int64_t nq;
  const std::shared_ptr<EncoderResidualVectorQuantizer> rvqFirst;
  const std::shared_ptr<EncoderResidualVectorQuantizer> rvqRest;
};

} // namespace qwen3tts
