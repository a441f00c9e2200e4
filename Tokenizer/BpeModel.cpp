/*
 * Turns the vocabulary and the merge list into id tables, then encodes a piece by merging adjacent
 * symbols. The constructor resolves bytes and merge parts to ids, so encode works on integers and
 * each findMerge is one hash lookup. The working state of encode is local, and it leaves the model
 * unchanged.
 */
#include "Tokenizer/BpeModel.h"

#include "Tokenizer/ByteLevel.h"
#include "Tokenizer/TokenizerError.h"

#include <cstdio>
#include <functional>
#include <queue>

namespace talvoro {
namespace {

std::uint64_t pairKey(std::int32_t left, std::int32_t right) {
  // The left id fills the upper 32 bits, so (1, 2) gives 0x0000000100000002 and differs from (2,
  // 1). Going through uint32_t stops the sign bits of a negative id from spreading into the other
  // half.
  return (std::uint64_t{static_cast<std::uint32_t>(left)} << 32) |
         static_cast<std::uint32_t>(right);
}

std::string mergeName(std::size_t rank, const std::pair<std::string, std::string> &merge) {
  return "merge " + std::to_string(rank) + " (\"" + merge.first + " " + merge.second + "\")";
}

} // namespace

BpeModel::BpeModel(const std::vector<std::pair<std::string, std::int32_t>> &vocabulary,
                   const std::vector<std::pair<std::string, std::string>> &merges) {
  // The keys are views of the strings in vocabulary, so this map must stay local to the
  // constructor.
  std::unordered_map<std::string_view, std::int32_t> ids;
  ids.reserve(vocabulary.size());
  for (const auto &[token, id] : vocabulary) {
    // A token listed twice keeps its first id, since emplace leaves an existing entry alone.
    ids.emplace(token, id);
  }
  // encode looks bytes up without a check, so each of the 256 needs an id here; any input, even
  // malformed UTF-8, can then be encoded.
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::string symbol = toByteLevel(std::string(1, static_cast<char>(byte)));
    const auto found = ids.find(symbol);
    if (found == ids.end()) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", byte);
      throw TokenizerError("the vocabulary lacks the token \"" + symbol + "\" of byte " + hex);
    }
    byteIds_[byte] = found->second;
  }

  merges_.reserve(merges.size());
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto &merge = merges[rank];
    const std::string merged = merge.first + merge.second;
    std::int32_t partIds[3] = {};
    // The joined text is resolved along with its two parts, so a stored merge has an id to
    // produce.
    const std::string *parts[3] = {&merge.first, &merge.second, &merged};
    for (int i = 0; i < 3; ++i) {
      const auto found = ids.find(*parts[i]);
      if (found == ids.end()) {
        throw TokenizerError(mergeName(rank, merge) + ": \"" + *parts[i] +
                             "\" is not in the vocabulary");
      }
      partIds[i] = found->second;
    }
    const auto [existing, inserted] = merges_.emplace(
        pairKey(partIds[0], partIds[1]), Merge{static_cast<std::uint32_t>(rank), partIds[2]});
    // A pair must have a single rank, because encode compares ranks to recognise outdated
    // candidates.
    if (!inserted) {
      throw TokenizerError(mergeName(rank, merge) + " repeats merge " +
                           std::to_string(existing->second.rank));
    }
  }
}

const BpeModel::Merge *BpeModel::findMerge(std::int32_t left, std::int32_t right) const {
  const auto found = merges_.find(pairKey(left, right));
  return found == merges_.end() ? nullptr : &found->second;
}

void BpeModel::encode(std::string_view piece, std::vector<std::int32_t> &ids) const {
  if (piece.empty()) {
    return;
  }
  // The symbols form a linked list over the bytes; a merge folds the right symbol into the left.
  // Candidate merges wait in a queue ordered by rank, then position, and are checked when taken,
  // since an earlier merge may have changed either side. This keeps long pieces (a paragraph
  // without spaces) at n log n.
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  struct Symbol {
    std::int32_t id;
    std::size_t previous;
    std::size_t next;
    bool merged;
  };
  std::vector<Symbol> symbols(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    // A symbol sits at the index of its first byte and keeps it through merges, so comparing
    // indices compares positions in the text.
    symbols[i] = {byteIds_[static_cast<unsigned char>(piece[i])], i == 0 ? none : i - 1,
                  i + 1 < piece.size() ? i + 1 : none, false};
  }

  struct Candidate {
    std::uint32_t rank;
    std::size_t left;
    bool operator>(const Candidate &other) const {
      return rank != other.rank ? rank > other.rank : left > other.left;
    }
  };
  // The queue serves its greatest element by default; std::greater reverses that, so the lowest
  // rank comes out first.
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  const auto consider = [&](std::size_t left) {
    const std::size_t right = symbols[left].next;
    if (right == none) {
      return;
    }
    if (const Merge *merge = findMerge(symbols[left].id, symbols[right].id)) {
      queue.push({merge->rank, left});
    }
  };
  for (std::size_t i = 0; i + 1 < piece.size(); ++i) {
    consider(i);
  }

  while (!queue.empty()) {
    const Candidate candidate = queue.top();
    queue.pop();
    Symbol &left = symbols[candidate.left];
    // With "abc" and the merges "a b" and "b c", taking the first folds b into a; the candidate
    // waiting at b is then dropped here.
    if (left.merged || left.next == none) {
      continue;
    }
    // Ranks are unique per pair, so an unchanged rank means an unchanged pair.
    const Merge *merge = findMerge(left.id, symbols[left.next].id);
    // Dropping it loses nothing: whenever a side changed, the new pair was queued under its own
    // rank if it can merge.
    if (merge == nullptr || merge->rank != candidate.rank) {
      continue;
    }
    // symbols is not resized after its creation, so both references stay valid.
    Symbol &right = symbols[left.next];
    right.merged = true;
    left.id = merge->merged;
    left.next = right.next;
    if (left.next != none) {
      symbols[left.next].previous = candidate.left;
    }
    // Only the pairs on either side of the merged symbol are new, so only these two are considered
    // again.
    if (left.previous != none) {
      consider(left.previous);
    }
    consider(candidate.left);
  }

  // Index 0 has no left neighbour to be folded into, so the list still starts there.
  for (std::size_t i = 0; i != none; i = symbols[i].next) {
    ids.push_back(symbols[i].id);
  }
}

} // namespace talvoro
