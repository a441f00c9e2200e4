#pragma once

// The decode side of the codec's residual vector quantizer: integer codes [B, codebooks, T] to
// the latent [B, dimension, T] that the codec decoder starts from. Codebook 0 (semantic) is
// decoded by `rvq_first`, the acoustic codebooks after it by `rvq_rest`, and the two latents are
// added.

#include "Array/Array.h"
#include "NN/Embedding.h"
#include "NN/Module.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace qwen3tts {

// `embed`: a table of codebookSize vectors of width dimension (derived from the checkpoint's
// running sums when it is loaded).
class Codebook : public nn::Module {
public:
  Codebook(std::int64_t codebookSize, std::int64_t dimension);

  // Integer codes [B, T] to their vectors [B, T, dimension]. Throws on a code outside the table.
  nd::Array forward(const nd::Array &codes) const;

  const std::shared_ptr<nn::Embedding> embed;
};

class VectorQuantizer : public nn::Module {
public:
  VectorQuantizer(std::int64_t dimension, std::int64_t codebookSize);

  // Codes [B, T] to [B, dimension, T].
  nd::Array decode(const nd::Array &codes) const;

  const std::int64_t dimension;
  const std::int64_t codebookSize;
  const std::shared_ptr<Codebook> codebook;
};

// `layers`: numQuantizers codebooks whose vectors add up. Without codebooks it cannot decode.
class ResidualVectorQuantizerVQ : public nn::Module {
public:
  ResidualVectorQuantizerVQ(std::int64_t numQuantizers, std::int64_t dimension,
                            std::int64_t codebookSize);

  // Codes [B, n, T], n >= numQuantizers, to [B, dimension, T]: the sum, in codebook order, of
  // layer i's vectors for codes[:, i, :]. Codebooks past numQuantizers are not read.
  nd::Array decode(const nd::Array &codes) const;

  const std::int64_t numQuantizers;
  const std::int64_t dimension;
  const std::int64_t codebookSize;
  const std::shared_ptr<nn::ModuleList<VectorQuantizer>> layers;
};

// A per-frame matrix product held as a width-1 channels-last kernel, `weight` [out, 1, in], no
// bias.
class Conv1dProjection : public nn::Module {
public:
  Conv1dProjection(std::int64_t inChannels, std::int64_t outChannels);

  // [B, inChannels, T] to [B, outChannels, T].
  nd::Array forward(const nd::Array &x) const;

  const nd::Array &weight() const { return weight_; }

private:
  nd::Array weight_;
};

class ResidualVectorQuantizer : public nn::Module {
public:
  // innerDimension defaults to dimension / 2.
  ResidualVectorQuantizer(std::int64_t numQuantizers, std::int64_t dimension,
                          std::int64_t codebookSize,
                          std::optional<std::int64_t> innerDimension = std::nullopt);

  // Codes [B, n, T] to [B, dimension, T]: output_proj of the summed codebook vectors.
  // `input_proj` is loaded with the rest but takes no part in decoding.
  nd::Array decode(const nd::Array &codes) const;

  const std::int64_t numQuantizers;
  const std::int64_t dimension;
  const std::int64_t codebookSize;
  const std::int64_t innerDimension;
  const std::shared_ptr<ResidualVectorQuantizerVQ> vq;
  const std::shared_ptr<Conv1dProjection> inputProj;
  const std::shared_ptr<Conv1dProjection> outputProj;
};

class SplitResidualVectorQuantizer : public nn::Module {
public:
  // semanticCodebookSize defaults to codebookSize.
  SplitResidualVectorQuantizer(std::int64_t dimension, std::int64_t numQuantizers,
                               std::int64_t numSemanticQuantizers, std::int64_t codebookSize,
                               std::optional<std::int64_t> semanticCodebookSize = std::nullopt);

  // Codes [B, Q, T] to [B, dimension, T]. Q may be numSemanticQuantizers (the semantic codebooks
  // alone; the acoustic half is skipped, not decoded from zeros) or at least numQuantizers (later
  // codebooks are ignored); any other Q is refused with std::invalid_argument, and so is a code
  // below 0 or not below its codebook's size, before anything is decoded.
  nd::Array decode(const nd::Array &codes) const;

  const std::int64_t numSemanticQuantizers;
  const std::int64_t numAcousticQuantizers;
  const std::int64_t dimension;
  const std::shared_ptr<ResidualVectorQuantizer> rvqFirst;
  const std::shared_ptr<ResidualVectorQuantizer> rvqRest;
};

} // namespace qwen3tts
