#include "Tokenizer/BpeModel.h"

#include "Tokenizer/ByteLevel.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Ids = std::vector<std::int32_t>;

// Byte tokens at ids 0–255 (id = byte), then the merges below at 256 onwards, in this rank order.
talvoro::BpeModel handModel() {
  std::vector<std::pair<std::string, std::int32_t>> vocabulary;
  for (unsigned byte = 0; byte < 256; ++byte) {
    vocabulary.emplace_back(talvoro::toByteLevel(std::string(1, static_cast<char>(byte))),
                            static_cast<std::int32_t>(byte));
  }
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"a", "b"},  // 0 → ab  256
      {"b", "c"},  // 1 → bc  257
      {"ab", "c"}, // 2 → abc 258
      {"c", "d"},  // 3 → cd  259
      {"bc", "d"}, // 4 → bcd 260
      {"a", "a"},  // 5 → aa  261
  };
  for (const auto &[left, right] : merges) {
    vocabulary.emplace_back(left + right, static_cast<std::int32_t>(vocabulary.size()));
  }
  return talvoro::BpeModel(vocabulary, merges);
}

TEST(BpeModel, MergesApplyInRankOrder) {
  struct Case {
    const char *piece;
    Ids ids;
  };
  const Case cases[] = {
      {"abc", {258}},       // ab (0), then ab+c (2)
      {"bcd", {260}},       // bc (1), then bc+d (4)
      {"abcd", {258, 'd'}}, // ab (0) beats bc (1); then abc (2) beats cd (3); abc+d is no merge
      {"cdab", {259, 256}}, // two independent merges
      {"aab", {'a', 256}},  // a+b (0) beats the leftmost a+a (5)
      {"bcab", {257, 256}}, // ab (0) first, then bc (1)
      {"aaa", {261, 'a'}},  // equal ranks: the leftmost first
      {"aaaa", {261, 261}},
      {"xyz", {'x', 'y', 'z'}},
      {"\xC3\xA9", {0xC3, 0xA9}}, // no merge: one id per byte
      {"", {}},
  };
  const talvoro::BpeModel model = handModel();
  for (const Case &c : cases) {
    Ids ids;
    model.encode(c.piece, ids);
    EXPECT_EQ(ids, c.ids) << c.piece;
  }
}

TEST(BpeModel, LongPieceMergesThroughout) {
  // 5000 × "abcd" as one piece: every "abcd" folds to abc, d.
  std::string piece;
  Ids expected;
  for (int i = 0; i < 5000; ++i) {
    piece += "abcd";
    expected.insert(expected.end(), {258, 'd'});
  }
  Ids ids;
  handModel().encode(piece, ids);
  EXPECT_EQ(ids, expected);
}

} // namespace
