/*
 * Checks what Tokenizer::load accepts from a folder with a tokenizer description and its config,
 * and how it reports what it refuses. The tests begin with a small test tokenizer, change its JSON
 * or damage one of its files in a temporary folder, and then load that folder. Refusals go through
 * loadError, which wants a TokenizerError whose message starts with the path of the file at fault.
 * Accepted variants go through loadChanged and are judged by the ids or the text they produce.
 */
#include "Tokenizer/Tokenizer.h"

#include "tests/Support/TemporaryFolder.h"
#include "Tokenizer/TokenizerError.h"
#include "tools/TestModels/TestTokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Ids = std::vector<std::int32_t>;
namespace test = talvoro::testmodels;

// These names serve both to write the files and to build the path that an error message must start
// with.
constexpr const char *tokenizerFile = "tokenizer.json";
constexpr const char *configFile = "tokenizer_config.json";

// The temporary stream is closed at the end of the statement, so the contents are on disk before
// load opens the file. Binary mode keeps line ends as given.
void writeFile(const std::filesystem::path &path, const std::string &contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Writes the test tokenizer after a change to either file's JSON.
void writeChanged(const std::filesystem::path &folder,
                  const std::function<void(json &tokenizer, json &config)> &change) {
  // Both documents are local copies, so a change made for one case cannot leak into the next.
  json tokenizer = test::testTokenizerJson();
  json config = test::testTokenizerConfigJson();
  change(tokenizer, config);
  writeFile(folder / tokenizerFile, tokenizer.dump());
  writeFile(folder / configFile, config.dump());
}

// The message of the load's error, which must start with the damaged file's path.
std::string loadError(const std::filesystem::path &folder, const char *file) {
  // Only TokenizerError is caught. An exception of another type leaves this function, and gtest
  // reports it as a failure of the test.
  try {
    talvoro::Tokenizer::load(folder);
  } catch (const talvoro::TokenizerError &error) {
    const std::string message = error.what();
    const std::string prefix = (folder / file).string() + ": ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    // A failed EXPECT does not stop the function, so the message may be shorter than the prefix.
    // Without std::min, substr would then throw out_of_range.
    return message.substr(std::min(prefix.size(), message.size()));
  }
  // The empty text returned after this failure contains none of the expected problems, so the
  // caller's check fails as well.
  ADD_FAILURE() << "the tokenizer loaded";
  return {};
}

// Returns a reference into the document, so that assigning to the result edits the tokenizer
// itself. Step 0 is the Split and step 1 the ByteLevel.
json &preTokenizerStep(json &tokenizer, int step) {
  return tokenizer["pre_tokenizer"]["pretokenizers"][step];
}

TEST(TokenizerLoad, RefusesDamagedOrUnsupportedDescriptions) {
  struct Case {
    const char *file;
    std::function<void(json &tokenizer, json &config)> change;
    const char *problem;
  };
  // Some rows rest on a detail. 4294967296 is 2^32, which would become 0 if it were cut to 32 bits
  // before the range check. Id 98 already belongs to "b". Erasing use_regex is reported as true,
  // because an absent flag counts as set.
  const Case cases[] = {
      {tokenizerFile, [](json &t, json &) { t = json::array(); }, "is not a JSON object"},
      {tokenizerFile, [](json &t, json &) { t["model"]["type"] = "WordPiece"; },
       "\"model.type\" is \"WordPiece\", which is not supported"},
      {tokenizerFile, [](json &t, json &) { t["model"].erase("vocab"); },
       "\"model.vocab\" is missing"},
      {tokenizerFile, [](json &t, json &) { t["model"]["vocab"]["a"] = -1; },
       "\"model.vocab.a\" is -1, outside the token ids 0 to 2147483647"},
      {tokenizerFile, [](json &t, json &) { t["model"]["vocab"]["a"] = 4294967296; },
       "\"model.vocab.a\" is 4294967296, outside the token ids"},
      {tokenizerFile, [](json &t, json &) { t["model"]["vocab"]["a"] = "97"; },
       "\"model.vocab.a\" is not an integer"},
      {tokenizerFile, [](json &t, json &) { t["model"]["vocab"]["a"] = 98; },
       "the vocabulary gives id 98 to both"},
      {tokenizerFile, [](json &t, json &) { t["model"]["vocab"].erase("Ġ"); },
       "the vocabulary lacks the token \"Ġ\" of byte 0x20"},
      {tokenizerFile, [](json &t, json &) { t["model"].erase("merges"); },
       "\"model.merges\" is missing"},
      {tokenizerFile, [](json &t, json &) { t["model"]["merges"][0] = "ab"; },
       "\"model.merges[0]\" is not two tokens separated by one space"},
      {tokenizerFile,
       [](json &t, json &) {
         // The pair has the right length, but its second item is a number, so it is the type of
         // the item that must be refused.
         t["model"]["merges"][0] = json::array({"a", 1});
       },
       "\"model.merges[0]\" is not a pair of tokens"},
      {tokenizerFile,
       [](json &t, json &) {
         // "q" is a token of the vocabulary and "§§" is not, so the message has to name the half
         // that is absent.
         t["model"]["merges"].push_back(json::array({"q", "§§"}));
       },
       "(\"q §§\"): \"§§\" is not in the vocabulary"},
      {tokenizerFile,
       [](json &t, json &) { t["model"]["merges"].push_back(t["model"]["merges"][0]); },
       "repeats merge 0"},
      {tokenizerFile, [](json &t, json &) { t["model"]["dropout"] = 0.1; },
       "\"model.dropout\" is set, which is not supported"},
      {tokenizerFile, [](json &t, json &) { t["model"]["ignore_merges"] = true; },
       "\"model.ignore_merges\" is true, which is not supported"},
      {tokenizerFile,
       [](json &t, json &) {
         // A braced list whose items are all pairs starting with a string becomes a JSON object,
         // here {"type": "NFKC"}.
         t["normalizer"] = {{"type", "NFKC"}};
       },
       "\"normalizer.type\" is \"NFKC\", which is not supported"},
      {tokenizerFile, [](json &t, json &) { t.erase("pre_tokenizer"); },
       "\"pre_tokenizer\" is missing"},
      {tokenizerFile, [](json &t, json &) { t["pre_tokenizer"]["pretokenizers"].erase(1); },
       "is not a Split followed by a ByteLevel"},
      {tokenizerFile, [](json &t, json &) { preTokenizerStep(t, 0)["behavior"] = "Removed"; },
       "\"pre_tokenizer.pretokenizers[0].behavior\" is \"Removed\", which is not supported"},
      {tokenizerFile, [](json &t, json &) { preTokenizerStep(t, 0)["pattern"]["Regex"] = "(a"; },
       "the split pattern does not compile"},
      {tokenizerFile, [](json &t, json &) { preTokenizerStep(t, 1).erase("use_regex"); },
       "\"pre_tokenizer.pretokenizers[1].use_regex\" is true, which is not supported"},
      {tokenizerFile,
       [](json &t, json &) {
         t["post_processor"] = {{"type", "TemplateProcessing"}};
       },
       "\"post_processor.type\" is \"TemplateProcessing\", which is not supported"},
      {tokenizerFile, [](json &t, json &) { t.erase("decoder"); }, "\"decoder\" is missing"},
      {tokenizerFile,
       [](json &t, json &) {
         t["truncation"] = {{"max_length", 8}};
       },
       "\"truncation\" is set, which is not supported"},
      {tokenizerFile, [](json &t, json &) { t["added_tokens"][1]["rstrip"] = true; },
       "\"added_tokens[1].rstrip\" is true, which is not supported"},
      {tokenizerFile, [](json &t, json &) { t["added_tokens"][0]["content"] = ""; },
       "\"added_tokens[0].content\" is empty"},
      {tokenizerFile, [](json &t, json &) { t["added_tokens"][1]["id"] = test::imStartTokenId; },
       "gives id 151644 to \"<|im_end|>\", which is already the id of \"<|im_start|>\""},
      {tokenizerFile,
       [](json &t, json &) {
         // 65 is the id of the byte token "A". An added token may not take an id that the
         // vocabulary gives to a different text.
         t["added_tokens"].push_back({{"id", 65}, {"content", "<|x|>"}});
       },
       "the added token \"<|x|>\" has id 65, which is the vocabulary's \"A\""},
      {configFile, [](json &, json &c) { c = json::array(); }, "is not a JSON object"},
      {configFile,
       [](json &, json &c) { c["added_tokens_decoder"]["151645"]["content"] = "<|other|>"; },
       "gives id 151645 to \"<|other|>\", which is already the id of \"<|im_end|>\""},
      {configFile,
       [](json &, json &c) {
         // The config lists its tokens under their ids, written as strings. "-3" is a number but
         // lies outside the range of token ids.
         c["added_tokens_decoder"]["-3"] = {{"content", "<|x|>"}};
       },
       "\"added_tokens_decoder.-3\" is not named by a token id"},
  };
  for (const Case &c : cases) {
    const TemporaryFolder folder;
    writeChanged(folder.path(), c.change);
    const std::string message = loadError(folder.path(), c.file);
    // The problem is searched for as a part of the message, so a row can leave out details such as
    // the index of a merge.
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
  }
}

TEST(TokenizerLoad, RefusesMissingUnreadableOrHugeFiles) {
  struct Case {
    const char *file;
    std::function<void(const std::filesystem::path &)> damage;
    const char *problem;
  };
  // 65u << 20 is 65 MiB, just over the limit. resize_file fills the added space with zero bytes,
  // which are no JSON either, so this row also pins that the size is checked before the contents
  // are parsed.
  const Case cases[] = {
      {tokenizerFile, [](const auto &path) { std::filesystem::remove(path); }, "cannot be read"},
      {configFile, [](const auto &path) { std::filesystem::remove(path); }, "cannot be read"},
      {tokenizerFile, [](const auto &path) { writeFile(path, "{\"model\": "); },
       "is not valid JSON"},
      {configFile, [](const auto &path) { writeFile(path, ""); }, "is not valid JSON"},
      {tokenizerFile, [](const auto &path) { std::filesystem::resize_file(path, 65u << 20); },
       "is larger than 64 MiB"},
  };
  for (const Case &c : cases) {
    const TemporaryFolder folder;
    // Here the files start out complete and the damage is done on disk, since a missing, cut or
    // oversized file cannot be expressed as a change to the JSON.
    test::writeTestTokenizer(folder.path());
    c.damage(folder.path() / c.file);
    const std::string message = loadError(folder.path(), c.file);
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
  }
}

// The returned tokenizer outlives the TemporaryFolder it was loaded from, so the tests encode and
// decode after that object is gone.
talvoro::Tokenizer loadChanged(const std::function<void(json &tokenizer, json &config)> &change) {
  const TemporaryFolder folder;
  writeChanged(folder.path(), change);
  return talvoro::Tokenizer::load(folder.path());
}

TEST(TokenizerLoad, ReadsEitherMergeSpelling) {
  const auto asText = loadChanged([](json &t, json &) {
    // Turns each merge from a pair such as ["a", "b"] into the single text "a b", the other
    // spelling that load accepts.
    for (json &merge : t["model"]["merges"]) {
      merge = merge[0].get<std::string>() + " " + merge[1].get<std::string>();
    }
  });
  const auto asPairs = loadChanged([](json &, json &) {});
  const std::string text = "The quick brown fox, déjà vu, Привет, 你好";
  EXPECT_EQ(asText.encode(text), asPairs.encode(text));
  // Without merges there would be one id per byte. Fewer ids than bytes shows that merges were
  // applied, so the equality above cannot hold merely because both spellings were ignored.
  EXPECT_LT(asPairs.encode(text).size(), text.size());
}

TEST(TokenizerLoad, TakesAddedTokensThatOnlyTheConfigLists) {
  // With the entry gone from tokenizer.json, the id has to come from the config's
  // added_tokens_decoder.
  const auto tokenizer = loadChanged([](json &t, json &) { t["added_tokens"].erase(2); });
  EXPECT_EQ(tokenizer.encode(test::ttsPadToken), Ids{test::ttsPadTokenId});
}

TEST(TokenizerLoad, NormalisesOnlyWhenTheFileSaysSo) {
  // The text is "e" followed by the combining accent U+0301. With the normalizer in place it would
  // come back as the single character "é".
  const auto tokenizer = loadChanged([](json &t, json &) { t["normalizer"] = nullptr; });
  EXPECT_EQ(tokenizer.decode(tokenizer.encode("Cafe\xCC\x81")), "Cafe\xCC\x81");
}

} // namespace
