#pragma once

#include "Tokenizer/AddedTokens.h"
#include "Tokenizer/BpeModel.h"
#include "Tokenizer/PreTokenizer.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvoro {

struct TokenizerDescription;

// One piece of a prompt. Template text is the program's own and may hold markers such as
// "<|im_start|>"; user text (a script, an instruction, a transcript) is always encoded as plain
// text, so a marker string typed by a user never becomes a control token.
struct TextSegment {
  enum class Kind { templateText, userText };
  Kind kind;
  std::string_view text;

  static TextSegment templateText(std::string_view text) { return {Kind::templateText, text}; }
  static TextSegment userText(std::string_view text) { return {Kind::userText, text}; }
};

// The text tokenizer of a model folder: byte-level BPE read from tokenizer.json and
// tokenizer_config.json, without any network access. Encoding adds nothing at either end. Encoding
// and decoding do not change the tokenizer, so one tokenizer may serve several threads.
class Tokenizer {
public:
  // Loads the tokenizer files of a model folder. Throws TokenizerError, whose message names the
  // file and the problem, when a file is missing, damaged or describes an unsupported tokenizer.
  static Tokenizer load(const std::filesystem::path &folder);

  // The ids of text, in which every added token (such as "<|im_end|>") counts as one id.
  std::vector<std::int32_t> encode(std::string_view text) const;

  // The ids of the segments' concatenation, with added tokens matched only where they lie wholly
  // inside template text. The user text is not encoded on its own: where it holds no marker
  // string, the ids equal those of encoding the concatenation as one string.
  std::vector<std::int32_t> encode(const std::vector<TextSegment> &segments) const;

  // The text of ids. Bytes that do not form UTF-8 (ids that cut a character apart) become U+FFFD.
  // Throws TokenizerError for an id that no token has.
  std::string decode(std::span<const std::int32_t> ids) const;

private:
  explicit Tokenizer(const TokenizerDescription &description);

  // Appends the ids of text that holds no added token.
  void encodePlain(std::string_view text, std::vector<std::int32_t> &ids) const;

  bool normalizeNfc_;
  PreTokenizer preTokenizer_;
  BpeModel model_;
  AddedTokens addedTokens_;
  // The bytes each id stands for.
  std::unordered_map<std::int32_t, std::string> tokenBytes_;
};

} // namespace talvoro
