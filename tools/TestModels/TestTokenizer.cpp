/*
 * Trains a tiny byte-level BPE tokenizer on a fixed sample and writes it out as two JSON files.
 * The sample is cut into words of raw bytes, merges are learnt from the word counts, and only then
 * are the tokens respelled as printable text for the JSON. The order of the learnt merges matters
 * twice: it is their priority when encoding and it decides their ids. Both files take the special
 * tokens from one table, so their ids and flags agree.
 */
#include "tools/TestModels/TestTokenizer.h"

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace talvoro::testmodels {
namespace {

using nlohmann::json;

// An upper limit: with the 256 byte tokens the vocabulary has at most 556 entries, far below the
// marker ids.
constexpr std::size_t mergeCount = 300;

// The sample the merges are learnt from. The role lines come often enough that their words
// become single tokens early.
constexpr const char *sampleText[] = {
    "assistant\nuser\nassistant\nuser\nassistant\nuser\nassistant\nuser\n",
    "assistant\nuser\nassistant\nuser\nassistant\nuser\nassistant\nuser\n",
    "assistant\nuser\nassistant\nuser\nassistant\nuser\nassistant\nuser\n",
    "The quick brown fox jumps over the lazy dog. The dog sleeps in the sun all day.\n",
    "Speak this text in a calm and warm voice, then read the next line of the script.\n",
    "A cheerful young female voice with high pitch, speaking slowly and clearly.\n",
    "Le café est déjà prêt, et la forêt est très belle en été.\n",
    "Der Bär läuft über die Straße, und die Kinder spielen draußen.\n",
    "El niño habla español con su señora madre en la mañana.\n",
    "Привет, как дела? Сегодня хорошая погода, и мы гуляем в парке.\n",
    "你好，世界。今天天气很好，我们在公园里散步。你好，朋友。\n",
    "こんにちは、世界。今日はいい天気ですね。こんにちは。\n",
    "안녕하세요, 세계. 오늘 날씨가 좋네요. 안녕하세요.\n",
    "In 2024 the model spoke 10 languages; in 2025 it speaks them better.\n",
};

using Word = std::vector<std::string>;

// Splits the sample into words the way the split pattern roughly does: a space stays with the
// word after it and a line feed is a word of its own. Each word starts as its byte tokens.
std::map<Word, int> sampleWords() {
  // "The dog\n" becomes "The", " dog" and "\n". Equal words from different lines share one entry,
  // whose count later weighs their pairs.
  std::map<Word, int> counts;
  for (const char *line : sampleText) {
    std::string word;
    const auto flush = [&] {
      if (word.empty()) {
        return;
      }
      Word symbols;
      // The split is by byte, not by character: "é" starts as the two symbols 0xC3 and 0xA9, and
      // only a merge can join them.
      for (const char byte : word) {
        symbols.push_back(std::string(1, byte));
      }
      ++counts[symbols];
      word.clear();
    };
    // A space closes the word before it and opens the next one, while a line feed is closed again
    // at once, so it never joins with its neighbours.
    for (const char *c = line; *c != '\0'; ++c) {
      if (*c == ' ' || *c == '\n') {
        flush();
      }
      word += *c;
      if (*c == '\n') {
        flush();
      }
    }
    flush();
  }
  return counts;
}

// Learns merges: repeatedly the most frequent adjacent pair (ties: the smallest pair), until
// mergeCount merges exist or every word is one token. Tokens here are raw bytes.
std::vector<std::pair<std::string, std::string>> learnMerges() {
  // The result depends on nothing but the sample: ordered maps make each pass visit words and
  // pairs in the same order, so the ids are equal on every run.
  std::map<Word, int> words = sampleWords();
  std::vector<std::pair<std::string, std::string>> merges;
  while (merges.size() < mergeCount) {
    std::map<std::pair<std::string, std::string>, int> pairs;
    for (const auto &[word, count] : words) {
      for (std::size_t i = 0; i + 1 < word.size(); ++i) {
        // A pair counts once for each place in the word, times the word's occurrences.
        pairs[{word[i], word[i + 1]}] += count;
      }
    }
    const std::pair<std::string, std::string> *best = nullptr;
    int bestCount = 0;
    for (const auto &[pair, count] : pairs) {
      // The map runs in ascending order, so the strict comparison keeps the smallest pair on a
      // tie; with >= the largest would win.
      if (count > bestCount) {
        best = &pair;
        bestCount = count;
      }
    }
    if (best == nullptr) {
      break;
    }
    const auto merge = *best;
    merges.push_back(merge);
    std::map<Word, int> merged;
    for (const auto &[word, count] : words) {
      Word next;
      for (std::size_t i = 0; i < word.size(); ++i) {
        // Replaces from left to right without overlap: merging (a, a) in "aaa" gives "aa", "a".
        // The extra step of i skips the right half just used up.
        if (i + 1 < word.size() && word[i] == merge.first && word[i + 1] == merge.second) {
          next.push_back(merge.first + merge.second);
          ++i;
        } else {
          next.push_back(word[i]);
        }
      }
      merged[next] += count;
    }
    words = std::move(merged);
  }
  return merges;
}

// Printable Latin-1 bytes stand for themselves in the byte-level spelling; the others for U+0100
// onwards, in ascending byte order.
bool standsForItself(unsigned byte) {
  return (byte >= 0x21 && byte <= 0x7e) || (byte >= 0xa1 && byte <= 0xac) || byte >= 0xae;
}

// Counts the lower bytes that also need a substitute. For a space (0x20) all 32 lower bytes do,
// which gives U+0120; a line feed (0x0A) gives U+010A. No two bytes share a code point, so the
// spelling can be reversed.
unsigned byteCodepoint(unsigned byte) {
  if (standsForItself(byte)) {
    return byte;
  }
  unsigned codepoint = 0x100;
  for (unsigned lower = 0; lower < byte; ++lower) {
    codepoint += standsForItself(lower) ? 0 : 1;
  }
  return codepoint;
}

// Makes any byte string valid UTF-8, which JSON output requires; a merge may end in the middle of
// a character. Two-byte sequences are enough because the highest substitute is U+0143. A space
// becomes U+0120, stored as 0xC4 0xA0.
std::string byteLevel(const std::string &bytes) {
  std::string out;
  for (const char byte : bytes) {
    // Without the unsigned cast, bytes from 0x80 up would turn into huge values where char is
    // signed.
    const unsigned codepoint = byteCodepoint(static_cast<unsigned char>(byte));
    if (codepoint < 0x80) {
      out += static_cast<char>(codepoint);
    } else {
      out += static_cast<char>(0xc0 | (codepoint >> 6));
      out += static_cast<char>(0x80 | (codepoint & 0x3f));
    }
  }
  return out;
}

struct Marker {
  std::int32_t id;
  const char *content;
};

// The one source of special tokens for both JSON files; a marker added here reaches both.
constexpr Marker markers[] = {
    {imStartTokenId, imStartToken}, {imEndTokenId, imEndToken},   {ttsPadTokenId, ttsPadToken},
    {ttsBosTokenId, ttsBosToken},   {ttsEosTokenId, ttsEosToken},
};

// Leaves out the id, since the two files place it differently: one as a field of the entry, the
// other as the key.
json markerEntry(const Marker &marker) {
  return {{"content", marker.content}, {"lstrip", false},      {"normalized", false},
          {"rstrip", false},           {"single_word", false}, {"special", true}};
}

// Splitting by regex is off because the Split step before it has already cut the text; this part
// only maps bytes to their printable spelling and back.
json byteLevelComponent() {
  return {{"type", "ByteLevel"},
          {"add_prefix_space", false},
          {"trim_offsets", false},
          {"use_regex", false}};
}

} // namespace

json testTokenizerJson() {
  // The merges are learnt on the first call only; later calls copy the stored result.
  // Initialisation of a local static is thread-safe.
  static const json description = []() -> json {
    json vocabulary = json::object();
    for (unsigned byte = 0; byte < 256; ++byte) {
      vocabulary[byteLevel(std::string(1, static_cast<char>(byte)))] = byte;
    }
    json merges = json::array();
    for (const auto &[left, right] : learnMerges()) {
      const std::string leftToken = byteLevel(left);
      const std::string rightToken = byteLevel(right);
      merges.push_back(json::array({leftToken, rightToken}));
      // Ids continue from 256 in merge order. If two merges spell the same token, emplace keeps
      // the first entry and the size does not grow, so the ids stay without gaps.
      vocabulary.emplace(leftToken + rightToken, vocabulary.size());
    }

    json addedTokens = json::array();
    for (const Marker &marker : markers) {
      json entry = markerEntry(marker);
      entry["id"] = marker.id;
      addedTokens.push_back(entry);
    }

    return {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", addedTokens},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers", json::array({{{"type", "Split"},
                                          {"pattern", {{"Regex", testSplitPattern}}},
                                          {"behavior", "Isolated"},
                                          {"invert", false}},
                                         byteLevelComponent()})}}},
        {"post_processor", byteLevelComponent()},
        {"decoder", byteLevelComponent()},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"ignore_merges", false},
          {"vocab", vocabulary},
          {"merges", merges}}},
    };
  }();
  return description;
}

json testTokenizerConfigJson() {
  json decoder = json::object();
  for (const Marker &marker : markers) {
    decoder[std::to_string(marker.id)] = markerEntry(marker);
  }
  return {{"added_tokens_decoder", decoder},
          {"bos_token", nullptr},
          {"eos_token", imEndToken},
          {"model_max_length", 32768}};
}

void writeTestTokenizer(const std::filesystem::path &folder) {
  // Both documents are complete before the first file is opened.
  const std::pair<const char *, json> files[] = {
      {"tokenizer.json", testTokenizerJson()},
      {"tokenizer_config.json", testTokenizerConfigJson()},
  };
  for (const auto &[name, contents] : files) {
    std::ofstream stream(folder / name, std::ios::binary | std::ios::trunc);
    stream << contents.dump(2);
    // Closing flushes the buffer, so the check below also catches a write that fails only at the
    // end, as well as a folder that does not exist.
    stream.close();
    if (!stream) {
      throw std::runtime_error("cannot write " + (folder / name).string());
    }
  }
}

} // namespace talvoro::testmodels
