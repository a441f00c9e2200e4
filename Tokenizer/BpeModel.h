#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvoro {

// Byte-level byte-pair encoding: a piece of text starts as one token per byte, and adjacent
// tokens are merged by the listed merges, the lowest rank (earliest in the list) first and, among
// equal ranks, the leftmost first, until no listed merge applies.
class BpeModel {
public:
  // vocabulary: byte-level token text and id; merges: the two token texts of each merge, in rank
  // order. Throws TokenizerError when a byte has no token or a merge names a token that the
  // vocabulary lacks or repeats an earlier merge.
  BpeModel(const std::vector<std::pair<std::string, std::int32_t>> &vocabulary,
           const std::vector<std::pair<std::string, std::string>> &merges);

  // Appends the ids of one pre-tokenized piece, given as raw bytes.
  void encode(std::string_view piece, std::vector<std::int32_t> &ids) const;

private:
  struct Merge {
    std::uint32_t rank;
    std::int32_t merged;
  };

  const Merge *findMerge(std::int32_t left, std::int32_t right) const;

  std::array<std::int32_t, 256> byteIds_{};
  std::unordered_map<std::uint64_t, Merge> merges_;
};

} // namespace talvoro
