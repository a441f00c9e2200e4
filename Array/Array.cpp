/*
 * Builds and describes strided views over shared storage. New arrays come from a shape: its
 * element count and row-major strides are worked out with overflow checks, storage is made or
 * wrapped, and the view constructor then tests that every reachable element lies inside that
 * storage. Typed access goes through one check of dtype and layout, so callers holding a strided
 * view call contiguous() first. Reads that convert go through a dtype dispatch or astype instead.
 * The eval functions compute no values; they page in the byte range of views on read-only storage.
 */
#include "Array/Array.h"

#include "Array/Detail/Convert.h"
#include "Array/Ops.h"

#include <cstring>

namespace nd {
namespace {

// The builtin stores the wrapped sum in total even when it overflows, so total is meaningless once
// this has thrown.
void checkedAdd(std::int64_t &total, std::int64_t value, const char *what) {
  if (__builtin_add_overflow(total, value, &total)) {
    throw ArrayError(std::string(what) + ": size overflows");
  }
}

std::int64_t checkedMultiply(std::int64_t a, std::int64_t b, const char *what) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    throw ArrayError(std::string(what) + ": size overflows");
  }
  return product;
}

std::shared_ptr<Storage> newStorage(std::int64_t count, DType dtype) {
  const std::int64_t bytes =
      checkedMultiply(count, static_cast<std::int64_t>(itemSize(dtype)), "array");
  return std::make_shared<Storage>(static_cast<std::size_t>(bytes));
}

} // namespace

std::int64_t elementCount(const Shape &shape) {
  std::int64_t count = 1;
  for (const std::int64_t extent : shape) {
    // Tested inside the loop, so a negative extent is rejected even after a zero has made the
    // count 0. An empty shape skips the loop and counts 1, which is what gives 0-d arrays their
    // single element.
    if (extent < 0) {
      throw ArrayError("shape: negative extent in " + formatShape(shape));
    }
    count = checkedMultiply(count, extent, "shape");
  }
  return count;
}

std::string formatShape(const Shape &shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  }
  return text + "]";
}

Strides rowMajorStrides(const Shape &shape) {
  Strides strides(shape.size());
  std::int64_t stride = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    // A zero extent counts as 1, so the strides of the axes before it stay nonzero: [2, 3, 4]
    // gives [12, 4, 1] and [2, 0, 4] gives [4, 4, 1].
    stride *= shape[i] == 0 ? 1 : shape[i];
  }
  return strides;
}

Array::Array()
    : storage_([] {
      // Default-constructed arrays share this one zero-byte storage, so making them allocates no
      // new storage and storage_ is never null.
      static const auto empty = std::make_shared<Storage>(0);
      return empty;
    }())
    , shape_{0}
    , strides_{1} {}

Array::Array(float value)
    : Array(allocate({}, DType::float32)) {
  *mutableData<float>() = value;
}

Array::Array(std::int32_t value)
    : Array(allocate({}, DType::int32)) {
  *mutableData<std::int32_t>() = value;
}

// size_ is computed from the member shape_, because the parameter has already been moved from;
// this relies on shape_ being declared before size_ in the class.
Array::Array(std::shared_ptr<Storage> storage, Shape shape, Strides strides, std::int64_t offset,
             DType dtype)
    : storage_(std::move(storage))
    , shape_(std::move(shape))
    , strides_(std::move(strides))
    , offset_(offset)
    , size_(elementCount(shape_))
    , dtype_(dtype) {
  if (storage_ == nullptr || strides_.size() != shape_.size()) {
    throw ArrayError("array: view needs storage and one stride per axis");
  }
  // An empty view reaches no element, so its offset and strides are not checked against the
  // storage.
  if (size_ == 0) {
    return;
  }
  // Each axis moves either the lowest or the highest reachable index, depending on the sign of its
  // stride. Shape [2, 3] with strides [3, -1] and offset 2 has reaches 3 and -2, so it spans
  // elements 0 to 5 and needs a capacity of at least 6.
  std::int64_t lowest = offset_;
  std::int64_t highest = offset_;
  for (std::size_t i = 0; i < shape_.size(); ++i) {
    const std::int64_t reach = checkedMultiply(shape_[i] - 1, strides_[i], "array");
    checkedAdd(reach < 0 ? lowest : highest, reach, "array");
  }
  const auto capacity = static_cast<std::int64_t>(storage_->size() / itemSize());
  if (lowest < 0 || highest >= capacity) {
    throw ArrayError("array: view of " + formatShape(shape_) + " reaches outside its storage");
  }
}

Array Array::allocate(Shape shape, DType dtype) {
  // The count and strides must be taken before shape is moved into the constructor call.
  const std::int64_t count = elementCount(shape);
  Strides strides = rowMajorStrides(shape);
  return Array(newStorage(count, dtype), std::move(shape), std::move(strides), 0, dtype);
}

Array Array::fromBuffer(const void *data, Shape shape, DType dtype) {
  Array result = allocate(std::move(shape), dtype);
  // Returns before data is touched, so an empty shape reads nothing from it.
  if (result.size_ == 0) {
    return result;
  }
  if (dtype == DType::bool_) {
    const auto *in = static_cast<const std::uint8_t *>(data);
    auto *out = reinterpret_cast<std::uint8_t *>(result.storage_->mutableData());
    for (std::int64_t i = 0; i < result.size_; ++i) {
      // A bool object may only hold 0 or 1, so any nonzero byte, such as 7, is stored as 1.
      out[i] = in[i] != 0 ? 1 : 0;
    }
  } else {
    std::memcpy(result.storage_->mutableData(), data, result.nbytes());
  }
  return result;
}

// The caller must supply a buffer of at least the element count times the item size, since only
// the size arithmetic is checked here. Unlike fromBuffer, bool bytes are left as they are.
Array Array::wrap(const void *data, Shape shape, DType dtype, std::shared_ptr<const void> owner) {
  const std::int64_t count = elementCount(shape);
  const std::int64_t bytes =
      checkedMultiply(count, static_cast<std::int64_t>(nd::itemSize(dtype)), "array");
  auto storage = std::make_shared<Storage>(static_cast<const std::byte *>(data),
                                           static_cast<std::size_t>(bytes), std::move(owner));
  Strides strides = rowMajorStrides(shape);
  return Array(std::move(storage), std::move(shape), std::move(strides), 0, dtype);
}

std::int64_t Array::shape(int axis) const {
  const int n = ndim();
  if (axis < -n || axis >= n) {
    throw ArrayError("shape: axis " + std::to_string(axis) + " out of range for " +
                     std::to_string(n) + " dimensions");
  }
  return shape_[static_cast<std::size_t>(axis < 0 ? axis + n : axis)];
}

bool Array::isContiguous() const {
  std::int64_t expected = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] == 0) {
      return true;
    }
    // The stride of an axis of extent 1 is ignored because its index is always 0: shape [4, 1]
    // with strides [1, 7] is contiguous.
    if (shape_[i] != 1 && strides_[i] != expected) {
      return false;
    }
    expected *= shape_[i];
  }
  return true;
}

Array Array::contiguous() const {
  return isContiguous() ? *this : copy(*this);
}

const std::byte *Array::rawData() const {
  return storage_->data() + offset_ * static_cast<std::int64_t>(itemSize());
}

void Array::checkAccess(DType requested, const char *operation) const {
  if (requested != dtype_) {
    throw ArrayError(std::string(operation) + ": array is " + std::string(dtypeName(dtype_)) +
                     ", not " + std::string(dtypeName(requested)));
  }
  if (!isContiguous()) {
    throw ArrayError(std::string(operation) + ": array is not contiguous");
  }
}

template <class T> T Array::item() const {
  if (size_ != 1) {
    throw ArrayError("item: array of " + formatShape(shape_) + " has " + std::to_string(size_) +
                     " elements, not 1");
  }
  // S is the stored element type and T the requested one. Reading through rawData() avoids the
  // dtype and layout check, which a single element does not need.
  return visitDType(dtype_, [&]<class S>() {
    return detail::convertValue<T>(*reinterpret_cast<const S *>(rawData()));
  });
}

template <class T> std::vector<T> Array::toVector() const {
  // Kept in a local so that its storage outlives the pointer taken from it below.
  const Array converted = astype(*this, dtypeOf<T>()).contiguous();
  const T *values = converted.data<T>();
  return std::vector<T>(values, values + converted.size());
}

template <class T> Array array(const std::vector<T> &values, Shape shape) {
  Array result = Array::allocate(std::move(shape), dtypeOf<T>());
  if (static_cast<std::size_t>(result.size()) != values.size()) {
    throw ArrayError("array: " + std::to_string(values.size()) + " values do not fill " +
                     formatShape(result.shape()));
  }
  T *out = result.mutableData<T>();
  // Copied element by element because std::vector<bool> packs its values and offers no pointer to
  // them.
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = values[i];
  }
  return result;
}

// The template bodies live in this source file, so each element type that other sources use needs
// a line below, or linking fails.
#define ND_INSTANTIATE(T)                                                                          \
  template T Array::item<T>() const;                                                               \
  template std::vector<T> Array::toVector<T>() const;                                              \
  template Array array<T>(const std::vector<T> &, Shape);
ND_INSTANTIATE(float)
ND_INSTANTIATE(bfloat16)
ND_INSTANTIATE(float16)
ND_INSTANTIATE(std::int32_t)
ND_INSTANTIATE(std::int64_t)
ND_INSTANTIATE(std::uint32_t)
ND_INSTANTIATE(std::uint8_t)
ND_INSTANTIATE(bool)
#undef ND_INSTANTIATE

void eval(const Array &array) {
  if (array.size() == 0 || !array.storage()->readOnly()) {
    return;
  }
  // Page in the bytes between the lowest and the highest element this view reaches.
  std::int64_t lowest = array.offset();
  std::int64_t highest = array.offset();
  for (int i = 0; i < array.ndim(); ++i) {
    // Plain arithmetic suffices because the constructor made the same sums with overflow checks
    // for every non-empty view.
    const std::int64_t reach = (array.shape()[i] - 1) * array.strides()[i];
    (reach < 0 ? lowest : highest) += reach;
  }
  const auto item = static_cast<std::int64_t>(array.itemSize());
  // Element positions become a byte offset and a length, with both ends included: float32 elements
  // 2 to 7 give offset 8 and length 24.
  array.storage()->makeResident(static_cast<std::size_t>(lowest * item),
                                static_cast<std::size_t>((highest - lowest + 1) * item));
}

void eval(const std::vector<Array> &arrays) {
  for (const Array &array : arrays) {
    eval(array);
  }
}

} // namespace nd
