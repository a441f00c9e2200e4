/*
 * Looks up integer codes in codebooks and turns them into one latent vector per frame.
 * SplitResidualVectorQuantizer::decode checks the codes, then hands the semantic and the acoustic
 * codebooks to two separate quantizers. Inside each, the codebook vectors are summed at the inner
 * width and projected to the full width, and the two results are added. The names given to child
 * have to match the keys that sanitizeSpeechTokenizerWeights writes, such as those ending in
 * ".codebook.embed.weight".
 */
#include "Qwen3TTS/Models/SplitResidualVectorQuantizer.h"

#include "Array/Linalg.h"
#include "Array/Ops.h"
#include "NN/LayerError.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace qwen3tts {
namespace {

// Codebooks [first, first + count) of codes [B, Q, T] hold only entries of a codebook of `size`.
void checkCodeRange(const nd::Array &codes, std::int64_t first, std::int64_t count,
                    std::int64_t size) {
  // The values come out flattened in the order batch row, codebook, frame, which the index
  // arithmetic below relies on. With no frames the list is empty, so the divisions by frames are
  // not reached.
  const nd::Array part = nd::slice(codes, 1, first, first + count);
  const std::vector<std::int64_t> values =
      nd::astype(part, nd::DType::int64).toVector<std::int64_t>();
  const std::int64_t frames = codes.shape(2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || values[i] >= size) {
      const auto index = static_cast<std::int64_t>(i);
      // With first = 1, count = 15 and 10 frames, index 163 lies in stream 163 / 10 = 16. Then 16
      // % 15 = 1 gives codebook 1 + 1 = 2, 163 % 10 gives frame 3, and 16 / 15 gives batch row 1.
      const std::int64_t codebook = first + index / frames % count;
      throw std::invalid_argument(
          "codec decode: code " + std::to_string(values[i]) + " of codebook " +
          std::to_string(codebook) + " at frame " + std::to_string(index % frames) +
          " of batch row " + std::to_string(index / frames / count) +
          " is outside the codebook's " + std::to_string(size) + " entries");
    }
  }
}

} // namespace

Codebook::Codebook(std::int64_t codebookSize, std::int64_t dimension)
    : embed(child("embed", std::make_shared<nn::Embedding>(codebookSize, dimension))) {}

nd::Array Codebook::forward(const nd::Array &codes) const {
  return embed->forward(codes);
}

// Codebook takes the size before the dimension, the reverse of this constructor. Both are
// std::int64_t, so swapped arguments would still compile and give a table of the wrong shape.
VectorQuantizer::VectorQuantizer(std::int64_t dimension, std::int64_t codebookSize)
    : dimension(dimension)
    , codebookSize(codebookSize)
    , codebook(child("codebook", std::make_shared<Codebook>(codebookSize, dimension))) {}

nd::Array VectorQuantizer::decode(const nd::Array &codes) const {
  // The lookup puts the vector width last; the swap moves the frames there, as
  // Conv1dProjection::forward expects of its input.
  return nd::transpose(codebook->forward(codes), {0, 2, 1});
}

ResidualVectorQuantizerVQ::ResidualVectorQuantizerVQ(std::int64_t numQuantizers,
                                                     std::int64_t dimension,
                                                     std::int64_t codebookSize)
    : numQuantizers(numQuantizers)
    , dimension(dimension)
    , codebookSize(codebookSize)
    , layers(child("layers", std::make_shared<nn::ModuleList<VectorQuantizer>>())) {
  // With numQuantizers at 0 the list stays empty and construction still succeeds; only decode
  // refuses. A split quantizer without acoustic codebooks relies on this for its rvqRest.
  for (std::int64_t i = 0; i < numQuantizers; ++i) {
    layers->append(std::make_shared<VectorQuantizer>(dimension, codebookSize));
  }
}

nd::Array ResidualVectorQuantizerVQ::decode(const nd::Array &codes) const {
  if (numQuantizers < 1) {
    throw std::invalid_argument("codec decode: a residual quantizer without codebooks cannot "
                                "decode");
  }
  if (codes.ndim() != 3 || codes.shape(1) < numQuantizers) {
    throw std::invalid_argument(
        "codec decode: " + std::to_string(numQuantizers) + " codebooks need codes [batch, >= " +
        std::to_string(numQuantizers) + ", frames], got " + nd::formatShape(codes.shape()));
  }
  // The sum starts from the first codebook's vectors, which is why at least one is required. Each
  // slice is [B, 1, T], and squeeze drops the middle axis to give the [B, T] that a layer takes.
  nd::Array sum = (*layers)[0].decode(nd::squeeze(nd::slice(codes, 1, 0, 1), 1));
  for (std::int64_t i = 1; i < numQuantizers; ++i) {
    const nd::Array stream = nd::squeeze(nd::slice(codes, 1, i, i + 1), 1);
    sum = nd::add(sum, (*layers)[static_cast<std::size_t>(i)].decode(stream));
  }
  return sum;
}

Conv1dProjection::Conv1dProjection(std::int64_t inChannels, std::int64_t outChannels)
    : weight_(nn::placeholder({nn::checkPositive("Conv1dProjection", "outChannels", outChannels), 1,
                               nn::checkPositive("Conv1dProjection", "inChannels", inChannels)})) {
  parameter("weight", weight_);
}

nd::Array Conv1dProjection::forward(const nd::Array &x) const {
  // The kernel has width 1, so dropping its middle axis leaves a plain [out, in] matrix. The input
  // is turned to [B, T, in] for the product over its last axis, and the result is turned back.
  const nd::Array matrix = nd::reshape(weight_, {weight_.shape(0), weight_.shape(2)});
  return nd::transpose(nd::linear(nd::transpose(x, {0, 2, 1}), matrix), {0, 2, 1});
}

// The children are built from this->innerDimension, the resolved member, because the plain name is
// the optional parameter. Members are initialised in the order of their declaration, so
// innerDimension has to stay declared before them. With dimension 512 and no value given, it is
// 256.
ResidualVectorQuantizer::ResidualVectorQuantizer(std::int64_t numQuantizers, std::int64_t dimension,
                                                 std::int64_t codebookSize,
                                                 std::optional<std::int64_t> innerDimension)
    : numQuantizers(numQuantizers)
    , dimension(dimension)
    , codebookSize(codebookSize)
    , innerDimension(innerDimension.value_or(dimension / 2))
    , vq(child("vq", std::make_shared<ResidualVectorQuantizerVQ>(
                         numQuantizers, this->innerDimension, codebookSize)))
    , inputProj(
          child("input_proj", std::make_shared<Conv1dProjection>(dimension, this->innerDimension)))
    , outputProj(child("output_proj",
                       std::make_shared<Conv1dProjection>(this->innerDimension, dimension))) {}

nd::Array ResidualVectorQuantizer::decode(const nd::Array &codes) const {
  return outputProj->forward(vq->decode(codes));
}

// numQuantizers counts both halves: 16 in all with 1 semantic leaves 15 acoustic.
SplitResidualVectorQuantizer::SplitResidualVectorQuantizer(
    std::int64_t dimension, std::int64_t numQuantizers, std::int64_t numSemanticQuantizers,
    std::int64_t codebookSize, std::optional<std::int64_t> semanticCodebookSize)
    : numSemanticQuantizers(numSemanticQuantizers)
    , numAcousticQuantizers(numQuantizers - numSemanticQuantizers)
    , dimension(dimension)
    , rvqFirst(child("rvq_first", std::make_shared<ResidualVectorQuantizer>(
                                      numSemanticQuantizers, dimension,
                                      semanticCodebookSize.value_or(codebookSize))))
    , rvqRest(child("rvq_rest", std::make_shared<ResidualVectorQuantizer>(
                                    numAcousticQuantizers, dimension, codebookSize))) {}

nd::Array SplitResidualVectorQuantizer::decode(const nd::Array &codes) const {
  const std::int64_t numQuantizers = numSemanticQuantizers + numAcousticQuantizers;
  // With 1 semantic quantizer out of 16, the codes may have 1 codebook, or 16 and more; 2 to 15
  // are refused, as the acoustic sum would lack some of its terms.
  if (codes.ndim() != 3 || nd::isFloating(codes.dtype()) || codes.dtype() == nd::DType::bool_ ||
      (codes.shape(1) != numSemanticQuantizers && codes.shape(1) < numQuantizers)) {
    throw std::invalid_argument(
        "codec decode: codes must be integers [batch, " + std::to_string(numSemanticQuantizers) +
        " or at least " + std::to_string(numQuantizers) + " codebooks, frames], got " +
        std::string(nd::dtypeName(codes.dtype())) + " " + nd::formatShape(codes.shape()));
  }
  // Without acoustic quantizers every codebook after the semantic ones is past num_quantizers.
  const bool acoustic = numAcousticQuantizers > 0 && codes.shape(1) > numSemanticQuantizers;
  // The halves may differ in codebook size, so each is checked against its own. Passing
  // numSemanticQuantizers as the start of the second check keeps the codebook number in an error
  // counted over the whole input.
  checkCodeRange(codes, 0, numSemanticQuantizers, rvqFirst->codebookSize);
  if (acoustic) {
    checkCodeRange(codes, numSemanticQuantizers, numAcousticQuantizers, rvqRest->codebookSize);
  }
  const nd::Array first = rvqFirst->decode(nd::slice(codes, 1, 0, numSemanticQuantizers));
  if (!acoustic) {
    return first;
  }
  // The slice may hold more codebooks than rvqRest has; the surplus is neither checked above nor
  // read.
  return nd::add(first,
                 rvqRest->decode(nd::slice(codes, 1, numSemanticQuantizers, codes.shape(1))));
}

} // namespace qwen3tts
