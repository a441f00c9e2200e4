#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace nd {

// The bytes behind one or more arrays. Either a tracked buffer of ours (writable) or a read-only
// range of memory that something else owns, such as a mapped file; `owner` keeps that alive.
class Storage {
public:
  // A new tracked buffer of `bytes` bytes, uninitialised.
  explicit Storage(std::size_t bytes);
  // A read-only view of `bytes` bytes at `data`, kept alive by `owner`.
  Storage(const std::byte *data, std::size_t bytes, std::shared_ptr<const void> owner);
  ~Storage();

  Storage(const Storage &) = delete;
  Storage &operator=(const Storage &) = delete;

  const std::byte *data() const { return data_; }
  // Throws when the storage is read-only.
  std::byte *mutableData();
  std::size_t size() const { return size_; }
  bool readOnly() const { return owner_ != nullptr; }

  // Reads every page of [begin, begin + bytes) once so that later reads do not fault. Only
  // external storage needs it; later calls return at once.
  void makeResident(std::size_t begin, std::size_t bytes);

  // Asks the kernel to back the pages of [begin, begin + bytes) of a writable buffer now, in one
  // call: a page first touched by a store costs a fault each, about ten times as much on a
  // virtual machine. A hint only; the contents do not change.
  void prepareForWrite(std::size_t begin, std::size_t bytes);

private:
  std::byte *data_;
  std::size_t size_;
  std::shared_ptr<const void> owner_;
  std::atomic<bool> resident_;
};

} // namespace nd
