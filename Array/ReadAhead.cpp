/*
 * Turns a thread's share of a planned product into byte spans to read ahead, and predicts the next
 * product from the order seen before. Each thread keeps its own sequence, in which an entry
 * remembers its latest plan and the key that last followed it.
 */
#include "Array/Detail/ReadAhead.h"

#include "Array/ThreadPool.h"

#include <algorithm>

namespace nd::detail {

int readAheadShare(const ReadAhead &plan, int thread, int threads, std::int64_t budget,
                   std::array<ByteSpan, ReadAhead::maxParts> &spans) {
  const auto [begin, end] = ownRange(plan.count, plan.grain, threads, thread);
  int written = 0;
  for (int p = 0; p < plan.partCount && budget > 0; ++p) {
    const ReadAheadPart &part = plan.parts[static_cast<std::size_t>(p)];
    const std::int64_t from = std::max(begin - part.firstUnit, std::int64_t{0});
    const std::int64_t to = end - part.firstUnit;
    // Skips a part that ends before this share begins or starts after it ends.
    if (to <= from || from * part.unitBytes >= part.bytes) {
      continue;
    }
    const std::int64_t offset = from * part.unitBytes;
    const std::int64_t bytes =
        std::min({(to - from) * part.unitBytes, part.bytes - offset, budget});
    spans[static_cast<std::size_t>(written++)] = {part.data + offset, bytes};
    budget -= bytes;
  }
  return written;
}

const ReadAhead *ProductSequence::arrive(const void *key, const ReadAhead &plan) {
  // previous_ is reset along with the entries, or the linking step below would recreate its entry
  // without a plan.
  if (entries_.size() >= maxProducts && !entries_.contains(key)) {
    entries_.clear();
    previous_ = nullptr;
  }
  Entry &entry = entries_[key];
  entry.plan = plan;
  if (previous_ != nullptr && previous_ != key) {
    entries_[previous_].next = key;
  }
  previous_ = key;
  return expected();
}

const ReadAhead *ProductSequence::expected() const {
  if (previous_ == nullptr) {
    return nullptr;
  }
  const void *next = entries_.at(previous_).next;
  // A null next means no successor has been seen yet.
  const auto entry = entries_.find(next);
  return next == nullptr || entry == entries_.end() ? nullptr : &entry->second.plan;
}

ProductSequence &ProductSequence::ofThisThread() {
  thread_local ProductSequence sequence;
  return sequence;
}

} // namespace nd::detail
