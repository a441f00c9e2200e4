#pragma once

// The talker's input: the prompt fed whole in the first step, and the text positions fed one per
// generated frame afterwards. Voice design, built-in speakers and x-vector cloning feed the text
// after its first token frame by frame; in-context cloning puts a reference clip's transcript
// and codes and the whole text into the prompt.

#include "Array/Array.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"

#include <functional>
#include <optional>
#include <string>

namespace qwen3tts {

// Throws AudioGenerationError (model not initialised) "Tokenizer not loaded" when the model has
// no text tokenizer.
void requireTokenizer(const Qwen3TTSModel &model);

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
// AudioGenerationError (invalid input) for a speaker embedding of the wrong width, and (model not
// initialised) "Tokenizer not loaded" for a model whose text tokenizer was taken away.
GenerationInputs prepareGenerationInputs(const Qwen3TTSModel &model, const std::string &text,
                                         const std::string &language,
                                         const std::optional<std::string> &speaker,
                                         const std::optional<std::string> &instruct,
                                         const std::optional<nd::Array> &speakerEmbedding);

// The speech tokenizer's encoding of a 24 kHz clip [1, channels, samples] into codes [1, Q, F];
// empty for a model whose codec has no encoder.
using SpeechEncoder = std::function<nd::Array(const nd::Array &audio)>;

struct ICLGenerationInputs {
  nd::Array inputEmbeds;        // [1, P, hidden]
  nd::Array trailingTextHidden; // [1, 1, hidden]: the tts pad vector
  nd::Array ttsPadEmbed;        // [1, 1, hidden]
  nd::Array refCodes;           // [1, Q, F]: the reference clip's codes
};

// The in-context cloning prompt: the role header, the codec prefix (with the speaker encoder's
// embedding of the clip when the model has a speaker encoder) under the tts pad and bos vectors,
// then the reference transcript's and the text's ids with the tts eos vector over codec pad, and
// the codec bos with the reference codes' summed embeddings under tts pad: 3 + (c − 1) + (n + 1)
// + (F + 1) positions. refAudio [N] is taken as [1, 1, N] and [C, N] as [1, C, N]. Throws
// AudioGenerationError (model not initialised) "Tokenizer not loaded", "Speech tokenizer encoder
// not available" (empty encoder) or "Code predictor not available", and (invalid input) for
// codes that are not [1, num_code_groups, F]; the encoder's and the speaker embedding's errors
// pass on.
ICLGenerationInputs prepareICLGenerationInputs(const Qwen3TTSModel &model, const std::string &text,
                                               const nd::Array &refAudio,
                                               const std::string &refText,
                                               const std::string &language,
                                               const SpeechEncoder &encoder);

} // namespace qwen3tts
