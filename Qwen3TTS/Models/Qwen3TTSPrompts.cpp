#include "Qwen3TTS/Models/Qwen3TTSPrompts.h"

#include "Array/Ops.h"
#include "Tokenizer/Tokenizer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace qwen3tts {
namespace {

using talvoro::TextSegment;

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

nd::Array idArray(const std::vector<std::int64_t> &ids) {
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  return nd::array(narrow, {1, static_cast<std::int64_t>(narrow.size())});
}

nd::Array idArray(const std::vector<std::int32_t> &ids) {
  return nd::array(ids, {1, static_cast<std::int64_t>(ids.size())});
}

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

} // namespace

GenerationInputs prepareGenerationInputs(const Qwen3TTSModel &model, const std::string &text,
                                         const std::string &language,
                                         const std::optional<std::string> &speaker,
                                         const std::optional<std::string> &instruct,
                                         const std::optional<nd::Array> &speakerEmbedding) {
  const PromptBuilder build(model);
  const nd::Array x = build.text(idArray(build.encode({
      TextSegment::templateText("<|im_start|>assistant\n"),
      TextSegment::userText(text),
      TextSegment::templateText("<|im_end|>\n<|im_start|>assistant\n"),
  })));
  const std::int64_t t = x.shape(1);

  const nd::Array markers = build.text(idArray(std::vector<std::int64_t>{
      model.config.ttsBosTokenId, model.config.ttsEosTokenId, model.config.ttsPadTokenId}));
  const nd::Array ttsBos = positions(markers, 0, 1);
  const nd::Array ttsEos = positions(markers, 1, 2);
  const nd::Array ttsPad = positions(markers, 2, 3);

  const nd::Array prefix = build.codecPrefix(build.languageId(language, speaker),
                                             build.speakerVector(speaker, speakerEmbedding));
  const std::int64_t c = prefix.shape(1);
  const std::int64_t hidden = prefix.shape(2);
  const nd::Array textSide =
      nd::concatenate({nd::broadcastTo(ttsPad, {1, c - 2, hidden}), ttsBos}, 1);
  const nd::Array head = nd::add(textSide, positions(prefix, 0, c - 1));
  const nd::Array firstText = nd::add(positions(x, 3, 4), positions(prefix, c - 1, c));

  std::vector<nd::Array> prompt;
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

  const nd::Array trailing =
      t - 5 >= 5 ? nd::concatenate({positions(x, 4, t - 5), ttsEos}, 1) : ttsEos;
  return {nd::concatenate(prompt, 1), trailing, ttsPad};
}

} // namespace qwen3tts
