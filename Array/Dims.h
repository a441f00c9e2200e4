/*
 * A growable run of int64 values that starts in storage inside the object and moves to a heap
 * block when it outgrows it. One pointer names the live storage wherever it is, so reads,
 * iterators and edits share one code path, and only the growing, freeing and moving helpers tell
 * the two cases apart. Operations that add values make room first, and growth can move everything,
 * which invalidates earlier pointers and iterators.
 */
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace nd {

// A short run of int64 values: an array's extents or strides. Every array carries two and a
// decoding step makes tens of thousands of arrays, so up to `inlineCapacity` values are held
// inline, with no allocation; longer runs go to the heap. Behaves like std::vector<int64_t> in
// what the library uses of it, and converts to and from one.
class Dims {
public:
  using value_type = std::int64_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::int64_t &;
  using const_reference = const std::int64_t &;
  using pointer = std::int64_t *;
  using const_pointer = const std::int64_t *;
  using iterator = std::int64_t *;
  using const_iterator = const std::int64_t *;

  static constexpr size_type inlineCapacity = 6;

  Dims() = default;
  // Parentheses and braces differ: Dims(3) is three zeros, while Dims{3} is the single value 3,
  // because braces prefer the list constructor.
  explicit Dims(size_type count, std::int64_t value = 0) { assign(count, value); }
  Dims(std::initializer_list<std::int64_t> values) { assign(values.begin(), values.end()); }
  // The iterator constraint keeps two integers out of this template, so Dims(4, 1) means four ones
  // through the count constructor.
  template <std::input_iterator It> Dims(It first, It last) { assign(first, last); }
  Dims(const std::vector<std::int64_t> &values) { assign(values.begin(), values.end()); }
  // A memberwise copy would leave data_ pointing into the other object's inline storage.
  Dims(const Dims &other) { assign(other.begin(), other.end()); }
  Dims(Dims &&other) noexcept { take(other); }
  ~Dims() { release(); }

  Dims &operator=(const Dims &other) {
    if (this != &other) {
      assign(other.begin(), other.end());
    }
    return *this;
  }
  Dims &operator=(Dims &&other) noexcept {
    if (this != &other) {
      // take overwrites data_, so a heap block held here has to be freed first or it would leak.
      release();
      take(other);
    }
    return *this;
  }
  Dims &operator=(std::initializer_list<std::int64_t> values) {
    assign(values.begin(), values.end());
    return *this;
  }

  operator std::vector<std::int64_t>() const { return {begin(), end()}; }

  void assign(size_type count, std::int64_t value) {
    // Dropping the size first spares grow from copying values that are about to be overwritten.
    size_ = 0;
    reserve(count);
    std::fill_n(data_, count, value);
    size_ = count;
  }
  template <std::input_iterator It> void assign(It first, It last) {
    clear();
    for (; first != last; ++first) {
      push_back(static_cast<std::int64_t>(*first));
    }
  }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::int64_t *data() { return data_; }
  const std::int64_t *data() const { return data_; }
  std::int64_t &operator[](size_type i) { return data_[i]; }
  const std::int64_t &operator[](size_type i) const { return data_[i]; }
  std::int64_t &at(size_type i) {
    check(i);
    return data_[i];
  }
  const std::int64_t &at(size_type i) const {
    check(i);
    return data_[i];
  }
  // Needs a non-empty run: at size 0 the index wraps round to the largest size_type.
  std::int64_t &back() { return data_[size_ - 1]; }
  const std::int64_t &back() const { return data_[size_ - 1]; }

  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }

  // Keeps the storage, heap or inline, so refilling up to the same capacity allocates nothing.
  void clear() { size_ = 0; }
  void reserve(size_type count) {
    if (count > capacity_) {
      grow(count);
    }
  }
  // Shrinking keeps the storage; growing fills only the new tail, so {2, 3} after resize(4, 1) is
  // {2, 3, 1, 1}.
  void resize(size_type count, std::int64_t value = 0) {
    reserve(count);
    if (count > size_) {
      std::fill(data_ + size_, data_ + count, value);
    }
    size_ = count;
  }
  void push_back(std::int64_t value) {
    // From the inline capacity of 6, the seventh value takes the capacity to 12 and the thirteenth
    // to 24.
    if (size_ == capacity_) {
      grow(2 * capacity_);
    }
    data_[size_++] = value;
  }
  void pop_back() { --size_; }

  iterator insert(const_iterator position, std::int64_t value) {
    // value is this call's own copy, so its address stays good even when the caller passed an
    // element of this run.
    return insert(position, &value, &value + 1);
  }
  iterator insert(const_iterator position, size_type count, std::int64_t value) {
    // The position becomes an index before the gap opens, since growth may free the storage it
    // points into.
    const size_type at = offsetOf(position);
    openGap(at, count);
    std::fill_n(data_ + at, count, value);
    return data_ + at;
  }
  template <std::forward_iterator It> iterator insert(const_iterator position, It first, It last) {
    const size_type at = offsetOf(position);
    const auto count = static_cast<size_type>(std::distance(first, last));
    // The source may lie in this run: copy it out before the gap moves it.
    const Dims values(first, last);
    openGap(at, count);
    std::copy(values.begin(), values.end(), data_ + at);
    return data_ + at;
  }
  iterator erase(const_iterator position) { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_type at = offsetOf(first);
    const size_type count = offsetOf(last) - at;
    // Erasing positions 1 and 2 of {5, 6, 7, 8} copies the 8 down to index 1, and the new size of
    // 2 leaves {5, 8}.
    std::copy(data_ + at + count, data_ + size_, data_ + at);
    size_ -= count;
    return data_ + at;
  }

  friend bool operator==(const Dims &a, const Dims &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend std::strong_ordering operator<=>(const Dims &a, const Dims &b) {
    // Values decide before length: {2, 3} < {2, 3, 1} < {2, 4}.
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

private:
  void check(size_type i) const {
    if (i >= size_) {
      throw std::out_of_range("Dims::at: index " + std::to_string(i) + " out of range for " +
                              std::to_string(size_) + " values");
    }
  }
  bool onHeap() const { return data_ != inline_; }
  size_type offsetOf(const_iterator position) const {
    return static_cast<size_type>(position - data_);
  }

  void grow(size_type count) {
    // A heap block holds at least 12 values: reserve(7) gets 12, reserve(20) gets exactly 20.
    const size_type capacity = std::max(count, 2 * inlineCapacity);
    auto *heap = new std::int64_t[capacity];
    for (size_type i = 0; i < size_; ++i) {
      heap[i] = data_[i];
    }
    // The old block can go only after its values are copied. release also resets data_ and
    // capacity_, so both are set after it.
    release();
    data_ = heap;
    capacity_ = capacity;
  }
  void openGap(size_type at, size_type count) {
    reserve(size_ + count);
    // Copies from the end, since the ranges can overlap and a forward copy would overwrite tail
    // values not yet moved.
    std::copy_backward(data_ + at, data_ + size_, data_ + size_ + count);
    size_ += count;
  }
  void release() {
    // Leaves size_ alone: grow still needs it, and move assignment sets it in take.
    if (onHeap()) {
      delete[] data_;
      data_ = inline_;
      capacity_ = inlineCapacity;
    }
  }
  // Moves `other`'s values here (this holds nothing on the heap) and leaves it empty.
  void take(Dims &other) {
    if (other.onHeap()) {
      data_ = other.data_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_;
      other.capacity_ = inlineCapacity;
    } else {
      // Inline values live inside the other object, so there is no block to hand over and they
      // have to be copied.
      std::copy(other.begin(), other.end(), inline_);
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  std::int64_t *data_ = inline_;
  size_type size_ = 0;
  size_type capacity_ = inlineCapacity;
  // Left uninitialised: only the first size_ values of the live storage mean anything.
  std::int64_t inline_[inlineCapacity];
};

} // namespace nd
