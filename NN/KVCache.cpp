#include "NN/KVCache.h"

#include "Array/Ops.h"
#include "Array/Storage.h"
#include "NN/LayerError.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace nn {
namespace {

// Copies `bytes` (a multiple of 32) from `from` to the 32-byte aligned `to` with streaming
// stores. A decoding step writes one position per cache row, into lines that the step's weights
// have long pushed out of the caches: ordinary stores would first read each line back from
// memory.
void streamCopy(std::byte *to, const std::byte *from, std::size_t bytes) {
  for (std::size_t at = 0; at < bytes; at += 32) {
    const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + at));
    _mm256_stream_si256(reinterpret_cast<__m256i *>(to + at), value);
  }
}

// Copies the first `count` positions of every (batch, head) row of `source` [B, H, S, D]
// (contiguous) into `target` [B, H, C, D] at position `at`; both hold the same dtype.
void copyPositions(const nd::Array &source, nd::Array &target, std::int64_t at,
                   std::int64_t count) {
  const std::int64_t rows = target.shape(0) * target.shape(1);
  const std::int64_t width = target.shape(3);
  const std::size_t item = target.itemSize();
  const std::int64_t sourceRow = source.shape(2) * width;
  const std::int64_t targetRow = target.shape(2) * width;
  const std::size_t bytes = static_cast<std::size_t>(count * width) * item;
  if (bytes == 0) {
    return;
  }
  const std::byte *from = source.rawData();
  std::byte *to = target.storage()->mutableData() + static_cast<std::size_t>(at * width) * item;
  const auto aligned = [](std::uintptr_t value) { return value % 32 == 0; };
  const bool streamed = aligned(reinterpret_cast<std::uintptr_t>(to)) &&
                        aligned(static_cast<std::uintptr_t>(targetRow) * item) && bytes % 32 == 0;
  for (std::int64_t row = 0; row < rows; ++row) {
    std::byte *rowTo = to + static_cast<std::size_t>(row * targetRow) * item;
    const std::byte *rowFrom = from + static_cast<std::size_t>(row * sourceRow) * item;
    if (streamed) {
      streamCopy(rowTo, rowFrom, bytes);
    } else {
      std::memcpy(rowTo, rowFrom, bytes);
    }
  }
  // Streaming stores are not ordered with later ones: make them visible before the cache is read
  // (by other threads too).
  _mm_sfence();
}

// A buffer for `capacity` positions holding the first `kept` positions of `old` (if any).
nd::Array resized(const nd::Array &old, const nd::Array &incoming, std::int64_t kept,
                  std::int64_t capacity) {
  const bool first = old.ndim() != 4;
  const nd::Array &like = first ? incoming : old;
  nd::Array buffer =
      nd::Array::allocate({like.shape(0), like.shape(1), capacity, like.shape(3)}, like.dtype());
  if (!first) {
    copyPositions(old, buffer, 0, kept);
  }
  return buffer;
}

// Backs the pages of positions [first, last) of every (batch, head) row of `buffer` [B, H, C, D]
// before they are written: in one call when that is the whole buffer.
void prepareRows(nd::Array &buffer, std::int64_t first, std::int64_t last) {
  const std::int64_t capacity = buffer.shape(2);
  const auto positionBytes = static_cast<std::size_t>(buffer.shape(3)) * buffer.itemSize();
  if (first == 0 && last == capacity) {
    buffer.storage()->prepareForWrite(0, buffer.nbytes());
    return;
  }
  const std::int64_t rows = buffer.shape(0) * buffer.shape(1);
  for (std::int64_t row = 0; row < rows; ++row) {
    buffer.storage()->prepareForWrite(static_cast<std::size_t>(row * capacity + first) *
                                          positionBytes,
                                      static_cast<std::size_t>(last - first) * positionBytes);
  }
}

void write(nd::Array &buffer, const nd::Array &part, std::int64_t at) {
  const nd::Array source = nd::astype(part, buffer.dtype()).contiguous();
  copyPositions(source, buffer, at, part.shape(2));
}

std::string shapeText(const nd::Array &array) {
  return nd::formatShape(array.shape());
}

} // namespace

KVCache::KVCache(std::int64_t capacity)
    : capacity_(capacity) {
  if (capacity < 0) {
    throw LayerError("KVCache: negative capacity " + std::to_string(capacity));
  }
}

std::pair<nd::Array, nd::Array> KVCache::append(const nd::Array &keys, const nd::Array &values) {
  reserve(keys, values);
  write(keys_, keys, offset_);
  write(values_, values, offset_);
  advance(keys.shape(2));
  return {nd::slice(keys_, 2, 0, offset_), nd::slice(values_, 2, 0, offset_)};
}

std::pair<nd::Array, nd::Array> KVCache::reserve(const nd::Array &keys, const nd::Array &values) {
  checkShapes(keys, values);
  const std::int64_t positions = offset_ + keys.shape(2);
  if (keys_.ndim() != 4 || positions > keys_.shape(2)) {
    const std::int64_t capacity =
        positions <= capacity_ ? capacity_ : (positions + step - 1) / step * step;
    keys_ = resized(keys_, keys, offset_, capacity);
    values_ = resized(values_, values, offset_, capacity);
    prepared_ = offset_;
  }
  prepare(positions);
  return {keys_, values_};
}

void KVCache::advance(std::int64_t count) {
  if (count < 0 || keys_.ndim() != 4 || offset_ + count > keys_.shape(2)) {
    throw LayerError("KVCache: cannot count " + std::to_string(count) + " more positions after " +
                     std::to_string(offset_) + " in buffers of " +
                     std::to_string(keys_.ndim() == 4 ? keys_.shape(2) : 0));
  }
  offset_ += count;
}

void KVCache::selectRows(const std::vector<std::int64_t> &rows) {
  if (keys_.ndim() != 4) {
    throw LayerError("KVCache: an empty cache has no rows to select");
  }
  const std::int64_t batch = keys_.shape(0);
  for (const std::int64_t row : rows) {
    if (row < 0 || row >= batch) {
      throw LayerError("KVCache: row " + std::to_string(row) + " outside a batch of " +
                       std::to_string(batch));
    }
  }
  // The buffers are contiguous [B, heads, capacity, D]: a row's head is one run of positions.
  const auto selected = [&](const nd::Array &buffer) {
    const std::int64_t heads = buffer.shape(1);
    nd::Array kept = nd::Array::allocate(
        {static_cast<std::int64_t>(rows.size()), heads, buffer.shape(2), buffer.shape(3)},
        buffer.dtype());
    const auto headBytes =
        static_cast<std::size_t>(buffer.shape(2) * buffer.shape(3)) * buffer.itemSize();
    const auto cachedBytes =
        static_cast<std::size_t>(offset_ * buffer.shape(3)) * buffer.itemSize();
    const std::byte *from = buffer.rawData();
    std::byte *to = kept.storage()->mutableData();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::int64_t head = 0; head < heads; ++head) {
        const auto source = static_cast<std::size_t>(rows[i] * heads + head) * headBytes;
        const auto target =
            static_cast<std::size_t>(static_cast<std::int64_t>(i) * heads + head) * headBytes;
        std::memcpy(to + target, from + source, cachedBytes);
      }
    }
    return kept;
  };
  keys_ = selected(keys_);
  values_ = selected(values_);
  prepared_ = offset_;
}

void KVCache::prepare(std::int64_t positions) {
  if (positions <= prepared_) {
    return;
  }
  const std::int64_t end = std::min(keys_.shape(2), std::max(positions, prepared_ + prepareWindow));
  prepareRows(keys_, prepared_, end);
  prepareRows(values_, prepared_, end);
  prepared_ = end;
}

void KVCache::checkShapes(const nd::Array &keys, const nd::Array &values) const {
  if (keys.ndim() != 4 || values.ndim() != 4 || keys.shape(0) != values.shape(0) ||
      keys.shape(1) != values.shape(1) || keys.shape(2) != values.shape(2)) {
    throw LayerError("KVCache: keys " + shapeText(keys) + " and values " + shapeText(values) +
                     " are not [batch, heads, time, dim] of one batch, heads and time");
  }
  if (keys_.ndim() != 4) {
    return;
  }
  const auto fitsBuffer = [](const nd::Array &part, const nd::Array &buffer) {
    return part.shape(0) == buffer.shape(0) && part.shape(1) == buffer.shape(1) &&
           part.shape(3) == buffer.shape(3);
  };
  if (!fitsBuffer(keys, keys_) || !fitsBuffer(values, values_)) {
    throw LayerError("KVCache: keys " + shapeText(keys) + " and values " + shapeText(values) +
                     " do not fit the cached " + shapeText(nd::slice(keys_, 2, 0, offset_)) +
                     " and " + shapeText(nd::slice(values_, 2, 0, offset_)));
  }
}

} // namespace nn
