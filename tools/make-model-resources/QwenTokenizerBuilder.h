#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// A tokenizer source file that cannot be used; the message names the file.
class TokenizerSourceError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The text tokenizer's definition (tokenizer.json) of a Qwen2-family byte-level BPE tokenizer,
// built from a revision's vocab.json, merges.txt and tokenizer_config.json: the vocabulary, the
// merges in rank order, the added tokens of the configuration, NFC normalisation, the family's
// split pattern and the byte-level alphabet. The same sources give the same bytes.
std::string buildQwenTokenizer(std::string_view vocabulary, std::string_view merges,
                               std::string_view tokenizerConfig);
