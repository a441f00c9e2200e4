#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace talvoro::testmodels {

// The small text tokenizer that tests write into their model folders. It is byte-level BPE like
// the real one: the 256 byte tokens at ids 0–255 (id = byte value), then the merges learnt from a
// fixed multilingual sample, then the chat and speech markers at the model configuration's default
// ids. "assistant", "user" and the line feed are single tokens, so a prompt's role header is three
// ids, as the prompts expect.
inline constexpr std::int32_t imStartTokenId = 151644;
inline constexpr std::int32_t imEndTokenId = 151645;
inline constexpr std::int32_t ttsPadTokenId = 151671;
inline constexpr std::int32_t ttsBosTokenId = 151672;
inline constexpr std::int32_t ttsEosTokenId = 151673;

inline constexpr const char *imStartToken = "<|im_start|>";
inline constexpr const char *imEndToken = "<|im_end|>";
inline constexpr const char *ttsPadToken = "<|tts_pad|>";
inline constexpr const char *ttsBosToken = "<|tts_bos|>";
inline constexpr const char *ttsEosToken = "<|tts_eos|>";

// The pre-tokenizer's split pattern: contractions, letter runs with one leading non-letter,
// single digits, punctuation runs, line breaks and spaces.
inline constexpr const char *testSplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The contents of tokenizer.json and tokenizer_config.json; the same on every call.
nlohmann::json testTokenizerJson();
nlohmann::json testTokenizerConfigJson();

// Writes both files into folder, which must exist. Throws std::runtime_error when writing fails.
void writeTestTokenizer(const std::filesystem::path &folder);

} // namespace talvoro::testmodels
