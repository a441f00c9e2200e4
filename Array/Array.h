#pragma once

#include "Array/ArrayError.h"
#include "Array/DType.h"
#include "Array/Dims.h"
#include "Array/Storage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nd {

using Shape = Dims;
// Strides count elements, not bytes. They may be zero (broadcast) or negative (reversed).
using Strides = Dims;

// Number of elements of a shape. Throws on a negative extent or when the count overflows.
std::int64_t elementCount(const Shape &shape);

// "[2, 3, 4]", for messages.
std::string formatShape(const Shape &shape);

// Row-major strides of a contiguous array of this shape.
Strides rowMajorStrides(const Shape &shape);

// An n-dimensional array: a dtype, a shape and a strided view into shared storage.
//
// Arrays are values: copying one is cheap and shares the storage. Operations never change their
// inputs; views (transpose, slice, broadcast, reshape of contiguous data, reverse) share the
// storage of their input, everything else returns new storage. The one way to write in place is
// mutableData(), which kernels use on arrays they have just created; a write through it is seen
// by every array that shares the storage.
class Array {
public:
  // An empty float32 array of shape [0].
  Array();
  // 0-d arrays. Implicit, so scalars mix with arrays in operations: add(x, 1.0f).
  Array(float value);
  Array(std::int32_t value);

  // A view of `storage`. Throws unless every element it reaches lies inside the storage.
  Array(std::shared_ptr<Storage> storage, Shape shape, Strides strides, std::int64_t offset,
        DType dtype);

  // A new contiguous array whose contents are undefined, for kernels to fill.
  static Array allocate(Shape shape, DType dtype);

  // A contiguous copy of the elements of `dtype` at `data`, row-major in `shape`. bool
  // elements are normalised to 0 or 1.
  static Array fromBuffer(const void *data, Shape shape, DType dtype);

  // A read-only view of `data` that `owner` keeps alive (such as a mapped file). No copy.
  static Array wrap(const void *data, Shape shape, DType dtype, std::shared_ptr<const void> owner);

  DType dtype() const { return dtype_; }
  const Shape &shape() const { return shape_; }
  // Extent of one axis; a negative axis counts from the end.
  std::int64_t shape(int axis) const;
  int ndim() const { return static_cast<int>(shape_.size()); }
  std::int64_t size() const { return size_; }
  std::size_t itemSize() const { return nd::itemSize(dtype_); }
  std::size_t nbytes() const { return static_cast<std::size_t>(size_) * itemSize(); }
  const Strides &strides() const { return strides_; }
  std::int64_t offset() const { return offset_; }
  const std::shared_ptr<Storage> &storage() const { return storage_; }

  // True when the elements lie in row-major order without gaps.
  bool isContiguous() const;

  // This array if contiguous, otherwise a contiguous copy.
  Array contiguous() const;

  // Address of element [0, 0, ...]; other elements lie at strides from it. Any layout.
  const std::byte *rawData() const;

  // The elements of a contiguous array of dtype T. Throws on another dtype or layout.
  template <class T> const T *data() const {
    checkAccess(dtypeOf<T>(), "data");
    return reinterpret_cast<const T *>(rawData());
  }
  // The same, writable. Throws also when the storage is read-only.
  template <class T> T *mutableData() {
    checkAccess(dtypeOf<T>(), "mutableData");
    return reinterpret_cast<T *>(storage_->mutableData() +
                                 static_cast<std::size_t>(offset_) * itemSize());
  }

  // The value of a one-element array, converted to T.
  template <class T> T item() const;
  // All elements in row-major order, converted to T.
  template <class T> std::vector<T> toVector() const;

private:
  void checkAccess(DType requested, const char *operation) const;

  std::shared_ptr<Storage> storage_;
  Shape shape_;
  Strides strides_;
  std::int64_t offset_ = 0;
  std::int64_t size_ = 0;
  DType dtype_ = DType::float32;
};

// A new contiguous array of dtype T holding `values` in row-major order with `shape`.
template <class T> Array array(const std::vector<T> &values, Shape shape);
// A one-dimensional array of `values`.
template <class T> Array array(std::initializer_list<T> values) {
  return array(std::vector<T>(values), Shape{static_cast<std::int64_t>(values.size())});
}
template <class T> Array array(std::initializer_list<T> values, Shape shape) {
  return array(std::vector<T>(values), std::move(shape));
}

// Evaluation points. Operations run eagerly, so results already exist; these make sure the
// arrays' bytes are resident, paging in weights that view a mapped file.
void eval(const Array &array);
void eval(const std::vector<Array> &arrays);
template <class... Arrays> void eval(const Array &first, const Arrays &...rest) {
  eval(first);
  (eval(rest), ...);
}

} // namespace nd
