/*
 * Rotates pairs of entries along the last axis of an array by angles given as cosines and sines,
 * and returns a new float32 array. Both rope overloads check the input, make it contiguous float32
 * and split its rows over parallelFor, where detail::rotateRow handles one row at a time. The
 * first overload broadcasts the caller's tables and walks them with TableOffsets; the second
 * computes one table row per position.
 */
#include "Array/Fast.h"

#include "Array/Detail/Broadcast.h"
#include "Array/Detail/RowOps.h"
#include "Array/Ops.h"
#include "Array/ThreadPool.h"

#include <cmath>
#include <string>
#include <vector>

namespace nd {
namespace {

// The rank test comes first because the second test reads the last axis. A count of 0 passes.
void checkInput(const Array &x, std::int64_t dims) {
  if (!isFloating(x.dtype()) || x.ndim() < 1) {
    throw ArrayError("rope: expected a floating array with axes, got " +
                     std::string(dtypeName(x.dtype())) + " " + formatShape(x.shape()));
  }
  if (dims < 0 || dims % 2 != 0 || dims > x.shape(-1)) {
    throw ArrayError("rope: cannot rotate " + std::to_string(dims) +
                     " entries of the last axis of " + formatShape(x.shape()) +
                     " (an even count up to its extent)");
  }
}

// The offsets of consecutive rows' entries in two tables broadcast to `shape` (all but its last
// axis), kept as a running index: dividing for every row cost more than rotating it.
class TableOffsets {
public:
  // Splits a row number into one index per leading axis, last axis first. For shape [2, 3, 8] and
  // row 4 it takes 4 % 3 = 1, then 1 % 2 = 1, so both offsets start at index (1, 1).
  TableOffsets(const Shape &shape, const Strides &c, const Strides &s, std::int64_t row)
      : shape_(shape)
      , c_(c)
      , s_(s)
      , index_(shape.size() - 1, 0) {
    for (std::size_t axis = index_.size(); axis-- > 0;) {
      index_[axis] = row % shape[axis];
      row /= shape[axis];
      cOffset_ += index_[axis] * c[axis];
      sOffset_ += index_[axis] * s[axis];
    }
  }
  std::int64_t c() const { return cOffset_; }
  std::int64_t s() const { return sOffset_; }

  void next() {
    for (std::size_t axis = index_.size(); axis-- > 0;) {
      cOffset_ += c_[axis];
      sOffset_ += s_[axis];
      if (++index_[axis] < shape_[axis]) {
        return;
      }
      // Here index_[axis] equals the extent, so this takes back the whole axis before the next one
      // out is stepped: with shape [2, 3, 8], (0, 2) becomes (1, 0).
      cOffset_ -= index_[axis] * c_[axis];
      sOffset_ -= index_[axis] * s_[axis];
      index_[axis] = 0;
    }
  }

private:
  const Shape &shape_;
  const Strides &c_;
  const Strides &s_;
  Dims index_;
  std::int64_t cOffset_ = 0;
  std::int64_t sOffset_ = 0;
};

} // namespace

// Pairs entry j with entry j + half, each using its own table column, so a table row needs dims
// entries. With dims 4 the pairs are (0, 2) and (1, 3); a = 1, b = 0 with cosine 0 and sine 1
// gives 0 and 1.
void detail::rotateRow(const float *in, float *out, std::int64_t width, std::int64_t dims,
                       TableRow c, TableRow s) {
  const std::int64_t half = dims / 2;
  for (std::int64_t j = 0; j < half; ++j) {
    const float a = in[j];
    const float b = in[j + half];
    out[j] = a * c[j] - b * s[j];
    out[j + half] = b * c[j + half] + a * s[j + half];
  }
  std::copy(in + dims, in + width, out + dims);
}

Array rope(const Array &x, const Array &cos, const Array &sin) {
  checkInput(x, x.ndim() > 0 ? x.shape(-1) : 0);
  if (!isFloating(cos.dtype()) || !isFloating(sin.dtype())) {
    throw ArrayError("rope: cos and sin must be floating arrays");
  }
  const Array c = astype(cos, DType::float32);
  const Array s = astype(sin, DType::float32);
  const auto cStrides = detail::tryBroadcastStrides(c, x.shape());
  const auto sStrides = detail::tryBroadcastStrides(s, x.shape());
  if (!cStrides || !sStrides) {
    throw ArrayError("rope: tables " + formatShape(cos.shape()) + " and " +
                     formatShape(sin.shape()) + " do not broadcast to " + formatShape(x.shape()));
  }
  const Array input = astype(x, DType::float32).contiguous();
  Array out = Array::allocate(x.shape(), DType::float32);
  const std::int64_t width = x.shape(-1);
  // This return must precede the division below, as width may be 0.
  if (out.size() == 0) {
    return out;
  }
  const std::int64_t rows = out.size() / width;
  const Shape &shape = x.shape();
  const auto *cBase = reinterpret_cast<const float *>(c.rawData());
  const auto *sBase = reinterpret_cast<const float *>(s.rawData());
  const float *in = input.data<float>();
  float *o = out.mutableData<float>();
  // The second argument is the number of rows that hold 16384 entries: 256 for width 64, and at
  // least 1 when a row is wider than that.
  parallelFor(rows, std::max<std::int64_t>(1, (1 << 14) / width),
              [&](std::int64_t begin, std::int64_t end) {
                TableOffsets offsets(shape, *cStrides, *sStrides, begin);
                for (std::int64_t r = begin; r < end; ++r, offsets.next()) {
                  detail::rotateRow(in + r * width, o + r * width, width, width,
                                    {cBase + offsets.c(), cStrides->back()},
                                    {sBase + offsets.s(), sStrides->back()});
                }
              });
  return out;
}

Array rope(const Array &x, std::int64_t dims, float base, float scale, std::int64_t offset) {
  checkInput(x, dims);
  if (x.ndim() < 2 || offset < 0) {
    throw ArrayError("rope: positions need an axis −2 and an offset of at least 0, got " +
                     formatShape(x.shape()) + " at offset " + std::to_string(offset));
  }
  const std::int64_t positions = x.shape(-2);
  const std::int64_t width = x.shape(-1);
  const std::int64_t half = dims / 2;
  // Tables [positions, dims]: the angle of pair j sits at j and j + half.
  std::vector<float> inverse(static_cast<std::size_t>(half));
  // With dims 4 and base 10000 this gives 1 and 0.01. A dims of 0 skips the loop and its division.
  for (std::int64_t j = 0; j < half; ++j) {
    const float exponent = static_cast<float>(2 * j) / static_cast<float>(dims);
    inverse[static_cast<std::size_t>(j)] = 1.0f / std::pow(base, exponent);
  }
  const Shape tableShape{positions, dims};
  Array c = Array::allocate(tableShape, DType::float32);
  Array s = Array::allocate(tableShape, DType::float32);
  float *cosines = c.mutableData<float>();
  float *sines = s.mutableData<float>();
  for (std::int64_t i = 0; i < positions; ++i) {
    const float position = static_cast<float>(offset + i) * scale;
    for (std::int64_t j = 0; j < half; ++j) {
      const float angle = position * inverse[static_cast<std::size_t>(j)];
      // rotateRow reads the second entry's cosine and sine at j + half, so both columns get the
      // same angle.
      for (const std::int64_t column : {j, j + half}) {
        cosines[i * dims + column] = std::cos(angle);
        sines[i * dims + column] = std::sin(angle);
      }
    }
  }
  const Array input = astype(x, DType::float32).contiguous();
  Array out = Array::allocate(x.shape(), DType::float32);
  // Past this point neither width nor positions is 0, so the divisions below are defined.
  if (out.size() == 0) {
    return out;
  }
  const std::int64_t rows = out.size() / width;
  const float *in = input.data<float>();
  float *o = out.mutableData<float>();
  parallelFor(rows, std::max<std::int64_t>(1, (1 << 14) / width),
              [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t r = begin; r < end; ++r) {
                  // The leading axes share the positions: for shape [2, 3, 8], row 4 is position 1
                  // of the second block.
                  const std::int64_t i = r % positions;
                  detail::rotateRow(in + r * width, o + r * width, width, dims,
                                    {c.data<float>() + i * dims, 1},
                                    {s.data<float>() + i * dims, 1});
                }
              });
  return out;
}

} // namespace nd
