/*
 * Turns a prompt into codec frames and the frames into a waveform, for one sequence or for several
 * that share the prompt. The generating operations check what they need, build the prompt's
 * embeddings and hand them to generateFramesBatch; a single sequence passes through it as a batch
 * of one, so there is only one frame loop. In that loop a FrameBatch records which sequences still
 * run and which row of the step's arrays and caches each one reads, and keepWhere keeps those
 * arrays and the record in agreement. Decoding starts once the loop has ended for all sequences,
 * and in-context results then lose the reference clip's part.
 */
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"

#include "Array/Ops.h"
#include "Array/ThreadUse.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/Qwen3TTSSampling.h"
#include "Tokenizer/Tokenizer.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace qwen3tts {
namespace {

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) {
    // The separator depends on the text built so far, so it stands between names only: {"a", "b"}
    // gives "a, b", and an empty list gives an empty string.
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

std::string lowercased(std::string text) {
  // Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
  // negative values other than EOF, which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Codebook 0 may take a code below vocab − 1024 or the end-of-speech id; ids that would fall
// outside a smaller vocabulary are left out.
std::vector<std::int64_t> suppressedIds(std::int64_t vocab, std::int64_t eos) {
  std::vector<std::int64_t> ids;
  // The start is clamped to 0 so that a vocabulary under 1024 yields no negative ids. With vocab
  // 3072 and eos 2150 the list is 2048 to 2149 and 2151 to 3071, 1023 ids in all.
  for (std::int64_t id = std::max<std::int64_t>(0, vocab - 1024); id < vocab; ++id) {
    if (id != eos) {
      ids.push_back(id);
    }
  }
  return ids;
}

// The model's codec as the loops use it; empty functions where it has no codec or no encoder.
SpeechDecoder decoderOf(const Qwen3TTSModel &model) {
  if (!model.speechTokenizer) {
    return {};
  }
  // The lambda captures the codec pointer rather than the model, and only copies the two result
  // fields that decode reads.
  return [codec = model.speechTokenizer](const nd::Array &codes, const DecodeProgress &progress) {
    Qwen3TTSSpeechTokenizer::DecodedAudio decoded = codec->decode(codes, progress);
    return DecodedSpeech{decoded.audio, decoded.audioLengths};
  };
}

SpeechEncoder encoderOf(const Qwen3TTSModel &model) {
  if (!model.speechTokenizer || !model.speechTokenizer->hasEncoder()) {
    return {};
  }
  return [codec = model.speechTokenizer](const nd::Array &audio) { return codec->encode(audio); };
}

void checkBatchSize(std::size_t count) {
  // The batch operations call this before any model work, so an empty batch never reaches the
  // frame loop and a batch of one is accepted.
  if (count == 0 || count > maximumBatchedSequences) {
    throw AudioGenerationError::invalidInput("A batch holds 1 to " +
                                             std::to_string(maximumBatchedSequences) +
                                             " sequences, not " + std::to_string(count));
  }
}

using BatchFrames = std::vector<std::pair<nd::Array, std::exception_ptr>>;

// Each sequence's waveform as `decode` makes it from its codes, reporting to the sequence's
// onDecoded; an error stays the sequence's.
template <class Decode>
std::vector<BatchedSpeech> decodedBatch(const BatchFrames &frames,
                                        const std::vector<BatchedSequence> &sequences,
                                        const Decode &decode) {
  std::vector<BatchedSpeech> speech;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // frames[i] and sequences[i] belong together, so a failed sequence still takes a slot in the
    // result and later ones keep their positions.
    const auto &[codes, error] = frames[i];
    if (error) {
      speech.push_back({{}, error});
      continue;
    }
    try {
      speech.push_back({decode(codes, sequences[i].onDecoded), nullptr});
    } catch (...) {
      // Catching inside the loop lets the remaining sequences be decoded after one of them fails,
      // be it in the codec or in its progress callback.
      speech.push_back({{}, std::current_exception()});
    }
  }
  return speech;
}

// One sequence of a batch while its frames are generated. Its samplers draw from its own stream
// or from the process-wide generator, in the order a generation of it alone draws.
struct SequenceState {
  // Keeps a reference to the caller's sequence, which must outlive the state. Both samplers
  // receive the address of the one stream, so codebook 0 and the other codebooks draw from it in
  // turn; a null pointer selects the process-wide generator, and the seeded stream is then left
  // unused.
  SequenceState(const BatchedSequence &sequence, std::int64_t budget,
                Qwen3TTSGenerator::Draws draws)
      : sequence(sequence)
      , stream(sequence.seed)
      , firstSampler(draws == Qwen3TTSGenerator::Draws::ownSeeds ? &stream : nullptr)
      , codeSampler(draws == Qwen3TTSGenerator::Draws::ownSeeds ? &stream : nullptr)
      , budget(budget) {}

  // The samplers were given the address of this object's own stream, so a copy could end up
  // drawing from another state's stream. Deleting the copy operations also rules out moves, which
  // is why FrameBatch holds states by pointer.
  SequenceState(const SequenceState &) = delete;
  SequenceState &operator=(const SequenceState &) = delete;

  // Ends the sequence's loop: its completion callback, and its frames or "No tokens generated".
  void finish(std::int64_t groups, std::pair<nd::Array, std::exception_ptr> &result) const {
    // The callback runs even when no frame was made, before the error is stored. It receives true
    // after an end-of-speech code and false when the budget ran out.
    if (sequence.onCompletion) {
      sequence.onCompletion(reachedEnd);
    }
    // The division is exact: a sequence is finished either before a step or right after sampling
    // the end-of-speech code, which is not stored, so codes holds whole frames. With 16 groups, 48
    // codes make 3 frames.
    const auto frames = static_cast<std::int64_t>(codes.size()) / groups;
    if (frames == 0) {
      result.second =
          std::make_exception_ptr(AudioGenerationError::generationFailed("No tokens generated"));
      return;
    }
    result.first = nd::array<std::int32_t>(codes, {1, frames, groups});
  }

  const BatchedSequence &sequence;
  nd::random::Stream stream;
  TokenSampler firstSampler;
  TokenSampler codeSampler;
  std::int64_t budget;
  std::vector<std::int64_t> history;
  // Must stay in this order, since finish reshapes the flat list straight to [1, frames, groups].
  std::vector<std::int32_t> codes; // frame after frame, codebook 0 first
  bool reachedEnd = false;
};

// Row `row` of a batch [B, ...], keeping its rank.
nd::Array rowOf(const nd::Array &batch, std::int64_t row) {
  // Slicing a range of one row, rather than indexing it, is what keeps the batch dimension.
  return nd::slice(batch, 0, row, row + 1);
}

// The rows `rows` of a batch [B, ...], in that order.
nd::Array rowsOf(const nd::Array &batch, const std::vector<std::int64_t> &rows) {
  return nd::take(batch, nd::array(rows, {static_cast<std::int64_t>(rows.size())}), 0);
}

// The sequences of a batch that are still going, in batch order, with the talker's caches. Each
// sequence reads one row of a step's arrays and of the caches: after the prompt, every sequence
// reads the prompt's only row.
class FrameBatch {
public:
  // Every sequence starts out reading row 0, the prompt's only row. The longest budget is gathered
  // here because the caches are sized for it before the first step.
  FrameBatch(const std::vector<BatchedSequence> &sequences, std::int64_t textTokens,
             std::int64_t groups, Qwen3TTSGenerator::Draws draws)
      : groups_(groups)
      , frames_(sequences.size()) {
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      const std::int64_t budget =
          Qwen3TTSGenerator::tokenBudget(sequences[i].maxTokens, textTokens);
      states_.push_back(std::make_unique<SequenceState>(sequences[i], budget, draws));
      longest_ = std::max(longest_, budget);
      going_.push_back(i);
      rows_.push_back(0);
    }
  }

  std::int64_t longestBudget() const { return longest_; }
  bool empty() const { return going_.empty(); }
  // Here r counts the sequences still going, not the caller's list: if sequence 0 of three has
  // ended, state(0) is sequence 1.
  SequenceState &state(std::size_t r) { return *states_[going_[r]]; }

  // Keeps the sequences for which `keep` holds and finishes the others. With `batch` (an array of
  // the current rows), brings it and `cache` to one row per kept sequence, in order; without,
  // the kept sequences go on reading the rows they read.
  template <class Keep> void keepWhere(const Keep &keep, nd::Array *batch, KVCacheList &cache) {
    std::vector<std::size_t> kept;
    std::vector<std::int64_t> keptRows;
    // Finishing uses the old going_ to find each sequence's state and result slot, so the lists
    // are replaced only after this loop.
    for (std::size_t r = 0; r < going_.size(); ++r) {
      if (keep(*states_[going_[r]])) {
        kept.push_back(going_[r]);
        keptRows.push_back(rows_[r]);
      } else {
        states_[going_[r]]->finish(groups_, frames_[going_[r]]);
      }
    }
    going_ = std::move(kept);
    rows_ = std::move(keptRows);
    std::vector<std::int64_t> identity(rows_.size());
    std::iota(identity.begin(), identity.end(), 0);
    // Nothing is moved when the arrays already have one row per kept sequence. Comparing rows_
    // with the identity is not enough: if the last of three sequences ends, rows_ is {0, 1}, yet
    // the arrays still hold three rows and must shrink.
    if (batch == nullptr || rows_.empty() ||
        (rows_ == identity && batch->shape(0) == static_cast<std::int64_t>(rows_.size()))) {
      return;
    }
    // Caches and batch are selected with the same rows, or a sequence would continue from
    // another's past. After the prompt, three sequences have rows {0, 0, 0}, which copies the
    // single row three times; later, losing the middle one gives {0, 2}. An index may therefore
    // repeat.
    for (nn::KVCache &layer : cache) {
      layer.selectRows(rows_);
    }
    *batch = rowsOf(*batch, rows_);
    // The selected arrays now hold the kept sequences in order, so sequence r reads row r from
    // here on.
    rows_ = std::move(identity);
  }

  // Codebook 0 of every sequence from the talker's logits [rows, L, V], each with its own
  // sampling values and history: the sampled codes [1, 1] of the sequences that go on, in order.
  // A sequence that samples the end-of-speech code is marked as having reached its end.
  std::vector<nd::Array>
  sampleFirstCodes(const nd::Array &logits,
                   const std::optional<std::vector<std::int64_t>> &suppressed, std::int64_t eos) {
    std::vector<nd::Array> firsts;
    for (std::size_t r = 0; r < going_.size(); ++r) {
      SequenceState &s = state(r);
      const SamplingArguments &sampling = s.sequence.sampling;
      // Reads through rows_[r] because after the prompt all sequences share row 0 of the logits.
      // The history holds the sequence's earlier codebook 0 codes only, and the repetition penalty
      // works on those.
      const nd::Array first = s.firstSampler.sampleToken(
          rowOf(logits, rows_[r]), sampling.temperature, sampling.topK, sampling.topP,
          sampling.repetitionPenalty, s.history, suppressed, eos);
      const std::int64_t token = first.item<std::int64_t>();
      // The end-of-speech code goes neither into the history nor into the codes, and onToken does
      // not see it. The sequence stays in going_ until the caller's next keepWhere, so the
      // returned list may be shorter than going_ until then.
      if (token == eos) {
        s.reachedEnd = true;
        continue;
      }
      s.history.push_back(token);
      if (s.sequence.onToken) {
        s.sequence.onToken(token);
      }
      s.codes.push_back(static_cast<std::int32_t>(token));
      firsts.push_back(first);
    }
    return firsts;
  }

  // One code of every sequence from logits [rows, V], row r with sequence r's sampling values:
  // [rows, 1]. The code predictor's sampler.
  nd::Array sampleCodes(const nd::Array &logits) {
    // Row r is used directly instead of rows_[r], so keepWhere must already have brought the
    // hidden states to one row per sequence. The penalty of 1 and the empty history leave
    // repetition out of account for these codebooks, and no id is suppressed.
    std::vector<nd::Array> codes;
    for (std::size_t r = 0; r < going_.size(); ++r) {
      SequenceState &s = state(r);
      const SamplingArguments &sampling = s.sequence.sampling;
      codes.push_back(s.codeSampler.sampleToken(rowOf(logits, static_cast<std::int64_t>(r)),
                                                sampling.temperature, sampling.topK, sampling.topP,
                                                1.0f, {}, std::nullopt, std::nullopt));
    }
    return nd::concatenate(codes, 0);
  }

  // Appends codes [rows, 1] of one codebook, row r to sequence r.
  void appendCodes(const nd::Array &codes) {
    // One column per call, so flattening [rows, 1] puts sequence r's code at values[r]. Calls must
    // come in codebook order, after sampleFirstCodes has added codebook 0 of the same frame.
    const std::vector<std::int32_t> values = codes.toVector<std::int32_t>();
    for (std::size_t r = 0; r < going_.size(); ++r) {
      state(r).codes.push_back(values[r]);
    }
  }

  // Moves the results out, so it is to be called once, after the loop, when keepWhere has finished
  // every sequence and filled its slot.
  BatchFrames takeFrames() { return std::move(frames_); }

private:
  std::int64_t groups_;
  // Never shrinks: states_ and frames_ keep the caller's order and are indexed by the values in
  // going_.
  std::vector<std::unique_ptr<SequenceState>> states_;
  BatchFrames frames_;
  std::int64_t longest_ = 0;
  std::vector<std::size_t> going_;
  // Runs parallel to going_: rows_[r] is the row that sequence going_[r] reads.
  std::vector<std::int64_t> rows_;
};

} // namespace

Qwen3TTSGenerator::Qwen3TTSGenerator(const Qwen3TTSModel &model)
    : Qwen3TTSGenerator(model, decoderOf(model), encoderOf(model)) {}

Qwen3TTSGenerator::Qwen3TTSGenerator(const Qwen3TTSModel &model, SpeechDecoder speechDecoder,
                                     SpeechEncoder speechEncoder)
    : model_(model)
    , speechDecoder_(std::move(speechDecoder))
    , speechEncoder_(std::move(speechEncoder)) {}

std::int64_t Qwen3TTSGenerator::tokenBudget(std::int64_t maxTokens, std::int64_t textTokens) {
  // The floor of 75 gives short texts room: 10 tokens allow 75 frames, 20 tokens allow 120, and a
  // maxTokens of 100 cuts the latter to 100. A maxTokens of 0 allows none, which ends in "No
  // tokens generated".
  return std::min(maxTokens, std::max<std::int64_t>(75, 6 * textTokens));
}

std::int64_t Qwen3TTSGenerator::textTokenCount(const std::string &text) const {
  requireTokenizer(model_);
  return static_cast<std::int64_t>(
      model_.tokenizer->encode({talvoro::TextSegment::userText(text)}).size());
}

void Qwen3TTSGenerator::checkSpeechTokenizer() const {
  // Called ahead of the frame loop so that a missing codec is reported before the costly
  // generation; calling the empty function in decode would throw only afterwards.
  if (!speechDecoder_) {
    throw AudioGenerationError::modelNotInitialized("Speech tokenizer not loaded");
  }
}

nd::Array Qwen3TTSGenerator::generateVoiceDesign(const std::string &text,
                                                 const std::string &language,
                                                 const std::optional<std::string> &instruct,
                                                 const SamplingArguments &sampling,
                                                 std::int64_t maxTokens,
                                                 const TokenCallback &onToken) const {
  checkSpeechTokenizer();
  const GenerationInputs inputs =
      prepareGenerationInputs(model_, text, language, std::nullopt, instruct, std::nullopt);
  return decode(generateFrames(text, inputs, sampling, maxTokens, onToken, {}));
}

nd::Array Qwen3TTSGenerator::generateCustomVoice(
    const std::string &text, const std::string &speaker, const std::string &language,
    const std::optional<std::string> &instruct, const SamplingArguments &sampling,
    std::int64_t maxTokens, const std::optional<nd::Array> &speakerEmbedding,
    const TokenCallback &onToken, const CompletionCallback &onCompletion) const {
  checkSpeechTokenizer();
  if (!speakerEmbedding) {
    const auto &speakers = model_.config.talkerConfig->spkId;
    if (!speakers) {
      throw AudioGenerationError::invalidInput(
          "This model does not support CustomVoice. No speakers defined.");
    }
    // Only the lookup uses the lower-case form, so "Vivian" finds the key "vivian"; the prompt
    // receives the name as the caller wrote it.
    if (!speakers->contains(lowercased(speaker))) {
      std::vector<std::string> names;
      for (const auto &entry : *speakers) {
        names.push_back(entry.first);
      }
      throw AudioGenerationError::invalidInput("Speaker '" + speaker +
                                               "' not found. Available speakers: " + joined(names));
    }
  }
  const GenerationInputs inputs =
      prepareGenerationInputs(model_, text, language, speaker, instruct, speakerEmbedding);
  return decode(generateFrames(text, inputs, sampling, maxTokens, onToken, onCompletion));
}

nd::Array Qwen3TTSGenerator::xVectorEmbedding(const nd::Array &referenceAudio) const {
  if (model_.ttsModelType() != "base") {
    throw AudioGenerationError::invalidInput("X-vector voice cloning requires a Base model");
  }
  // A clip of more than one dimension is flattened in memory order, so [1, samples] becomes
  // [samples]. Nothing is resampled here: the rate of 24000 is simply stated to the model.
  const nd::Array audio =
      referenceAudio.ndim() == 1 ? referenceAudio : nd::reshape(referenceAudio.contiguous(), {-1});
  return model_.extractSpeakerEmbedding(audio, 24000);
}

nd::Array Qwen3TTSGenerator::generateVoiceCloneXVector(
    const std::string &text, const nd::Array &referenceAudio, const std::string &language,
    const SamplingArguments &sampling, std::int64_t maxTokens, const TokenCallback &onToken,
    const CompletionCallback &onCompletion) const {
  const nd::Array embedding = xVectorEmbedding(referenceAudio);
  // The embedding takes the place of a speaker, so the empty name is never looked up, and the
  // codec check happens inside this call.
  return generateCustomVoice(text, "", language, std::nullopt, sampling, maxTokens, embedding,
                             onToken, onCompletion);
}

void Qwen3TTSGenerator::checkSpeechEncoder() const {
  checkSpeechTokenizer();
  if (!speechEncoder_) {
    throw AudioGenerationError::modelNotInitialized(
        "Voice cloning (ICL mode) requires the speech tokenizer encoder. Make sure to load a "
        "model with encoder weights.");
  }
}

nd::Array Qwen3TTSGenerator::generateVoiceClone(
    const std::string &text, const nd::Array &referenceAudio, const std::string &referenceText,
    const std::string &language, const SamplingArguments &sampling, std::int64_t maxTokens,
    const TokenCallback &onToken, const CompletionCallback &onCompletion) const {
  checkSpeechEncoder();
  const ICLGenerationInputs inputs = prepareICLGenerationInputs(
      model_, text, referenceAudio, referenceText, language, speechEncoder_);
  return decodeInContext(
      inputs,
      generateFrames(text, {inputs.inputEmbeds, inputs.trailingTextHidden, inputs.ttsPadEmbed},
                     sampling, maxTokens, onToken, onCompletion));
}

std::vector<BatchedSpeech> Qwen3TTSGenerator::generateVoiceCloneXVectorBatch(
    const std::string &text, const nd::Array &referenceAudio, const std::string &language,
    const std::vector<BatchedSequence> &sequences) const {
  checkBatchSize(sequences.size());
  // The embedding comes before the codec check, as in the single-sequence operation, so that both
  // report the same error first when a model fails both.
  const nd::Array embedding = xVectorEmbedding(referenceAudio);
  checkSpeechTokenizer();
  const GenerationInputs inputs =
      prepareGenerationInputs(model_, text, language, "", std::nullopt, embedding);
  return decodedBatch(generateFramesBatch(text, inputs, sequences, Draws::ownSeeds), sequences,
                      [this](const nd::Array &codes, const DecodeProgress &progress) {
                        return decode(codes, progress);
                      });
}

std::vector<BatchedSpeech> Qwen3TTSGenerator::generateVoiceCloneBatch(
    const std::string &text, const nd::Array &referenceAudio, const std::string &referenceText,
    const std::string &language, const std::vector<BatchedSequence> &sequences) const {
  checkBatchSize(sequences.size());
  checkSpeechEncoder();
  const ICLGenerationInputs inputs = prepareICLGenerationInputs(
      model_, text, referenceAudio, referenceText, language, speechEncoder_);
  // All sequences share the one set of prompt inputs, including the reference codes that
  // decodeInContext puts before each sequence's own.
  return decodedBatch(
      generateFramesBatch(text, {inputs.inputEmbeds, inputs.trailingTextHidden, inputs.ttsPadEmbed},
                          sequences, Draws::ownSeeds),
      sequences, [&](const nd::Array &codes, const DecodeProgress &progress) {
        return decodeInContext(inputs, codes, progress);
      });
}

nd::Array Qwen3TTSGenerator::decodeInContext(const ICLGenerationInputs &inputs,
                                             const nd::Array &generated,
                                             const DecodeProgress &progress) const {
  const std::int64_t referenceFrames = inputs.refCodes.shape(2);
  // The reference codes have their frames on the last axis, unlike the generated [1, G, groups];
  // swapping the axes lets the two be joined along the frame axis.
  const nd::Array reference = nd::transpose(inputs.refCodes, {0, 2, 1});
  const nd::Array wave = decode(nd::concatenate({reference, generated}, 1), progress);
  // wave is already cut to its valid length, so the share is taken of real samples and not of
  // padding.
  const std::int64_t share = referenceShare(referenceFrames, generated.shape(1), wave.shape(0));
  const nd::Array speech = nd::slice(wave, 0, share, wave.shape(0));
  nd::eval(speech);
  return speech;
}

std::int64_t Qwen3TTSGenerator::referenceShare(std::int64_t referenceFrames,
                                               std::int64_t generatedFrames, std::int64_t samples) {
  // With 50 reference and 150 generated frames the fraction is 0.25, so 96000 of 384000 samples
  // are dropped. The floor of 1 avoids dividing by zero when there are no frames at all.
  const float fraction =
      static_cast<float>(referenceFrames) /
      static_cast<float>(std::max<std::int64_t>(referenceFrames + generatedFrames, 1));
  const auto share = static_cast<std::int64_t>(fraction * static_cast<float>(samples));
  // A share equal to samples would leave nothing, so it becomes 0 and the whole waveform is kept.
  return share > 0 && share < samples ? share : 0;
}

nd::Array Qwen3TTSGenerator::generate(const std::string &text,
                                      const std::optional<std::string> &speaker,
                                      const std::optional<std::string> &instruct,
                                      const std::string &language,
                                      const SamplingArguments &sampling, std::int64_t maxTokens,
                                      const TokenCallback &onToken) const {
  const std::string &type = model_.ttsModelType();
  if (type == "voice_design") {
    if (!instruct) {
      throw AudioGenerationError::invalidInput(
          "VoiceDesign model requires 'instruct' to describe the voice (e.g., 'A cheerful young "
          "female voice with high pitch')");
    }
    return generateVoiceDesign(text, language, instruct, sampling, maxTokens, onToken);
  }
  if (type == "custom_voice" || type == "base") {
    if (!speaker) {
      throw AudioGenerationError::invalidInput(
          std::string(type == "base" ? "Base" : "CustomVoice") +
          " model requires 'speaker' (e.g., 'Vivian', 'Ryan'). Available speakers: " +
          joined(model_.supportedSpeakers()));
    }
    // A base model's instruct is dropped here. No embedding is passed, so the speaker must be in
    // the model's table, for base models too.
    return generateCustomVoice(text, *speaker, language, type == "base" ? std::nullopt : instruct,
                               sampling, maxTokens, std::nullopt, onToken, {});
  }
  return generateVoiceDesign(text, language, instruct, sampling, maxTokens, onToken);
}

nd::Array Qwen3TTSGenerator::generateFrames(const std::string &text, const GenerationInputs &inputs,
                                            const SamplingArguments &sampling,
                                            std::int64_t maxTokens, const TokenCallback &onToken,
                                            const CompletionCallback &onCompletion) const {
  const BatchFrames frames = generateFramesBatch(
      text, inputs, {{0, sampling, maxTokens, onToken, onCompletion, {}}}, Draws::processWide);
  if (frames.front().second) {
    std::rethrow_exception(frames.front().second);
  }
  return frames.front().first;
}

BatchFrames Qwen3TTSGenerator::generateFramesBatch(const std::string &text,
                                                   const GenerationInputs &inputs,
                                                   const std::vector<BatchedSequence> &sequences,
                                                   Draws draws) const {
  const Qwen3TTSTalkerForConditionalGeneration &talker = *model_.talker;
  const nn::Embedding &codecEmbedding = talker.getInputEmbeddings();
  const std::int64_t eos = talker.config.codecEosTokenId;
  const std::int64_t groups = talker.codePredictor ? talker.codePredictor->numCodeGroups : 1;
  const std::int64_t trailingCount = inputs.trailingTextHidden.shape(1);
  const std::optional<std::vector<std::int64_t>> suppressed =
      suppressedIds(talker.config.vocabSize, eos);
  FrameBatch batch(sequences, textTokenCount(text), groups, draws);
  // Room for the prompt and one position per frame of the longest budget, which covers every
  // sequence since all advance in step.
  KVCacheList cache = talker.makeCache(inputs.inputEmbeds.shape(1) + batch.longestBudget());

  nd::Array input = inputs.inputEmbeds;
  std::int64_t k = 0;
  // Has no bound of its own: it ends when no sequence is left, either at the budget check or after
  // end-of-speech codes. A budget of 75 admits steps 0 to 74, and a budget of 0 is finished before
  // the talker runs.
  for (std::int64_t step = 0;; ++step) {
    // The prompt's step has a single row, which every sequence reads.
    batch.keepWhere([step](const SequenceState &state) { return step < state.budget; },
                    step == 0 ? nullptr : &input, cache);
    if (batch.empty()) {
      break;
    }
    // The first step is the prompt, bound by multiplies; each after it streams the weights.
    const nd::ThreadUse threads(step == 0 ? nd::WorkBound::multiplies : nd::WorkBound::memory);
    const auto output = talker.forward(input, std::nullopt, std::nullopt, &cache);
    nd::eval(output.logits, output.hiddenStates);
    // Sampling must come before the next keepWhere, which changes the rows that the logits are
    // read by and drops the sequences marked here.
    const std::vector<nd::Array> firsts = batch.sampleFirstCodes(output.logits, suppressed, eos);
    const std::int64_t length = output.hiddenStates.shape(1);
    // Only the last position predicts the next frame; the prompt's step returns one position per
    // prompt embedding, so the others are cut away.
    nd::Array hidden = nd::slice(output.hiddenStates, 1, length - 1, length);
    // On the first step this also spreads the prompt's single row, in hidden and in the caches, to
    // one row per remaining sequence.
    batch.keepWhere([](const SequenceState &state) { return !state.reachedEnd; }, &hidden, cache);
    if (batch.empty()) {
      break;
    }
    // firsts leaves out the ended sequences just as keepWhere did, so row r of first and row r of
    // hidden belong to the same sequence.
    const nd::Array first = nd::concatenate(firsts, 0);
    nd::Array codecSum = codecEmbedding.forward(first);
    if (talker.codePredictor) {
      const std::vector<nd::Array> rest = talker.codePredictor->predictFrameCodes(
          hidden, first, codecEmbedding,
          [&batch](const nd::Array &logits) { return batch.sampleCodes(logits); });
      for (std::size_t i = 0; i < rest.size(); ++i) {
        batch.appendCodes(rest[i]);
        // rest[i] is codebook i + 1, since codebook 0 was embedded by the talker's own table; each
        // further codebook has its own embedding.
        codecSum = nd::add(codecSum, talker.codePredictor->codecEmbedding()[i].forward(rest[i]));
      }
    }
    // Each frame takes one more text position until they run out: with trailingCount 3, frames 0
    // to 2 add positions 0 to 2 and later frames add the pad embedding. One k serves all rows
    // because the sequences share the text and move together.
    const nd::Array textPart =
        k < trailingCount ? nd::slice(inputs.trailingTextHidden, 1, k, k + 1) : inputs.ttsPadEmbed;
    k += k < trailingCount ? 1 : 0;
    input = nd::add(textPart, codecSum);
  }
  return batch.takeFrames();
}

nd::Array Qwen3TTSGenerator::decode(const nd::Array &codes, const DecodeProgress &progress) const {
  const DecodedSpeech decoded = speechDecoder_(codes, progress);
  const std::int64_t samples = decoded.audio.shape(-1);
  const nd::Array wave = nd::reshape(nd::slice(decoded.audio, 0, 0, 1), {samples});
  const std::vector<std::int64_t> lengths = decoded.audioLengths.toVector<std::int64_t>();
  const std::int64_t valid = lengths.empty() ? 0 : lengths.front();
  // The length is applied only when it really shortens the waveform: 900 of 1000 samples keeps the
  // first 900, while a missing, zero or too large length keeps all 1000.
  if (valid > 0 && valid < samples) {
    return nd::slice(wave, 0, 0, valid);
  }
  return wave;
}

} // namespace qwen3tts
