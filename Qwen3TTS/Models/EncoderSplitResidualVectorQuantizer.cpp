/*
 * Turns latent frames into integer codes by nearest-vector search. The split quantizer hands the
 * same latent to two residual quantizers; each projects it to the codebook width, then lets its
 * layers encode, decode and subtract in turn, and the codes are joined along the quantizer axis.
 * The codebooks search derived tables rather than the loaded sums, so initializeCodebooks() has to
 * run after loading and before the first encode().
 */
#include "Qwen3TTS/Models/EncoderSplitResidualVectorQuantizer.h"

#include "Array/Conv.h"
#include "Array/Linalg.h"
#include "Array/Ops.h"
#include "NN/LayerError.h"

#include <vector>

namespace qwen3tts {

EncoderEuclideanCodebook::EncoderEuclideanCodebook(std::int64_t dim, std::int64_t codebookSize)
    : dim(dim)
    , codebookSize(codebookSize)
    , embeddingSum_(nn::placeholder({codebookSize, dim}))
    , clusterUsage_(nn::placeholder({codebookSize}))
    // What updateInPlace() derives from the zero sums, without taking memory before the load.
    , embedding_(nn::placeholder({codebookSize, dim}))
    , c2_(nn::placeholder({codebookSize})) {
  // Only the sums are registered as parameters. embedding_ and c2_ are derived from them and go
  // stale if the sums change without another updateInPlace().
  parameter("embeddingSum", embeddingSum_);
  parameter("clusterUsage", clusterUsage_);
}

void EncoderEuclideanCodebook::updateInPlace() {
  // The floor keeps a code with zero usage from dividing by zero.
  const nd::Array usage =
      nd::maximum(nd::astype(clusterUsage_, nd::DType::float32), nd::Array(epsilon));
  // expandDims makes usage [codebookSize, 1], so each row is divided by its own count. A row sum
  // of [6, 2] with usage 4 gives the code vector [1.5, 0.5].
  embedding_ = nd::divide(nd::astype(embeddingSum_, nd::DType::float32), nd::expandDims(usage, 1));
  // Half of ‖e‖² per code, the part of the distance that does not depend on the input: [1.5, 0.5]
  // gives (2.25 + 0.25) / 2 = 1.25.
  c2_ = nd::divide(nd::sum(nd::square(embedding_), -1), nd::Array(2.0f));
  nd::eval({embedding_, c2_});
}

nd::Array EncoderEuclideanCodebook::encode(const nd::Array &x) const {
  nd::Shape leading = x.shape();
  leading.pop_back();
  const nd::Array f = nd::reshape(nd::astype(x, nd::DType::float32), {-1, dim});
  // c2 − f·eᵀ ranks the codes as the squared distance ‖f − e‖² does: ‖f‖² is the same for all.
  const nd::Array distances = nd::subtract(c2_, nd::linear(f, embedding_));
  // For codes [1.5, 0.5] and [0, 0], the frame [1, 1] scores 1.25 − 2 = −0.75 and 0, so index 0
  // wins. The true squared distances, 0.5 and 2, differ by twice as much but rank the same. Scores
  // can be negative; only their order counts.
  return nd::reshape(nd::argmin(distances, -1), leading);
}

// Flattens the indices to gather rows of the table, then restores their shape with dim added: [2,
// 5] gathers 10 rows and returns [2, 5, dim].
nd::Array EncoderEuclideanCodebook::decode(const nd::Array &indices) const {
  nd::Shape shape = indices.shape();
  shape.push_back(dim);
  return nd::reshape(nd::take(embedding_, nd::reshape(indices, {-1}), 0), shape);
}

EncoderVectorQuantization::EncoderVectorQuantization(std::int64_t dim, std::int64_t codebookSize)
    : codebook(child("codebook", std::make_shared<EncoderEuclideanCodebook>(dim, codebookSize))) {}

nd::Array EncoderVectorQuantization::encode(const nd::Array &x) const {
  return codebook->encode(x);
}

nd::Array EncoderVectorQuantization::decode(const nd::Array &codes) const {
  return codebook->decode(codes);
}

EncoderResidualVectorQuantization::EncoderResidualVectorQuantization(std::int64_t nq,
                                                                     std::int64_t dim,
                                                                     std::int64_t codebookSize)
    : layers(child("layers", std::make_shared<nn::ModuleList<EncoderVectorQuantization>>())) {
  for (std::int64_t i = 0; i < nq; ++i) {
    layers->append(std::make_shared<EncoderVectorQuantization>(dim, codebookSize));
  }
}

nd::Array EncoderResidualVectorQuantization::encode(const nd::Array &x) const {
  std::vector<nd::Array> codes;
  nd::Array residual = x;
  for (const auto &layer : *layers) {
    const nd::Array c = layer->encode(residual);
    // The residual is taken against the chosen code vector, so the index is decoded straight away.
    // If a component of 1.3 is coded as 1.0, the next layer quantizes 0.3.
    const nd::Array q = layer->decode(c);
    residual = nd::astype(
        nd::subtract(nd::astype(residual, nd::DType::float32), nd::astype(q, nd::DType::float32)),
        x.dtype());
    codes.push_back(c);
  }
  // Stacking adds a leading quantizer axis in layer order, which
  // EncoderResidualVectorQuantizer::encode() then moves behind the batch.
  return nd::stack(codes, 0);
}

EncoderConv1dProj::EncoderConv1dProj(std::int64_t inChannels, std::int64_t outChannels)
    : weight_(nn::placeholder({outChannels, 1, inChannels})) {
  parameter("weight", weight_);
}

nd::Array EncoderConv1dProj::forward(const nd::Array &x) const {
  return nd::conv1d(x, weight_);
}

// Each projection is decided separately. One that is not needed stays null and registers no child,
// so its key does not exist in the module tree.
EncoderResidualVectorQuantizer::EncoderResidualVectorQuantizer(std::int64_t dim,
                                                               std::int64_t inputDim,
                                                               std::int64_t outputDim,
                                                               std::int64_t nq, std::int64_t bins,
                                                               bool forceProjection)
    : inputProj(inputDim != dim || forceProjection
                    ? child("input_proj", std::make_shared<EncoderConv1dProj>(inputDim, dim))
                    : nullptr)
    , outputProj(outputDim != dim || forceProjection
                     ? child("output_proj", std::make_shared<EncoderConv1dProj>(dim, outputDim))
                     : nullptr)
    , vq(child("vq", std::make_shared<EncoderResidualVectorQuantization>(nq, dim, bins))) {}

nd::Array EncoderResidualVectorQuantizer::encode(const nd::Array &x) const {
  const nd::Array codes = vq->encode(inputProj ? inputProj->forward(x) : x);
  return nd::transpose(codes, {1, 0, 2});
}

// Of 16 quantizers, rvqFirst gets 1 and rvqRest 15. Projections are forced, so their keys exist
// even when the widths agree.
EncoderSplitResidualVectorQuantizer::EncoderSplitResidualVectorQuantizer(std::int64_t dim,
                                                                         std::int64_t inputDim,
                                                                         std::int64_t outputDim,
                                                                         std::int64_t nq,
                                                                         std::int64_t bins)
    : nq(nq)
    , rvqFirst(child("rvq_first", std::make_shared<EncoderResidualVectorQuantizer>(
                                      dim, inputDim, outputDim, 1, bins, true)))
    , rvqRest(child("rvq_rest", std::make_shared<EncoderResidualVectorQuantizer>(
                                    dim, inputDim, outputDim, nq - 1, bins, true))) {
  // Runs after both children are built; with nq = 0 the rest is asked for −1 layers, and its loop
  // simply adds none.
  if (nq < 1) {
    throw nn::LayerError("EncoderSplitResidualVectorQuantizer: needs at least one quantizer");
  }
}

nd::Array EncoderSplitResidualVectorQuantizer::encode(const nd::Array &x) const {
  const nd::Array first = rvqFirst->encode(x);
  // With a single quantizer rvqRest has no layers and so no codes to stack; it must not be asked
  // to encode.
  if (nq < 2) {
    return first;
  }
  // The acoustic quantizers start from the latent itself, not from what the semantic one left.
  return nd::concatenate({first, rvqRest->encode(x)}, 1);
}

void EncoderSplitResidualVectorQuantizer::initializeCodebooks() {
  // With nq = 1 the rest contributes no layers. The sums are left unchanged, so a repeated call
  // derives the same tables again.
  for (const auto *rvq : {rvqFirst.get(), rvqRest.get()}) {
    for (const auto &layer : *rvq->vq->layers) {
      layer->codebook->updateInPlace();
    }
  }
}

} // namespace qwen3tts
