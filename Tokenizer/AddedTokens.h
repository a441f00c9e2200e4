#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

// A token matched whole in the text before any other processing, such as "<|im_start|>".
struct AddedToken {
  std::int32_t id;
  std::string content;
};

// Finds added tokens in text: of the tokens that start at the leftmost possible place, the longest.
class AddedTokens {
public:
  explicit AddedTokens(const std::vector<AddedToken> &tokens);

  struct Match {
    std::size_t begin;
    std::size_t end;
    std::int32_t id;
  };

  // The first token lying wholly inside text[from, to), if any.
  std::optional<Match> findFirst(std::string_view text, std::size_t from, std::size_t to) const;

private:
  // A trie over the tokens' bytes; node 0 is the root.
  struct Node {
    std::map<unsigned char, std::size_t> children;
    std::optional<std::int32_t> id;
  };
  std::vector<Node> nodes_;
};

} // namespace talvoro
