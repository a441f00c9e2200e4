/*
 * Stores a layer's keys and values in two buffers with spare room along the time axis. Each append
 * checks the shapes, enlarges both buffers if the new positions do not fit, copies the new data in
 * behind offset_ and returns the filled part. A keys_ of four dimensions marks that buffers exist;
 * until then the first input decides their shape and dtype.
 */
#include "Qwen3TTS/Models/AttentionCache.h"

#include "Array/Ops.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace qwen3tts {
namespace {

// Copies the first `count` positions of every (batch, head) row of `source` [B, H, S, D]
// (contiguous) into `target` [B, H, C, D] at position `at`; both hold the same dtype.
void copyPositions(const nd::Array &source, nd::Array &target, std::int64_t at,
                   std::int64_t count) {
  const std::int64_t rows = target.shape(0) * target.shape(1);
  const std::int64_t width = target.shape(3);
  const std::size_t item = target.itemSize();
  // Source and target may differ in their number of positions, so their rows have different
  // strides and each row is copied on its own.
  const std::int64_t sourceRow = source.shape(2) * width;
  const std::int64_t targetRow = target.shape(2) * width;
  const std::size_t bytes = static_cast<std::size_t>(count * width) * item;
  if (bytes == 0) {
    return;
  }
  const std::byte *from = source.rawData();
  // Counts from the start of the storage, so the target must be a whole buffer and not a slice of
  // one.
  std::byte *to = target.storage()->mutableData() + static_cast<std::size_t>(at * width) * item;
  for (std::int64_t row = 0; row < rows; ++row) {
    std::memcpy(to + static_cast<std::size_t>(row * targetRow) * item,
                from + static_cast<std::size_t>(row * sourceRow) * item, bytes);
  }
}

std::string shapeText(const nd::Array &array) {
  return nd::formatShape(array.shape());
}

} // namespace

AttentionCache::AttentionCache(std::int64_t capacity)
    : capacity_(capacity) {
  if (capacity < 0) {
    throw std::invalid_argument("AttentionCache: negative capacity " + std::to_string(capacity));
  }
}

std::pair<nd::Array, nd::Array> AttentionCache::append(const nd::Array &keys,
                                                       const nd::Array &values) {
  checkShapes(keys, values);
  const std::int64_t positions = offset_ + keys.shape(2);
  if (keys_.ndim() != 4 || positions > keys_.shape(2)) {
    // Beyond the planned capacity the size is rounded up to a multiple of step: 300 positions give
    // (300 + 255) / 256 * 256 = 512, but with a capacity of 400 they give 400.
    const std::int64_t capacity =
        positions <= capacity_ ? capacity_ : (positions + step - 1) / step * step;
    const auto grown = [&](const nd::Array &old, const nd::Array &incoming) {
      const nd::Array &like = keys_.ndim() == 4 ? old : incoming;
      nd::Array buffer = nd::Array::allocate(
          {like.shape(0), like.shape(1), capacity, like.shape(3)}, like.dtype());
      if (keys_.ndim() == 4) {
        copyPositions(old, buffer, 0, offset_);
      }
      return buffer;
    };
    // keys_ is replaced last because grown looks at it to tell a first append from a later one.
    // Replaced earlier, it would make the first values buffer take its shape from the empty
    // values_.
    nd::Array newKeys = grown(keys_, keys);
    values_ = grown(values_, values);
    keys_ = std::move(newKeys);
  }
  // copyPositions moves raw bytes, so the input must first have the buffer's dtype and lie
  // contiguous.
  copyPositions(nd::astype(keys, keys_.dtype()).contiguous(), keys_, offset_, keys.shape(2));
  copyPositions(nd::astype(values, values_.dtype()).contiguous(), values_, offset_,
                values.shape(2));
  // Advanced only now, since the growing and both copies above need the old end.
  offset_ = positions;
  return {nd::slice(keys_, 2, 0, offset_), nd::slice(values_, 2, 0, offset_)};
}

void AttentionCache::checkShapes(const nd::Array &keys, const nd::Array &values) const {
  if (keys.ndim() != 4 || values.ndim() != 4 || keys.shape(0) != values.shape(0) ||
      keys.shape(1) != values.shape(1) || keys.shape(2) != values.shape(2)) {
    throw std::invalid_argument("AttentionCache: keys " + shapeText(keys) + " and values " +
                                shapeText(values) +
                                " are not [batch, heads, time, dim] of one batch, heads and time");
  }
  if (keys_.ndim() != 4) {
    return;
  }
  // The time axis is left out, as it may differ from call to call.
  const auto fits = [](const nd::Array &part, const nd::Array &buffer) {
    return part.shape(0) == buffer.shape(0) && part.shape(1) == buffer.shape(1) &&
           part.shape(3) == buffer.shape(3);
  };
  if (!fits(keys, keys_) || !fits(values, values_)) {
    throw std::invalid_argument("AttentionCache: keys " + shapeText(keys) + " and values " +
                                shapeText(values) + " do not fit the cached ones");
  }
}

} // namespace qwen3tts
