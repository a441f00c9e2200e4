/*
 * Checks a scan for the highest token id in a tokenizer folder. The result is compared with the
 * maximum found by the full tokenizer reader, then with edited copies of the JSON files, and
 * finally broken or absent files must raise TokenizerError.
 */
#include "Qwen3TTS/Models/TokenizerIdScan.h"
#include "Tokenizer/TokenizerDescription.h"
#include "Tokenizer/TokenizerError.h"
#include "tests/Support/TemporaryFolder.h"
#include "tools/TestModels/TestModelFolder.h"
#include "tools/TestModels/TestTokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace {

using nlohmann::json;
using talvoro::testmodels::testTokenizerConfigJson;
using talvoro::testmodels::testTokenizerJson;
using talvoro::testmodels::writeJsonFile;

TEST(TokenizerIdScan, FindsTheHighestIdTheTokenizersReaderFinds) {
  const TemporaryFolder folder;
  talvoro::testmodels::writeTestTokenizer(folder.path());
  const talvoro::TokenizerDescription description =
      talvoro::readTokenizerDescription(folder.path());
  // Starts below any valid id, so that id 0 would still count. Vocabulary and added tokens are
  // both searched because either may hold the maximum.
  std::int64_t highest = -1;
  for (const auto &[token, id] : description.vocabulary) {
    highest = std::max<std::int64_t>(highest, id);
  }
  for (const auto &added : description.addedTokens) {
    highest = std::max<std::int64_t>(highest, added.id);
  }
  EXPECT_EQ(qwen3tts::highestTokenizerId(folder.path()), highest);
  EXPECT_EQ(highest, talvoro::testmodels::ttsEosTokenId);
}

// The first three edits place a higher id where ids belong: as a vocabulary value, as an added
// token's id, and as a key of added_tokens_decoder. The last scatters 900000 elsewhere, including
// an "id" inside a decoder entry, whose key is what counts, and the maximum must not move.
TEST(TokenizerIdScan, CountsIdsOnlyWhereTheyStand) {
  const struct {
    const char *name;
    std::function<void(json &tokenizer, json &config)> edit;
    std::int64_t highest;
  } cases[] = {
      {"vocabulary id", [](json &t, json &) { t["model"]["vocab"]["zz"] = 170000; }, 170000},
      {"added token", [](json &t, json &) { t["added_tokens"][0]["id"] = 180000; }, 180000},
      {"configuration's added token",
       [](json &, json &c) { c["added_tokens_decoder"]["190000"] = json::object(); }, 190000},
      {"other numbers",
       [](json &t, json &c) {
         t["truncation"] = {{"max_length", 900000}};
         t["model"]["dropout"] = 900000;
         t["model"]["merges"].push_back(json::array({900000, 900001}));
         t["added_tokens"][0]["extra"] = {{"id", 900000}};
         c["model_max_length"] = 900000;
         c["added_tokens_decoder"]["151644"]["id"] = 900000;
       },
       talvoro::testmodels::ttsEosTokenId},
  };
  for (const auto &c : cases) {
    const TemporaryFolder folder;
    // Fresh copies for each case, so one edit cannot leak into the next.
    json tokenizer = testTokenizerJson();
    json config = testTokenizerConfigJson();
    c.edit(tokenizer, config);
    writeJsonFile(folder.path() / "tokenizer.json", tokenizer);
    writeJsonFile(folder.path() / "tokenizer_config.json", config);
    EXPECT_EQ(qwen3tts::highestTokenizerId(folder.path()), c.highest) << c.name;
  }
}

TEST(TokenizerIdScan, UnreadableFilesAreTokenizerErrors) {
  const TemporaryFolder folder;
  EXPECT_THROW(qwen3tts::highestTokenizerId(folder.path()), talvoro::TokenizerError);
  talvoro::testmodels::writeTestTokenizer(folder.path());
  // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
  // before the scan. The tokenizer.json written just before stays intact, which leaves the
  // configuration as the only cause of the error.
  std::ofstream(folder.path() / "tokenizer_config.json") << "{\"added_tokens_decoder\": {";
  EXPECT_THROW(qwen3tts::highestTokenizerId(folder.path()), talvoro::TokenizerError);
}

} // namespace
