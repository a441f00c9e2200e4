#pragma once

#include "Tokenizer/AddedTokens.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace talvoro {

// What a model folder's tokenizer.json and tokenizer_config.json describe, read and checked
// against the one kind of tokenizer supported: byte-level BPE with an optional NFC normaliser, a
// split pattern followed by the byte-level alphabet, and added tokens matched whole.
struct TokenizerDescription {
  bool normalizeNfc = false;
  std::string splitPattern;
  // Byte-level token text and id; no two tokens share an id.
  std::vector<std::pair<std::string, std::int32_t>> vocabulary;
  std::vector<std::pair<std::string, std::string>> merges;
  // Those of tokenizer.json, then those that only tokenizer_config.json lists.
  std::vector<AddedToken> addedTokens;
};

inline constexpr const char *tokenizerFileName = "tokenizer.json";
inline constexpr const char *tokenizerConfigFileName = "tokenizer_config.json";

// Reads both files of folder. Throws TokenizerError, whose message starts with the file's path,
// when a file is missing, unreadable, not JSON, or describes anything else.
TokenizerDescription readTokenizerDescription(const std::filesystem::path &folder);

} // namespace talvoro
