/*
 * Turns a model folder's two tokenizer files into one TokenizerDescription, throwing when a
 * setting it checks is unsupported. FileReader parses one file and checks the shape of its values,
 * so a failure names the file and usually the dotted path of the value. The read functions walk
 * the parsed root component by component and copy what they keep, so the description does not
 * depend on the parsed document. One AddedTokenList serves both files, and tokenizer.json goes
 * through it first, which fixes the order of the added tokens.
 */
#include "Tokenizer/TokenizerDescription.h"

#include "Array/JSONText.h"
#include "Tokenizer/TokenizerError.h"

#include <charconv>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace talvoro {
namespace {

using nlohmann::json;

// Far above any real tokenizer file (a 150 000-token vocabulary is about 10 MiB), low enough that
// a stray huge file is refused before it is read into memory.
constexpr std::uintmax_t maximumFileSize = 64u << 20;

// Holds just the path. The caller keeps the document that parse returns, and must keep it alive
// while using results of find and object, which point into it.
class FileReader {
public:
  explicit FileReader(std::filesystem::path path)
      : path_(std::move(path)) {}

  // Being noreturn, it lets callers test for null, call fail and then dereference without an else
  // branch.
  [[noreturn]] void fail(const std::string &problem) const {
    throw TokenizerError(path_.string() + ": " + problem);
  }

  json parse() const {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path_, error);
    if (error) {
      fail("cannot be read (" + error.message() + ")");
    }
    // Checked before the buffer is allocated, since the file's size decides how much memory is
    // taken.
    if (size > maximumFileSize) {
      fail("is larger than 64 MiB");
    }
    std::string contents(static_cast<std::size_t>(size), '\0');
    std::ifstream stream(path_, std::ios::binary);
    stream.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Covers a file that cannot be opened as well as one that became shorter after its size was
    // taken: both leave the stream in a failed state.
    if (!stream || stream.gcount() != static_cast<std::streamsize>(contents.size())) {
      fail("cannot be read");
    }
    json root;
    try {
      root = nd::parseJSON(contents);
    } catch (const json::exception &parseError) {
      fail(std::string("is not valid JSON: ") + parseError.what());
    }
    // The readers look up components by key, so a root such as a list or a number is refused here,
    // once for all of them.
    if (!root.is_object()) {
      fail("is not a JSON object");
    }
    return root;
  }

  // The member, or null when it is absent or JSON null.
  static const json *find(const json &object, const char *key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
  }

  // key is what is looked up in parent; path is the full dotted name and serves the messages
  // alone. The result refers into parent and is not a copy.
  const json &object(const json &parent, const char *key, const std::string &path) const {
    const json *member = find(parent, key);
    if (member == nullptr) {
      fail("\"" + path + "\" is missing");
    }
    if (!member->is_object()) {
      fail("\"" + path + "\" is not an object");
    }
    return *member;
  }

  std::string string(const json &parent, const char *key, const std::string &path) const {
    const json *member = find(parent, key);
    if (member == nullptr) {
      fail("\"" + path + "\" is missing");
    }
    if (!member->is_string()) {
      fail("\"" + path + "\" is not a string");
    }
    return member->get<std::string>();
  }

  // absentValue also stands in for JSON null, because find treats both alike. A value of another
  // type, such as 0 or "false", fails and is not converted.
  bool flag(const json &parent, const char *key, const std::string &path, bool absentValue) const {
    const json *member = find(parent, key);
    if (member == nullptr) {
      return absentValue;
    }
    if (!member->is_boolean()) {
      fail("\"" + path + "\" is not true or false");
    }
    return member->get<bool>();
  }

  // A token id: an integer from 0 to 2^31 − 1.
  static std::optional<std::int32_t> asTokenId(const json &value) {
    // nlohmann::json stores integers as either unsigned or signed, so each form is compared in its
    // own type before any narrowing. 2147483647 passes, 2147483648 and -1 do not, and 5.0 is
    // refused because it is stored as a floating-point number.
    const bool inRange = value.is_number_unsigned()
                             ? value.get<std::uint64_t>() <= 0x7fffffffu
                             : value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                                   value.get<std::int64_t>() <= 0x7fffffff;
    if (!inRange) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value.get<std::int64_t>());
  }

  std::int32_t tokenId(const json &value, const std::string &path) const {
    const std::optional<std::int32_t> id = asTokenId(value);
    if (!id) {
      failTokenId(value, path);
    }
    return *id;
  }

  // Separates the two reasons asTokenId can refuse a value: 1.5 or "7" is reported as not an
  // integer, while -1 or 3000000000 is reported as out of range.
  [[noreturn]] void failTokenId(const json &value, const std::string &path) const {
    if (!value.is_number_integer()) {
      fail("\"" + path + "\" is not an integer");
    }
    fail("\"" + path + "\" is " + value.dump() + ", outside the token ids 0 to 2147483647");
  }

  // The "type" of a component, which must be one of the supported ones.
  std::string type(const json &component, const std::string &path) const {
    if (!component.is_object()) {
      fail("\"" + path + "\" is not an object");
    }
    return string(component, "type", path + ".type");
  }

  // what is inserted as given, so callers add the quotes for a string value: a model type of
  // WordPiece reads "model.type" is "WordPiece", which is not supported.
  [[noreturn]] void unsupported(const std::string &path, const std::string &what) const {
    fail("\"" + path + "\" is " + what + ", which is not supported");
  }

  // An added token of either file. Only tokens matched exactly as written are supported.
  AddedToken addedToken(const json &entry, std::int32_t id, const std::string &path) const {
    if (!entry.is_object()) {
      fail("\"" + path + "\" is not an object");
    }
    AddedToken token{id, string(entry, "content", path + ".content")};
    if (token.content.empty()) {
      fail("\"" + path + ".content\" is empty");
    }
    // An absent option counts as false. Each of these, when true, would change where a token
    // matches or how much text around it is taken, which exact matching does not do.
    for (const char *option : {"lstrip", "rstrip", "single_word"}) {
      if (flag(entry, option, path + "." + option, false)) {
        unsupported(path + "." + option, "true");
      }
    }
    // Tokens are matched in the text as given, before NFC, whatever "normalized" says: for
    // markers like "<|im_end|>", which no other text composes to, that is the same.
    flag(entry, "normalized", path + ".normalized", false);
    // The result is dropped; the call remains as a check that a "special" entry, if present, is a
    // boolean. Special and ordinary added tokens are described alike.
    flag(entry, "special", path + ".special", false);
    return token;
  }

private:
  std::filesystem::path path_;
};

// With no normalizer, normalizeNfc keeps its default of false. The type must be NFC itself, so a
// Sequence that merely contains an NFC step is refused.
void readNormalizer(const FileReader &file, const json &root, TokenizerDescription &description) {
  const json *normalizer = FileReader::find(root, "normalizer");
  if (normalizer == nullptr) {
    return;
  }
  const std::string type = file.type(*normalizer, "normalizer");
  if (type != "NFC") {
    file.unsupported("normalizer.type", "\"" + type + "\"");
  }
  description.normalizeNfc = true;
}

// The pre-tokenizer must be the pattern split followed by the byte-level alphabet, nothing else.
void readPreTokenizer(const FileReader &file, const json &root, TokenizerDescription &description) {
  const json &preTokenizer = file.object(root, "pre_tokenizer", "pre_tokenizer");
  const std::string type = file.type(preTokenizer, "pre_tokenizer");
  if (type != "Sequence") {
    file.unsupported("pre_tokenizer.type", "\"" + type + "\"");
  }
  const json *steps = FileReader::find(preTokenizer, "pretokenizers");
  // The size is checked before the two steps are taken by index below.
  if (steps == nullptr || !steps->is_array() || steps->size() != 2) {
    file.fail("\"pre_tokenizer.pretokenizers\" is not a Split followed by a ByteLevel");
  }

  const json &split = (*steps)[0];
  const std::string splitPath = "pre_tokenizer.pretokenizers[0]";
  if (file.type(split, splitPath) != "Split") {
    file.fail("\"" + splitPath + "\" is not a Split");
  }
  const json &pattern = file.object(split, "pattern", splitPath + ".pattern");
  // A pattern given as a literal, under "String" and without "Regex", fails here as a missing
  // member.
  description.splitPattern = file.string(pattern, "Regex", splitPath + ".pattern.Regex");
  const std::string behavior = file.string(split, "behavior", splitPath + ".behavior");
  if (behavior != "Isolated") {
    file.unsupported(splitPath + ".behavior", "\"" + behavior + "\"");
  }
  if (file.flag(split, "invert", splitPath + ".invert", false)) {
    file.unsupported(splitPath + ".invert", "true");
  }

  const json &byteLevel = (*steps)[1];
  const std::string byteLevelPath = "pre_tokenizer.pretokenizers[1]";
  if (file.type(byteLevel, byteLevelPath) != "ByteLevel") {
    file.fail("\"" + byteLevelPath + "\" is not a ByteLevel");
  }
  // Both default to true when absent.
  for (const char *option : {"add_prefix_space", "use_regex"}) {
    // With an absent value of true, leaving an option out is refused just like setting it. The
    // file has to say false for both.
    if (file.flag(byteLevel, option, byteLevelPath + "." + option, true)) {
      file.unsupported(byteLevelPath + "." + option, "true");
    }
  }
}

void readModel(const FileReader &file, const json &root, TokenizerDescription &description) {
  const json &model = file.object(root, "model", "model");
  const std::string type = file.type(model, "model");
  if (type != "BPE") {
    file.unsupported("model.type", "\"" + type + "\"");
  }
  // Being present is enough to be refused, whatever the number, so a dropout of 0 fails too; null
  // counts as absent.
  if (FileReader::find(model, "dropout") != nullptr) {
    file.unsupported("model.dropout", "set");
  }
  for (const char *affix : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    const json *value = FileReader::find(model, affix);
    // Absent, null and the empty string all mean no affix. Anything else is refused, including
    // values that are not strings, which is why the message uses dump.
    if (value != nullptr && *value != "") {
      file.unsupported(std::string("model.") + affix, value->dump());
    }
  }
  if (file.flag(model, "ignore_merges", "model.ignore_merges", false)) {
    file.unsupported("model.ignore_merges", "true");
  }

  const json &vocabulary = file.object(model, "vocab", "model.vocab");
  description.vocabulary.reserve(vocabulary.size());
  // Points at the keys inside root instead of copying them, which holds as long as root is not
  // changed during the loop. A JSON object holds each key once, so ids are what can collide.
  std::unordered_map<std::int32_t, const std::string *> tokensById;
  tokensById.reserve(vocabulary.size());
  for (auto entry = vocabulary.begin(); entry != vocabulary.end(); ++entry) {
    const std::string &token = entry.key();
    const std::optional<std::int32_t> id = FileReader::asTokenId(entry.value());
    if (!id) {
      // asTokenId is used here instead of tokenId so that the path string is built for a bad entry
      // alone, not for each token of the vocabulary.
      file.failTokenId(entry.value(), "model.vocab." + token);
    }
    // emplace leaves an existing entry untouched, so on a collision existing still names the token
    // that took the id first.
    const auto [existing, inserted] = tokensById.emplace(*id, &token);
    if (!inserted) {
      file.fail("the vocabulary gives id " + std::to_string(*id) + " to both \"" +
                *existing->second + "\" and \"" + token + "\"");
    }
    description.vocabulary.emplace_back(token, *id);
  }

  const json *merges = FileReader::find(model, "merges");
  if (merges == nullptr) {
    file.fail("\"model.merges\" is missing");
  }
  if (!merges->is_array()) {
    file.fail("\"model.merges\" is not a list");
  }
  description.merges.reserve(merges->size());
  // A merge's place in the list is its rank. Entries are appended in file order and a bad one
  // throws instead of being skipped, so index n of description.merges is entry n of the file.
  for (std::size_t rank = 0; rank < merges->size(); ++rank) {
    const json &merge = (*merges)[rank];
    const auto path = [rank] { return "model.merges[" + std::to_string(rank) + "]"; };
    // Either "left right" or ["left", "right"].
    if (merge.is_string()) {
      const std::string text = merge.get<std::string>();
      const std::size_t space = text.find(' ');
      // Requires exactly one space with text on both sides. "a b" has its space at 1 and gives "a"
      // and "b"; " b", "a ", "ab" and "a b c" are each caught by one of the four tests.
      if (space == 0 || space == std::string::npos || space + 1 == text.size() ||
          text.find(' ', space + 1) != std::string::npos) {
        file.fail("\"" + path() + "\" is not two tokens separated by one space");
      }
      description.merges.emplace_back(text.substr(0, space), text.substr(space + 1));
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
               merge[1].is_string() && merge[0] != "" && merge[1] != "") {
      // This form can hold tokens that contain a space themselves, which the one-string form
      // cannot express.
      description.merges.emplace_back(merge[0].get<std::string>(), merge[1].get<std::string>());
    } else {
      file.fail("\"" + path() + "\" is not a pair of tokens");
    }
  }
}

// Nothing that truncates, pads or adds tokens around the text is supported.
void readOtherComponents(const FileReader &file, const json &root) {
  for (const char *component : {"truncation", "padding"}) {
    if (FileReader::find(root, component) != nullptr) {
      file.unsupported(component, "set");
    }
  }
  // Optional, unlike the decoder below, which must be present. A ByteLevel post-processor adds no
  // ids, so it needs no entry in the description.
  if (const json *postProcessor = FileReader::find(root, "post_processor")) {
    const std::string type = file.type(*postProcessor, "post_processor");
    if (type != "ByteLevel") {
      file.unsupported("post_processor.type", "\"" + type + "\"");
    }
  }
  const json &decoder = file.object(root, "decoder", "decoder");
  const std::string type = file.type(decoder, "decoder");
  if (type != "ByteLevel") {
    file.unsupported("decoder.type", "\"" + type + "\"");
  }
}

// Keeps the added tokens consistent across both files: one content per id and one id per
// content.
class AddedTokenList {
public:
  // Keeps a reference to the caller's vector, which must outlive this list.
  explicit AddedTokenList(std::vector<AddedToken> &tokens)
      : tokens_(tokens) {}

  void add(const FileReader &file, AddedToken token, const std::string &path) {
    const auto sameId = byId_.find(token.id);
    // The same token listed again under the same id is dropped quietly, as happens when both files
    // list it. If id 5 is "<a>", then 5 with "<a>" is ignored, while 5 with "<b>" fails here and 7
    // with "<a>" fails below.
    if (sameId != byId_.end()) {
      if (sameId->second == token.content) {
        return;
      }
      file.fail("\"" + path + "\" gives id " + std::to_string(token.id) + " to \"" + token.content +
                "\", which is already the id of \"" + sameId->second + "\"");
    }
    const auto sameContent = byContent_.find(token.content);
    if (sameContent != byContent_.end()) {
      file.fail("\"" + path + "\" gives \"" + token.content + "\" the id " +
                std::to_string(token.id) + ", but it already has the id " +
                std::to_string(sameContent->second));
    }
    // Both maps copy the content before the token is moved into the vector; after the move it
    // could no longer be read.
    byId_.emplace(token.id, token.content);
    byContent_.emplace(token.content, token.id);
    tokens_.push_back(std::move(token));
  }

private:
  std::vector<AddedToken> &tokens_;
  std::map<std::int32_t, std::string> byId_;
  std::map<std::string, std::int32_t> byContent_;
};

void readAddedTokens(const FileReader &file, const json &root, AddedTokenList &list) {
  const json *tokens = FileReader::find(root, "added_tokens");
  if (tokens == nullptr) {
    return;
  }
  if (!tokens->is_array()) {
    file.fail("\"added_tokens\" is not a list");
  }
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const std::string path = "added_tokens[" + std::to_string(i) + "]";
    const json &entry = (*tokens)[i];
    if (!entry.is_object()) {
      file.fail("\"" + path + "\" is not an object");
    }
    const json *id = FileReader::find(entry, "id");
    if (id == nullptr) {
      file.fail("\"" + path + ".id\" is missing");
    }
    list.add(file, file.addedToken(entry, file.tokenId(*id, path + ".id"), path), path);
  }
}

// tokenizer_config.json lists added tokens under their ids, written as text.
void readConfigAddedTokens(const FileReader &file, const json &root, AddedTokenList &list) {
  const json *tokens = FileReader::find(root, "added_tokens_decoder");
  if (tokens == nullptr) {
    return;
  }
  if (!tokens->is_object()) {
    file.fail("\"added_tokens_decoder\" is not an object");
  }
  for (const auto &[key, entry] : tokens->items()) {
    const std::string path = "added_tokens_decoder." + key;
    std::int32_t id = 0;
    // The whole key must be a number that fits. "12a" stops before the end, "4294967296" reports
    // an error, and "-0" would parse as 0, so the sign is tested separately.
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (error != std::errc() || end != key.data() + key.size() || id < 0 || key[0] == '-') {
      file.fail("\"" + path + "\" is not named by a token id");
    }
    list.add(file, file.addedToken(entry, id, path), path);
  }
}

} // namespace

TokenizerDescription readTokenizerDescription(const std::filesystem::path &folder) {
  TokenizerDescription description;
  AddedTokenList addedTokens(description.addedTokens);

  const FileReader tokenizer(folder / tokenizerFileName);
  const json tokenizerRoot = tokenizer.parse();
  readNormalizer(tokenizer, tokenizerRoot, description);
  readPreTokenizer(tokenizer, tokenizerRoot, description);
  readModel(tokenizer, tokenizerRoot, description);
  readOtherComponents(tokenizer, tokenizerRoot);
  readAddedTokens(tokenizer, tokenizerRoot, addedTokens);

  // This file is required too: parse throws when it is missing, even if tokenizer.json already
  // lists every added token.
  const FileReader config(folder / tokenizerConfigFileName);
  readConfigAddedTokens(config, config.parse(), addedTokens);
  return description;
}

} // namespace talvoro
