/*
 * Builds the talker's prompts as sums of two aligned tracks, projected text embeddings and codec
 * embeddings, joined along the position axis. PromptBuilder supplies both kinds of vector, and the
 * free functions slice and add them. prepareGenerationInputs puts only the first text token in the
 * prompt and returns the rest to be fed frame by frame, while prepareICLGenerationInputs puts all
 * the text and the reference codes in the prompt. Both cut token sequences at fixed offsets, which
 * hold only while the opening template encodes to three tokens and the assistant closing template
 * to five.
 */
#include "Qwen3TTS/Models/Qwen3TTSPrompts.h"

#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Tokenizer/Tokenizer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace qwen3tts {
namespace {

using talvoro::TextSegment;

std::string lowercased(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Narrows to 32 bits, so ids must fit in std::int32_t; the result is one row, [1, n].
nd::Array idArray(const std::vector<std::int64_t> &ids) {
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  return nd::array(narrow, {1, static_cast<std::int64_t>(narrow.size())});
}

nd::Array idArray(const std::vector<std::int32_t> &ids) {
  return nd::array(ids, {1, static_cast<std::int64_t>(ids.size())});
}

// Keeps references into the model, which must outlive it. The constructor dereferences the talker
// and its config section, so both must be present; the tokenizer is needed only once encode is
// called, hence the requireTokenizer calls in both entry points.
class PromptBuilder {
public:
  explicit PromptBuilder(const Qwen3TTSModel &model)
      : model_(model)
      , talker_(*model.talker)
      , config_(*model.config.talkerConfig) {}

  // P: projected text embeddings [1, n, hidden].
  nd::Array text(const nd::Array &ids) const {
    return talker_.textProjection->forward(talker_.embedText(ids));
  }
  // E: codec embeddings [1, n, hidden].
  nd::Array codec(const std::vector<std::int64_t> &ids) const {
    return talker_.getInputEmbeddings().forward(idArray(ids));
  }
  std::vector<std::int32_t> encode(const std::vector<TextSegment> &segments) const {
    return model_.tokenizer->encode(segments);
  }

  // Returns no id for "auto" and for a language missing from the table, and codecPrefix then takes
  // its nothink form.
  std::optional<std::int64_t> languageId(const std::string &language,
                                         const std::optional<std::string> &speaker) const {
    const std::string lang = lowercased(language);
    std::optional<std::int64_t> id;
    if (lang != "auto") {
      if (const auto found = config_.codecLanguageId.find(lang);
          found != config_.codecLanguageId.end()) {
        id = found->second;
      }
    }
    // The dialect overrides only "chinese" and "auto"; a dialect speaker asked for another
    // language keeps that language's id. If the dialect has no entry in the table, the id found
    // above stands: Chinese's own, or none for "auto". The speaker is lower-cased for the lookup,
    // but the dialect name is used exactly as the config spells it.
    if ((lang == "chinese" || lang == "auto") && speaker && config_.spkIsDialect) {
      const auto entry = config_.spkIsDialect->find(lowercased(*speaker));
      if (entry != config_.spkIsDialect->end() && entry->second.dialectName()) {
        const auto dialect = config_.codecLanguageId.find(*entry->second.dialectName());
        if (dialect != config_.codecLanguageId.end()) {
          id = dialect->second;
        }
      }
    }
    return id;
  }

  std::optional<nd::Array> speakerVector(const std::optional<std::string> &speaker,
                                         const std::optional<nd::Array> &embedding) const {
    // An explicit embedding wins over a named speaker. A name without an entry yields no vector
    // rather than an error, and the prefix is then one position shorter.
    if (embedding) {
      return model_.speakerVector(*embedding);
    }
    if (speaker && config_.spkId) {
      if (const auto found = config_.spkId->find(lowercased(*speaker));
          found != config_.spkId->end()) {
        return codec({found->second});
      }
    }
    return std::nullopt;
  }

  // C: [think, think_bos, language, think_eos] or [nothink, think_bos, think_eos], the speaker
  // vector, then [codec pad, codec bos].
  nd::Array codecPrefix(std::optional<std::int64_t> language,
                        const std::optional<nd::Array> &speaker) const {
    std::vector<nd::Array> parts;
    // With a language and a speaker the prefix has 4 + 1 + 2 = 7 positions; with neither it has 3
    // + 2 = 5. Codec bos must stay last, because promptHead leaves that entry out and the callers
    // place it themselves.
    parts.push_back(language ? codec({config_.codecThinkId, config_.codecThinkBosId, *language,
                                      config_.codecThinkEosId})
                             : codec({config_.codecNothinkId, config_.codecThinkBosId,
                                      config_.codecThinkEosId}));
    if (speaker) {
      parts.push_back(*speaker);
    }
    parts.push_back(codec({config_.codecPadId, config_.codecBosId}));
    return nd::concatenate(parts, 1);
  }

private:
  const Qwen3TTSModel &model_;
  const Qwen3TTSTalkerForConditionalGeneration &talker_;
  const Qwen3TTSTalkerConfig &config_;
};

nd::Array positions(const nd::Array &a, std::int64_t start, std::int64_t stop) {
  return nd::slice(a, 1, start, stop);
}

// P of [tts bos, tts eos, tts pad] in one call.
struct TextMarkers {
  nd::Array bos, eos, pad;
};

TextMarkers textMarkers(const Qwen3TTSModel &model, const PromptBuilder &build) {
  const nd::Array markers = build.text(idArray(std::vector<std::int64_t>{
      model.config.ttsBosTokenId, model.config.ttsEosTokenId, model.config.ttsPadTokenId}));
  return {positions(markers, 0, 1), positions(markers, 1, 2), positions(markers, 2, 3)};
}

// The first c − 1 entries of the codec prefix under tts pad, with tts bos over the last of them.
nd::Array promptHead(const nd::Array &prefix, const TextMarkers &markers) {
  const std::int64_t c = prefix.shape(1);
  // For c = 7 this is five tts pads and one tts bos, lying over prefix entries 0 to 5, so tts bos
  // falls on codec pad. Entry 6, codec bos, is not consumed here.
  const nd::Array textSide =
      nd::concatenate({nd::broadcastTo(markers.pad, {1, c - 2, prefix.shape(2)}), markers.bos}, 1);
  return nd::add(textSide, positions(prefix, 0, c - 1));
}

// The same vector added over every position of `block`.
nd::Array under(const nd::Array &block, const nd::Array &vector) {
  return nd::add(block, nd::broadcastTo(vector, block.shape()));
}

std::vector<std::int32_t> idRange(const std::vector<std::int32_t> &ids, std::size_t start,
                                  std::size_t dropped) {
  // Keeps the two iterators from crossing when the sequence is shorter than both cuts together.
  // With start 3 and dropped 2, ten ids give the five at indices 3 to 7, and five ids give none.
  if (ids.size() < start + dropped) {
    return {};
  }
  return {ids.begin() + static_cast<std::ptrdiff_t>(start),
          ids.end() - static_cast<std::ptrdiff_t>(dropped)};
}

} // namespace

void requireTokenizer(const Qwen3TTSModel &model) {
  if (!model.tokenizer) {
    throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  }
}

GenerationInputs prepareGenerationInputs(const Qwen3TTSModel &model, const std::string &text,
                                         const std::string &language,
                                         const std::optional<std::string> &speaker,
                                         const std::optional<std::string> &instruct,
                                         const std::optional<nd::Array> &speakerEmbedding) {
  requireTokenizer(model);
  const PromptBuilder build(model);
  const nd::Array x = build.text(idArray(build.encode({
      TextSegment::templateText("<|im_start|>assistant\n"),
      TextSegment::userText(text),
      TextSegment::templateText("<|im_end|>\n<|im_start|>assistant\n"),
  })));
  const std::int64_t t = x.shape(1);

  const TextMarkers markers = textMarkers(model, build);
  const nd::Array prefix = build.codecPrefix(build.languageId(language, speaker),
                                             build.speakerVector(speaker, speakerEmbedding));
  const std::int64_t c = prefix.shape(1);
  const nd::Array head = promptHead(prefix, markers);
  // Position 3 is the first token after the role header. It is added to codec bos, the prefix
  // entry promptHead left out, and forms the last position of the prompt.
  const nd::Array firstText = nd::add(positions(x, 3, 4), positions(prefix, c - 1, c));

  std::vector<nd::Array> prompt;
  // An empty instruct counts as absent. The block goes before the role header and, like it, has no
  // codec vector added.
  if (instruct && !instruct->empty()) {
    prompt.push_back(build.text(idArray(build.encode({
        TextSegment::templateText("<|im_start|>user\n"),
        TextSegment::userText(*instruct),
        TextSegment::templateText("<|im_end|>\n"),
    }))));
  }
  prompt.push_back(positions(x, 0, 3));
  prompt.push_back(head);
  prompt.push_back(firstText);

  // Drops the role header, the first text token already in the prompt, and the five closing
  // tokens. Five text tokens give t = 13, so positions 4 to 7 and tts eos make five trailing
  // positions. With one text token t is 9, the slice would be empty, and tts eos stands alone.
  const nd::Array trailing =
      t - 5 >= 5 ? nd::concatenate({positions(x, 4, t - 5), markers.eos}, 1) : markers.eos;
  return {nd::concatenate(prompt, 1), trailing, markers.pad};
}

ICLGenerationInputs prepareICLGenerationInputs(const Qwen3TTSModel &model, const std::string &text,
                                               const nd::Array &refAudio,
                                               const std::string &refText,
                                               const std::string &language,
                                               const SpeechEncoder &encoder) {
  requireTokenizer(model);
  if (!encoder) {
    throw AudioGenerationError::modelNotInitialized("Speech tokenizer encoder not available");
  }
  const nd::Array clip = refAudio.ndim() == 1
                             ? nd::reshape(refAudio.contiguous(), {1, 1, refAudio.shape(0)})
                         : refAudio.ndim() == 2 ? nd::expandDims(refAudio, 0)
                                                : refAudio;
  const nd::Array refCodes = encoder(clip);
  nd::eval(refCodes);

  const PromptBuilder build(model);
  // This template closes with two tokens, not the five of the target below, so the cuts are 3 and
  // 2.
  const std::vector<std::int32_t> transcript =
      idRange(build.encode({
                  TextSegment::templateText("<|im_start|>assistant\n"),
                  TextSegment::userText(refText),
                  TextSegment::templateText("<|im_end|>\n"),
              }),
              3, 2);
  const std::vector<std::int32_t> target = build.encode({
      TextSegment::templateText("<|im_start|>assistant\n"),
      TextSegment::userText(text),
      TextSegment::templateText("<|im_end|>\n<|im_start|>assistant\n"),
  });
  // Transcript and new text run on as one sequence with no separator, and a single tts eos closes
  // both.
  std::vector<std::int32_t> blockIds = transcript;
  const std::vector<std::int32_t> textIds = idRange(target, 3, 5);
  blockIds.insert(blockIds.end(), textIds.begin(), textIds.end());

  const TextMarkers markers = textMarkers(model, build);
  const nd::Array textBlock =
      blockIds.empty() ? markers.eos
                       : nd::concatenate({build.text(idArray(blockIds)), markers.eos}, 1);
  const auto &codePredictor = model.talker->codePredictor;
  if (!codePredictor) {
    throw AudioGenerationError::modelNotInitialized("Code predictor not available");
  }

  const Qwen3TTSTalkerConfig &config = *model.config.talkerConfig;
  const std::int64_t groups = config.numCodeGroups;
  // Checked before the slicing below, which takes one row for each of the configured code groups.
  if (refCodes.ndim() != 3 || refCodes.shape(0) != 1 || refCodes.shape(1) != groups) {
    throw AudioGenerationError::invalidInput("Reference codes must be [1, " +
                                             std::to_string(groups) + ", frames]");
  }
  const auto codebook = [&](std::int64_t i) {
    return nd::reshape(nd::slice(refCodes, 1, i, i + 1).contiguous(), {1, refCodes.shape(2)});
  };
  // Codebook 0 uses the talker's own embedding table and codebook i uses the code predictor's
  // table i − 1, so 16 groups read tables 0 to 14. The sum leaves one vector per frame, [1, F,
  // hidden].
  nd::Array referenceSum = model.talker->getInputEmbeddings().forward(codebook(0));
  for (std::int64_t i = 1; i < groups; ++i) {
    referenceSum = nd::add(
        referenceSum,
        codePredictor->codecEmbedding()[static_cast<std::size_t>(i - 1)].forward(codebook(i)));
  }
  // Codec bos, left out of the head by promptHead, returns here in front of the first reference
  // frame.
  const nd::Array codecBlock = nd::concatenate({build.codec({config.codecBosId}), referenceSum}, 1);

  std::optional<nd::Array> embedding;
  if (model.speakerEncoder) {
    embedding = model.extractSpeakerEmbedding(
        refAudio.ndim() == 1 ? refAudio : nd::reshape(refAudio.contiguous(), {-1}), 24000);
  }
  // No speaker name is passed, so the dialect override cannot apply, and the speaker vector comes
  // from the clip's embedding or is left out.
  const nd::Array prefix = build.codecPrefix(build.languageId(language, std::nullopt),
                                             build.speakerVector(std::nullopt, embedding));
  const std::vector<std::int32_t> roleHeader(
      target.begin(), target.begin() + std::min<std::ptrdiff_t>(3, std::ssize(target)));
  // Text and codes follow one another here instead of sharing positions, so each block gets the
  // other track's pad vector. With c = 7, 20 text ids and 50 frames the prompt has 3 + 6 + 21 + 51
  // = 81 positions.
  const nd::Array prompt = nd::concatenate(
      {build.text(idArray(roleHeader)), promptHead(prefix, markers),
       under(textBlock, build.codec({config.codecPadId})), under(codecBlock, markers.pad)},
      1);
  // The whole text is already in the prompt, so only tts pad remains to be fed with the generated
  // frames.
  return {prompt, markers.pad, markers.pad, refCodes};
}

} // namespace qwen3tts
