#pragma once

#include <cstdint>
#include <filesystem>

namespace qwen3tts {

// The highest id among the vocabulary and added tokens of a model folder's tokenizer.json and
// tokenizer_config.json, files that talvoro::Tokenizer::load has accepted. The files are read as
// a stream of JSON events without building a document, a tenth of the time a full parse takes.
// Throws talvoro::TokenizerError, naming the file, when one cannot be read or parsed.
std::int64_t highestTokenizerId(const std::filesystem::path &folder);

} // namespace qwen3tts
