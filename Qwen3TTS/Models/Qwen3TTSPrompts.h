#pragma once

// The talker's input for voice design, built-in speakers and x-vector cloning: the prompt fed
// whole in the first step, and the text positions fed one per generated frame afterwards.

#include "Array/Array.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"

#include <optional>
#include <string>

namespace qwen3tts {

struct GenerationInputs {
  nd::Array inputEmbeds;        // [1, P, hidden]
  nd::Array trailingTextHidden; // [1, K, hidden]: the rest of the text, then the tts eos vector
  nd::Array ttsPadEmbed;        // [1, 1, hidden]
};

// The prompt of `text` in `language` (a codec language name or "auto", any letter case): an
// optional instruct block, the role header, the codec prefix (think or nothink, the language id,
// the speaker vector, codec pad and bos) under the tts pad and bos vectors, and the first text
// token. The speaker vector is speakerEmbedding when given, otherwise the codec embedding of the
// lower-cased speaker's `spk_id` entry when it has one. A dialect speaker turns "chinese" and
// "auto" into its dialect's language id. User strings are encoded as plain text. Throws
// AudioGenerationError (invalid input) for a speaker embedding of the wrong width.
GenerationInputs prepareGenerationInputs(const Qwen3TTSModel &model, const std::string &text,
                                         const std::string &language,
                                         const std::optional<std::string> &speaker,
                                         const std::optional<std::string> &instruct,
                                         const std::optional<nd::Array> &speakerEmbedding);

} // namespace qwen3tts
