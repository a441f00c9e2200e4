/*
 * Builds a byte trie from the added tokens once, then walks it from each start position in a text
 * range until one position yields a token.
 */
#include "Tokenizer/AddedTokens.h"

namespace talvoro {

AddedTokens::AddedTokens(const std::vector<AddedToken> &tokens)
    : nodes_(1) {
  for (const AddedToken &token : tokens) {
    std::size_t node = 0;
    for (const char byte : token.content) {
      const auto key = static_cast<unsigned char>(byte);
      const auto found = nodes_[node].children.find(key);
      if (found != nodes_[node].children.end()) {
        node = found->second;
      } else {
        // Growing the vector may move its nodes, so children hold indices and nodes_[node] is
        // looked up afresh afterwards.
        nodes_.emplace_back();
        nodes_[node].children.emplace(key, nodes_.size() - 1);
        node = nodes_.size() - 1;
      }
    }
    // Of two tokens with the same text, the later id wins. An empty token marks the root, which
    // findFirst never reports.
    nodes_[node].id = token.id;
  }
}

std::optional<AddedTokens::Match> AddedTokens::findFirst(std::string_view text, std::size_t from,
                                                         std::size_t to) const {
  for (std::size_t begin = from; begin < to; ++begin) {
    std::optional<Match> longest;
    std::size_t node = 0;
    for (std::size_t end = begin; end < to; ++end) {
      const auto found = nodes_[node].children.find(static_cast<unsigned char>(text[end]));
      if (found == nodes_[node].children.end()) {
        break;
      }
      node = found->second;
      if (nodes_[node].id) {
        // The walk goes on after a match: with tokens "<a" and "<ab", the text "<abc" gives "<ab".
        longest = Match{begin, end + 1, *nodes_[node].id};
      }
    }
    if (longest) {
      return longest;
    }
  }
  return std::nullopt;
}

} // namespace talvoro
