#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"

#include "Array/Ops.h"
#include "Array/ThreadUse.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/Qwen3TTSSampling.h"
#include "Tokenizer/Tokenizer.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace qwen3tts {
namespace {

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Codebook 0 may take a code below vocab − 1024 or the end-of-speech id; ids that would fall
// outside a smaller vocabulary are left out.
std::vector<std::int64_t> suppressedIds(std::int64_t vocab, std::int64_t eos) {
  std::vector<std::int64_t> ids;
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
  return [codec = model.speechTokenizer](const nd::Array &codes) {
    Qwen3TTSSpeechTokenizer::DecodedAudio decoded = codec->decode(codes);
    return DecodedSpeech{decoded.audio, decoded.audioLengths};
  };
}

SpeechEncoder encoderOf(const Qwen3TTSModel &model) {
  if (!model.speechTokenizer || !model.speechTokenizer->hasEncoder()) {
    return {};
  }
  return [codec = model.speechTokenizer](const nd::Array &audio) { return codec->encode(audio); };
}

} // namespace

Qwen3TTSGenerator::Qwen3TTSGenerator(const Qwen3TTSModel &model)
    : Qwen3TTSGenerator(model, decoderOf(model), encoderOf(model)) {}

Qwen3TTSGenerator::Qwen3TTSGenerator(const Qwen3TTSModel &model, SpeechDecoder speechDecoder,
                                     SpeechEncoder speechEncoder)
    : model_(model)
    , speechDecoder_(std::move(speechDecoder))
    , speechEncoder_(std::move(speechEncoder)) {}

std::int64_t Qwen3TTSGenerator::tokenBudget(std::int64_t maxTokens, std::int64_t textTokens) {
  return std::min(maxTokens, std::max<std::int64_t>(75, 6 * textTokens));
}

std::int64_t Qwen3TTSGenerator::textTokenCount(const std::string &text) const {
  requireTokenizer(model_);
  return static_cast<std::int64_t>(
      model_.tokenizer->encode({talvoro::TextSegment::userText(text)}).size());
}

void Qwen3TTSGenerator::checkSpeechTokenizer() const {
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

nd::Array Qwen3TTSGenerator::generateVoiceCloneXVector(
    const std::string &text, const nd::Array &referenceAudio, const std::string &language,
    const SamplingArguments &sampling, std::int64_t maxTokens, const TokenCallback &onToken,
    const CompletionCallback &onCompletion) const {
  if (model_.ttsModelType() != "base") {
    throw AudioGenerationError::invalidInput("X-vector voice cloning requires a Base model");
  }
  const nd::Array audio =
      referenceAudio.ndim() == 1 ? referenceAudio : nd::reshape(referenceAudio.contiguous(), {-1});
  const nd::Array embedding = model_.extractSpeakerEmbedding(audio, 24000);
  return generateCustomVoice(text, "", language, std::nullopt, sampling, maxTokens, embedding,
                             onToken, onCompletion);
}

nd::Array Qwen3TTSGenerator::generateVoiceClone(
    const std::string &text, const nd::Array &referenceAudio, const std::string &referenceText,
    const std::string &language, const SamplingArguments &sampling, std::int64_t maxTokens,
    const TokenCallback &onToken, const CompletionCallback &onCompletion) const {
  checkSpeechTokenizer();
  if (!speechEncoder_) {
    throw AudioGenerationError::modelNotInitialized(
        "Voice cloning (ICL mode) requires the speech tokenizer encoder. Make sure to load a "
        "model with encoder weights.");
  }
  const ICLGenerationInputs inputs = prepareICLGenerationInputs(
      model_, text, referenceAudio, referenceText, language, speechEncoder_);
  const nd::Array generated =
      generateFrames(text, {inputs.inputEmbeds, inputs.trailingTextHidden, inputs.ttsPadEmbed},
                     sampling, maxTokens, onToken, onCompletion);
  const std::int64_t referenceFrames = inputs.refCodes.shape(2);
  const nd::Array reference = nd::transpose(inputs.refCodes, {0, 2, 1});
  const nd::Array wave = decode(nd::concatenate({reference, generated}, 1));
  const std::int64_t share = referenceShare(referenceFrames, generated.shape(1), wave.shape(0));
  const nd::Array speech = nd::slice(wave, 0, share, wave.shape(0));
  nd::eval(speech);
  return speech;
}

std::int64_t Qwen3TTSGenerator::referenceShare(std::int64_t referenceFrames,
                                               std::int64_t generatedFrames, std::int64_t samples) {
  const float fraction =
      static_cast<float>(referenceFrames) /
      static_cast<float>(std::max<std::int64_t>(referenceFrames + generatedFrames, 1));
  const auto share = static_cast<std::int64_t>(fraction * static_cast<float>(samples));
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
    return generateCustomVoice(text, *speaker, language, type == "base" ? std::nullopt : instruct,
                               sampling, maxTokens, std::nullopt, onToken, {});
  }
  return generateVoiceDesign(text, language, instruct, sampling, maxTokens, onToken);
}

nd::Array Qwen3TTSGenerator::generateFrames(const std::string &text, const GenerationInputs &inputs,
                                            const SamplingArguments &sampling,
                                            std::int64_t maxTokens, const TokenCallback &onToken,
                                            const CompletionCallback &onCompletion) const {
  const Qwen3TTSTalkerForConditionalGeneration &talker = *model_.talker;
  const nn::Embedding &codecEmbedding = talker.getInputEmbeddings();
  const std::int64_t eos = talker.config.codecEosTokenId;
  const std::int64_t budget = tokenBudget(maxTokens, textTokenCount(text));
  const std::int64_t groups = talker.codePredictor ? talker.codePredictor->numCodeGroups : 1;
  const std::int64_t trailingCount = inputs.trailingTextHidden.shape(1);

  KVCacheList cache =
      talker.makeCache(inputs.inputEmbeds.shape(1) + std::max<std::int64_t>(budget, 0));
  const std::optional<std::vector<std::int64_t>> suppressed =
      suppressedIds(talker.config.vocabSize, eos);
  std::vector<std::int64_t> history;
  history.reserve(static_cast<std::size_t>(std::max<std::int64_t>(budget, 0)));
  std::vector<nd::Array> codes;
  codes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(budget, 0) * groups));
  TokenSampler firstSampler;
  TokenSampler codeSampler;
  const Qwen3TTSCodePredictor::CodeSampler sampleCode = [&](const nd::Array &logits) {
    return codeSampler.sampleToken(logits, sampling.temperature, sampling.topK, sampling.topP, 1.0f,
                                   {}, std::nullopt, std::nullopt);
  };

  nd::Array input = inputs.inputEmbeds;
  std::int64_t k = 0;
  bool reachedEnd = false;
  for (std::int64_t step = 0; step < budget; ++step) {
    // The first step is the prompt, bound by multiplies; each after it streams the weights.
    const nd::ThreadUse threads(step == 0 ? nd::WorkBound::multiplies : nd::WorkBound::memory);
    const auto output = talker.forward(input, std::nullopt, std::nullopt, &cache);
    nd::eval(output.logits, output.hiddenStates);
    const nd::Array first =
        firstSampler.sampleToken(output.logits, sampling.temperature, sampling.topK, sampling.topP,
                                 sampling.repetitionPenalty, history, suppressed, eos);
    const std::int64_t token = first.item<std::int64_t>();
    if (token == eos) {
      reachedEnd = true;
      break;
    }
    history.push_back(token);
    if (onToken) {
      onToken(token);
    }
    codes.push_back(first);
    nd::Array codecSum = codecEmbedding.forward(first);
    if (talker.codePredictor) {
      const std::int64_t length = output.hiddenStates.shape(1);
      const nd::Array hidden = nd::slice(output.hiddenStates, 1, length - 1, length);
      const std::vector<nd::Array> rest =
          talker.codePredictor->predictFrameCodes(hidden, first, codecEmbedding, sampleCode);
      for (std::size_t i = 0; i < rest.size(); ++i) {
        codes.push_back(rest[i]);
        codecSum = nd::add(codecSum, talker.codePredictor->codecEmbedding()[i].forward(rest[i]));
      }
    }
    const nd::Array textPart =
        k < trailingCount ? nd::slice(inputs.trailingTextHidden, 1, k, k + 1) : inputs.ttsPadEmbed;
    k += k < trailingCount ? 1 : 0;
    input = nd::add(textPart, codecSum);
  }

  if (onCompletion) {
    onCompletion(reachedEnd);
  }
  if (codes.empty()) {
    throw AudioGenerationError::generationFailed("No tokens generated");
  }
  const std::int64_t frames = static_cast<std::int64_t>(codes.size()) / groups;
  return nd::reshape(nd::concatenate(codes, 1), {1, frames, groups});
}

nd::Array Qwen3TTSGenerator::decode(const nd::Array &codes) const {
  const DecodedSpeech decoded = speechDecoder_(codes);
  const std::int64_t samples = decoded.audio.shape(-1);
  const nd::Array wave = nd::reshape(nd::slice(decoded.audio, 0, 0, 1), {samples});
  const std::vector<std::int64_t> lengths = decoded.audioLengths.toVector<std::int64_t>();
  const std::int64_t valid = lengths.empty() ? 0 : lengths.front();
  if (valid > 0 && valid < samples) {
    return nd::slice(wave, 0, 0, valid);
  }
  return wave;
}

} // namespace qwen3tts
