#include "Array/Memory.h"

#include <cstdlib>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace nd {
namespace {

// Small buffers round to the alignment, larger ones to whole pages, so that the cache finds a
// match for the sizes a model step asks for again and again.
std::size_t roundedSize(std::size_t bytes) {
  const std::size_t unit = bytes <= 4096 ? bufferAlignment : 4096;
  if (bytes == 0) {
    return unit;
  }
  if (bytes > SIZE_MAX - unit) {
    throw std::bad_alloc();
  }
  return (bytes + unit - 1) / unit * unit;
}

class BufferCache {
public:
  void *allocate(std::size_t bytes) {
    const std::size_t size = roundedSize(bytes);
    {
      // One lock for a cached buffer: a decoding step takes hundreds.
      std::lock_guard lock(mutex_);
      if (void *buffer = takeCached(size)) {
        countActive(size);
        return buffer;
      }
    }
    void *buffer = std::aligned_alloc(bufferAlignment, size);
    if (buffer == nullptr) {
      clear();
      buffer = std::aligned_alloc(bufferAlignment, size);
    }
    if (buffer == nullptr) {
      throw std::bad_alloc();
    }
    std::lock_guard lock(mutex_);
    countActive(size);
    return buffer;
  }

  void release(void *buffer, std::size_t bytes) {
    const std::size_t size = roundedSize(bytes);
    std::lock_guard lock(mutex_);
    active_ -= size;
    if (size > limit_) {
      std::free(buffer);
      return;
    }
    while (cached_ + size > limit_) {
      evictOldest();
    }
    if (spareEntries_.empty()) {
      spareEntries_.emplace_back();
    }
    entries_.splice(entries_.end(), spareEntries_, spareEntries_.begin());
    entries_.back() = {size, buffer};
    if (spareKeys_.empty()) {
      bySize_.emplace(size, std::prev(entries_.end()));
    } else {
      auto key = std::move(spareKeys_.back());
      spareKeys_.pop_back();
      key.key() = size;
      key.mapped() = std::prev(entries_.end());
      bySize_.insert(std::move(key));
    }
    cached_ += size;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    while (!entries_.empty()) {
      evictOldest();
    }
  }

  void setLimit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    limit_ = bytes;
    while (cached_ > limit_) {
      evictOldest();
    }
  }

  std::size_t active() {
    std::lock_guard lock(mutex_);
    return active_;
  }
  std::size_t peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  void resetPeak() {
    std::lock_guard lock(mutex_);
    peak_ = active_;
  }
  std::size_t cached() {
    std::lock_guard lock(mutex_);
    return cached_;
  }
  std::size_t limit() {
    std::lock_guard lock(mutex_);
    return limit_;
  }

private:
  struct Entry {
    std::size_t size;
    void *buffer;
  };

  // Caller holds mutex_.
  void countActive(std::size_t size) {
    active_ += size;
    if (active_ > peak_) {
      peak_ = active_;
    }
  }

  // Caller holds mutex_.
  void *takeCached(std::size_t size) {
    const auto found = bySize_.find(size);
    if (found == bySize_.end()) {
      return nullptr;
    }
    void *buffer = found->second->buffer;
    forget(found);
    cached_ -= size;
    return buffer;
  }

  // Caller holds mutex_.
  void evictOldest() {
    const Entry oldest = entries_.front();
    auto [first, last] = bySize_.equal_range(oldest.size);
    for (auto it = first; it != last; ++it) {
      if (it->second == entries_.begin()) {
        forget(it);
        break;
      }
    }
    cached_ -= oldest.size;
    std::free(oldest.buffer);
  }

  // Caller holds mutex_. Drops an entry, keeping its nodes for the next release: a model step
  // frees and takes hundreds of buffers, and each node allocation would be a trip to malloc.
  void forget(std::multimap<std::size_t, std::list<Entry>::iterator>::iterator key) {
    spareEntries_.splice(spareEntries_.end(), entries_, key->second);
    spareKeys_.push_back(bySize_.extract(key));
  }

  std::mutex mutex_;
  std::list<Entry> entries_; // oldest first
  std::multimap<std::size_t, std::list<Entry>::iterator> bySize_;
  std::list<Entry> spareEntries_;
  std::vector<std::multimap<std::size_t, std::list<Entry>::iterator>::node_type> spareKeys_;
  std::size_t active_ = 0;
  std::size_t peak_ = 0;
  std::size_t cached_ = 0;
  std::size_t limit_ = std::size_t{1} << 30;
};

// Never destroyed: a thread still running at exit (a detached generation, a pool worker) may
// release a buffer after static destructors have run. What it holds then is the system's to free.
BufferCache &bufferCache() {
  static BufferCache *const cache = new BufferCache;
  return *cache;
}

} // namespace

std::size_t activeMemory() {
  return bufferCache().active();
}
std::size_t peakMemory() {
  return bufferCache().peak();
}
void resetPeakMemory() {
  bufferCache().resetPeak();
}
std::size_t cacheMemory() {
  return bufferCache().cached();
}
std::size_t cacheLimit() {
  return bufferCache().limit();
}
void setCacheLimit(std::size_t bytes) {
  bufferCache().setLimit(bytes);
}
void clearCache() {
  bufferCache().clear();
}
void *allocateBuffer(std::size_t bytes) {
  return bufferCache().allocate(bytes);
}
void freeBuffer(void *buffer, std::size_t bytes) {
  bufferCache().release(buffer, bytes);
}

} // namespace nd
