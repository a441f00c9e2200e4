/*
 * Builds a repeatable prompt and runs the talker and the code predictor on it in turn, timing each
 * half. The prompt passes through the talker once; each frame then samples a first code from its
 * logits, has the predictor derive the other codes from its last hidden state, and feeds the sum
 * of their embeddings back as the next input. The key-value cache carries the context between
 * steps, so they must run in this order.
 */
#include "bench/FrameLoop.h"

#include "Array/Ops.h"
#include "Array/ThreadPool.h"
#include "Array/ThreadUse.h"
#include "Qwen3TTS/Models/Qwen3TTSSampling.h"
#include "bench/RunMeasures.h"

#include <chrono>
#include <string>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// The speaker is a constant vector as wide as the talker's hidden size, so repeated runs get the
// same prompt.
Take benchTake(const qwen3tts::Qwen3TTSModel &model, bool design) {
  Take take;
  take.design = design;
  if (!design) {
    take.speaker = nd::full({model.talker->config.hiddenSize}, nd::Array(0.05f));
  }
  return take;
}

qwen3tts::GenerationInputs promptOf(const qwen3tts::Qwen3TTSModel &model, const Take &take) {
  return qwen3tts::prepareGenerationInputs(
      model, storyScript, "english", std::nullopt,
      take.design ? std::optional<std::string>(designInstruct) : std::nullopt, take.speaker);
}

// `frames` must be above 0, since the per-frame means divide by it. The loop never stops at the
// end token, so it runs exactly that many frames.
FrameLoop runFrameLoop(const qwen3tts::Qwen3TTSModel &model, const Take &take, std::int64_t frames,
                       int fixedThreads) {
  const auto &talker = *model.talker;
  const auto &predictor = *talker.codePredictor;
  const qwen3tts::GenerationInputs inputs = promptOf(model, take);
  FrameLoop loop;
  loop.promptPositions = inputs.inputEmbeds.shape(1);
  const std::int64_t eos = talker.config.codecEosTokenId;
  std::vector<std::int64_t> suppressed;
  // Bars the top 1024 ids of the vocabulary except the end token: with 3072 ids, 2048 to 3071.
  for (std::int64_t id = talker.config.vocabSize - 1024; id < talker.config.vocabSize; ++id) {
    if (id != eos) {
      suppressed.push_back(id);
    }
  }
  const std::optional<std::vector<std::int64_t>> suppressTokens = suppressed;
  qwen3tts::TokenSampler sampler;
  const auto greedy = [&sampler](const nd::Array &logits) {
    return sampler.sampleToken(logits, 0.0f, 0, 0.0f, 1.0f, {}, std::nullopt, std::nullopt);
  };

  auto start = Clock::now();
  // Room for the prompt plus one position per frame, which is all the loop appends.
  qwen3tts::KVCacheList cache = talker.makeCache(loop.promptPositions + frames);
  auto output = talker.forward(inputs.inputEmbeds, std::nullopt, std::nullopt, &cache);
  loop.prefill = secondsSince(start);
  std::vector<nd::Array> codes;
  std::vector<std::int64_t> history;
  for (std::int64_t frame = 0; frame < frames; ++frame) {
    // As the generator runs its frames: with the thread count it measures for them, unless the
    // count is fixed.
    std::optional<nd::ThreadUse> measured;
    if (fixedThreads > 0) {
      nd::detail::setJobThreads(fixedThreads);
    } else {
      // Held in the optional so that it lasts until the end of this frame's iteration.
      measured.emplace(nd::WorkBound::memory);
    }
    start = Clock::now();
    const nd::Array first =
        sampler.sampleToken(output.logits, 0.0f, 0, 0.0f, 1.0f, history, suppressTokens, eos);
    history.push_back(first.item<std::int64_t>());
    loop.talker += secondsSince(start);

    start = Clock::now();
    const std::int64_t length = output.hiddenStates.shape(1);
    // Only the last position matters: the first pass returns the whole prompt's states.
    const std::vector<nd::Array> rest =
        predictor.predictFrameCodes(nd::slice(output.hiddenStates, 1, length - 1, length), first,
                                    talker.getInputEmbeddings(), greedy);
    // Frame n adds position n of the remaining text, and the padding embedding once the text has
    // run out.
    nd::Array input = nd::add(talker.getInputEmbeddings().forward(first),
                              frame < inputs.trailingTextHidden.shape(1)
                                  ? nd::slice(inputs.trailingTextHidden, 1, frame, frame + 1)
                                  : inputs.ttsPadEmbed);
    codes.push_back(first);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      input = nd::add(input, predictor.codecEmbedding()[i].forward(rest[i]));
      codes.push_back(rest[i]);
    }
    loop.predictor += secondsSince(start);

    start = Clock::now();
    // Runs after the last frame too, so every frame's time includes one full talker step.
    output = talker.forward(input, std::nullopt, std::nullopt, &cache);
    loop.talker += secondsSince(start);
    loop.threads = nd::detail::jobThreads();
  }
  nd::detail::setJobThreads(0);
  loop.talker /= static_cast<double>(frames);
  loop.predictor /= static_cast<double>(frames);
  // Codes were appended frame by frame, first code leading, so with 16 groups entries 16 to 31
  // become the second frame's row.
  loop.codes = nd::reshape(nd::concatenate(codes, 1), {1, frames, predictor.numCodeGroups});
  return loop;
}

} // namespace bench
