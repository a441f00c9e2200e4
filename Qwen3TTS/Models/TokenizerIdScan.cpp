/*
 * Finds the largest token id in a model folder by streaming two tokenizer files through one JSON
 * event handler. highestTokenizerId runs scan on both files with the same IdScanner, so the
 * highest id carries over from the first to the second. The scanner keeps a stack of the open
 * objects and arrays, and compares it with the few paths at which ids stand.
 */
#include "Qwen3TTS/Models/TokenizerIdScan.h"

#include "Array/JSONText.h"
#include "Tokenizer/TokenizerDescription.h"
#include "Tokenizer/TokenizerError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <vector>

namespace qwen3tts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// As the tokenizer's own reader allows.
constexpr std::uintmax_t maximumFileSize = 64u << 20;

// Follows where each JSON event lies and keeps the largest id seen at these places:
//   tokenizer.json         model.vocab.<token>: id        added_tokens[i].id: id
//   tokenizer_config.json  added_tokens_decoder."<id>": {...}
class IdScanner : public nlohmann::json_sax<json> {
public:
  // Stays at -1 when neither file holds an id.
  std::int64_t highest = -1;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t number) override { return id(number); }
  bool number_unsigned(number_unsigned_t number) override {
    // A number above INT64_MAX is held at that limit; a plain cast would make it negative, and the
    // maximum would then pass over it.
    return id(static_cast<std::int64_t>(std::min<number_unsigned_t>(number, INT64_MAX)));
  }
  bool number_float(number_float_t, const string_t &) override { return true; }
  bool string(string_t &) override { return true; }
  bool binary(binary_t &) override { return true; }
  bool key(string_t &name) override {
    frames_.back().key = name;
    return true;
  }
  bool start_object(std::size_t) override {
    // Tested before open pushes the new object, so the top frame still holds the member's name,
    // which is the id. A name that does not begin with a number leaves number at -1, which cannot
    // raise highest.
    if (at({"added_tokens_decoder", ""})) {
      std::int64_t number = -1;
      const std::string &name = frames_.back().key;
      std::from_chars(name.data(), name.data() + name.size(), number);
      highest = std::max(highest, number);
    }
    return open(false);
  }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
    return false;
  }

private:
  struct Frame {
    bool array = false;
    std::string key; // of the member being read, in an object
  };

  bool open(bool array) {
    frames_.push_back({array, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  bool id(std::int64_t number) {
    if (at({"model", "vocab", ""}) || at({"added_tokens", "", "id"})) {
      highest = std::max(highest, number);
    }
    return true;
  }
  // Whether the current place is the path of member keys given, "" standing for any key or
  // array element.
  bool at(const std::vector<std::string> &path) const {
    // The depth must match exactly, so an "id" nested deeper inside an added token is not counted.
    if (frames_.size() != path.size()) {
      return false;
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (!path[i].empty() && (frames_[i].array || frames_[i].key != path[i])) {
        return false;
      }
    }
    return true;
  }

  std::vector<Frame> frames_;
};

void scan(const fs::path &file, IdScanner &scanner) {
  const auto fail = [&file](const std::string &problem) {
    throw talvoro::TokenizerError(file.string() + ": " + problem);
  };
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) {
    fail("cannot be read (" + error.message() + ")");
  }
  if (size > maximumFileSize) {
    fail("is larger than 64 MiB");
  }
  std::string contents(static_cast<std::size_t>(size), '\0');
  std::ifstream stream(file, std::ios::binary);
  stream.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Also catches a file that became shorter after its size was taken. An empty file passes here
  // and is refused by the parser.
  if (!stream || stream.gcount() != static_cast<std::streamsize>(contents.size())) {
    fail("cannot be read");
  }
  if (!nd::saxParseJSON(contents, &scanner)) {
    fail("is not valid JSON");
  }
}

} // namespace

std::int64_t highestTokenizerId(const fs::path &folder) {
  IdScanner scanner;
  scan(folder / talvoro::tokenizerFileName, scanner);
  scan(folder / talvoro::tokenizerConfigFileName, scanner);
  return scanner.highest;
}

} // namespace qwen3tts
