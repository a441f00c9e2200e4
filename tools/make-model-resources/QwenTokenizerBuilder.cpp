/*
 * Builds the text of a single tokenizer JSON file from a vocabulary, a merge list and a tokenizer
 * configuration. The two JSON inputs are parsed first and the tokenizer class is checked, because
 * the split pattern written here fits only that family. The vocabulary is then read into a map by
 * id, which serves to check the added tokens against it, while the parsed vocabulary itself goes
 * into the model part. Every problem found in a source ends in one helper that throws with the
 * source's file name in front.
 */
#include "tools/make-model-resources/QwenTokenizerBuilder.h"

#include "Array/JSONText.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <map>

using nlohmann::json;

namespace {

// The pre-tokenization pattern of the Qwen2 tokenizer family: contractions, letter runs with
// one leading non-letter, single digits, punctuation runs, line breaks and spaces.
constexpr const char *splitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Being noreturn, it lets callers use a value right after a failed check without a further branch.
[[noreturn]] void fail(const std::string &file, const std::string &problem) {
  throw TokenizerSourceError(file + ": " + problem);
}

// Gives only JSON objects, so callers may look up keys at once.
json parsedObject(std::string_view text, const std::string &file) {
  json root;
  try {
    root = nd::parseJSON(text);
  } catch (const json::exception &error) {
    fail(file, std::string("is not valid JSON (") + error.what() + ")");
  }
  if (!root.is_object()) {
    fail(file, "is not a JSON object");
  }
  return root;
}

// Accepts whole numbers from 0 to 2147483647. The number 2147483648 is refused, and so is 5.0,
// which JSON parsing stores as a floating-point value.
bool isTokenId(const json &value) {
  return value.is_number_integer() &&
         !(value.is_number_unsigned() && value.get<std::uint64_t>() > 0x7fffffffu) &&
         value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0x7fffffff;
}

// Token by id, every id used once.
std::map<std::int64_t, std::string> readVocabulary(const json &vocabulary) {
  std::map<std::int64_t, std::string> tokens;
  for (const auto &[token, id] : vocabulary.items()) {
    if (!isTokenId(id)) {
      fail("vocab.json", "the id of \"" + token + "\" is not a token id");
    }
    // emplace does not replace an existing entry, so false means the id was seen before: {"a": 1,
    // "b": 1} fails at the second token.
    if (!tokens.emplace(id.get<std::int64_t>(), token).second) {
      fail("vocab.json", "the id " + id.dump() + " is given to two tokens");
    }
  }
  return tokens;
}

// Gives an array of token pairs in the order of the lines. That order must be kept, because in
// byte pair encoding an earlier merge has priority.
json readMerges(std::string_view text) {
  json merges = json::array();
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line break is still read; the rest then becomes empty and ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank lines are counted too, so the number in an error matches the one an editor shows.
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // The version header is skipped only on the first line, since further down a merge may itself
    // begin with "#version".
    if (line.empty() || (lineNumber == 1 && line.starts_with("#version"))) {
      continue;
    }
    const auto space = line.find(' ');
    // Exactly one space with text on both sides is allowed: "a b" passes, while " b", "a " and "a
    // b c" fail.
    if (space == 0 || space == std::string_view::npos || space + 1 == line.size() ||
        line.find(' ', space + 1) != std::string_view::npos) {
      fail("merges.txt", "line " + std::to_string(lineNumber) + " is not two tokens");
    }
    merges.push_back({std::string(line.substr(0, space)), std::string(line.substr(space + 1))});
  }
  return merges;
}

// A missing or null flag counts as false; any other value that is not a boolean is an error.
bool flagOf(const json &entry, const char *key, const std::string &where) {
  const auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) {
    return false;
  }
  if (!found->is_boolean()) {
    fail("tokenizer_config.json", where + "." + key + " is not true or false");
  }
  return found->get<bool>();
}

// Turns the configuration's object, keyed by id as text, into an array sorted by numeric id.
json readAddedTokens(const json &config, const std::map<std::int64_t, std::string> &vocabulary) {
  const auto decoder = config.find("added_tokens_decoder");
  if (decoder == config.end() || !decoder->is_object()) {
    fail("tokenizer_config.json", "\"added_tokens_decoder\" is not an object");
  }
  // The map puts the ids in numeric order. The JSON object yields its keys in text order, where
  // "10" comes before "9".
  std::map<std::int64_t, json> byId;
  for (const auto &[key, entry] : decoder->items()) {
    const std::string where = "added_tokens_decoder." + key;
    std::int64_t id = -1;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The end pointer must reach the end of the key; otherwise "12a" would pass as 12.
    if (error != std::errc() || end != key.data() + key.size() || id < 0 || id > 0x7fffffff) {
      fail("tokenizer_config.json", where + " is not named by a token id");
    }
    // An entry that is not an object is treated like one without content, so both fail with the
    // same message.
    const auto content = entry.is_object() ? entry.find("content") : entry.end();
    if (content == entry.end() || !content->is_string() || content->get<std::string>().empty()) {
      fail("tokenizer_config.json", where + ".content is not a token");
    }
    const auto known = vocabulary.find(id);
    // An added token may repeat an id of the vocabulary, but only for the very same token;
    // otherwise one id would stand for two texts.
    if (known != vocabulary.end() && known->second != content->get<std::string>()) {
      fail("tokenizer_config.json",
           where + " takes the id of the vocabulary's \"" + known->second + "\"");
    }
    byId[id] = {{"id", id},
                {"content", *content},
                {"single_word", flagOf(entry, "single_word", where)},
                {"lstrip", flagOf(entry, "lstrip", where)},
                {"rstrip", flagOf(entry, "rstrip", where)},
                {"normalized", flagOf(entry, "normalized", where)},
                {"special", flagOf(entry, "special", where)}};
  }
  json added = json::array();
  for (auto &[id, entry] : byId) {
    added.push_back(std::move(entry));
  }
  return added;
}

// Shared by the pre-tokenizer, the post-processor and the decoder. Its own regex is off because
// the Split step before it has already cut the text.
json byteLevel() {
  return {{"type", "ByteLevel"},
          {"add_prefix_space", false},
          {"trim_offsets", false},
          {"use_regex", false}};
}

} // namespace

std::string buildQwenTokenizer(std::string_view vocabulary, std::string_view merges,
                               std::string_view tokenizerConfig) {
  const json vocabularyRoot = parsedObject(vocabulary, "vocab.json");
  const json config = parsedObject(tokenizerConfig, "tokenizer_config.json");
  const auto tokenizerClass = config.find("tokenizer_class");
  if (tokenizerClass == config.end() ||
      (*tokenizerClass != "Qwen2Tokenizer" && *tokenizerClass != "Qwen2TokenizerFast")) {
    // A missing class has no value to dump, so the message names that case separately.
    fail("tokenizer_config.json",
         "\"tokenizer_class\" is " +
             (tokenizerClass == config.end() ? std::string("missing") : tokenizerClass->dump()) +
             ", not a Qwen2 tokenizer, whose split pattern this tool writes");
  }
  // This also checks every id before the unchanged JSON object is placed in the model below.
  const auto tokens = readVocabulary(vocabularyRoot);

  // "Isolated" makes each match of the pattern a piece of its own, and no text is dropped.
  json split = {{"type", "Split"},
                {"pattern", {{"Regex", splitPattern}}},
                {"behavior", "Isolated"},
                {"invert", false}};
  json model = {{"type", "BPE"},
                {"dropout", nullptr},
                {"unk_token", nullptr},
                {"continuing_subword_prefix", ""},
                {"end_of_word_suffix", ""},
                {"fuse_unk", false},
                {"byte_fallback", false},
                {"ignore_merges", false},
                {"vocab", vocabularyRoot},
                {"merges", readMerges(merges)}};
  // The order inside "pretokenizers" matters: the pattern must see the original characters, before
  // the byte-level step maps them to its own alphabet.
  const json tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", readAddedTokens(config, tokens)},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"}, {"pretokenizers", json::array({split, byteLevel()})}}},
      {"post_processor", byteLevel()},
      {"decoder", byteLevel()},
      {"model", model},
  };
  // JSON objects are written with sorted keys, so equal sources give identical text.
  // makeModelResources relies on this when it compares the tokenizers of both revisions as
  // strings.
  return tokenizer.dump() + "\n";
}
