/*
 * Storage holds either a buffer it allocated or a range someone else keeps alive, and a null
 * owner_ is the single sign of the first kind. That sign decides both whether writes are allowed
 * and whether the destructor frees the bytes. The two paging calls change no contents.
 */
#include "Array/Storage.h"

#include "Array/Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include "Array/ArrayError.h"
#include <algorithm>
#include <cstdint>

namespace nd {
namespace {

std::size_t pageSize() {
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Gives `advice` for the pages that hold [data, data + bytes).
void advisePages(const std::byte *data, std::size_t bytes, int advice) {
  // madvise needs a page-aligned start, so it is rounded down: with 4096-byte pages, 100 bytes at
  // address 10000 become 1908 bytes from 8192.
  const auto page = static_cast<std::uintptr_t>(pageSize());
  const auto first = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const auto last = reinterpret_cast<std::uintptr_t>(data + bytes);
  madvise(reinterpret_cast<void *>(first), last - first, advice);
}

} // namespace

Storage::Storage(std::size_t bytes)
    : data_(static_cast<std::byte *>(allocateBuffer(bytes)))
    , size_(bytes)
    , resident_(true) {}

Storage::Storage(const std::byte *data, std::size_t bytes, std::shared_ptr<const void> owner)
    : data_(const_cast<std::byte *>(data))
    , size_(bytes)
    , owner_(std::move(owner))
    , resident_(false) {
  // Without an owner this object would count as writable, and its destructor would free memory it
  // never allocated.
  if (owner_ == nullptr) {
    throw ArrayError("storage: external memory needs an owner");
  }
}

Storage::~Storage() {
  if (owner_ == nullptr) {
    freeBuffer(data_, size_);
  }
}

std::byte *Storage::mutableData() {
  if (readOnly()) {
    throw ArrayError("array: storage is read-only");
  }
  return data_;
}

void Storage::makeResident(std::size_t begin, std::size_t bytes) {
  if (resident_.load(std::memory_order_acquire) || bytes == 0 || begin >= size_) {
    return;
  }
  if (bytes > size_ - begin) {
    bytes = size_ - begin;
  }
  // A hint only: the reads below page everything in either way.
  advisePages(data_ + begin, bytes, MADV_WILLNEED);
  const std::size_t page = pageSize();
  const volatile std::byte *bytesIn = data_ + begin;
  std::byte sink{};
  for (std::size_t at = 0; at < bytes; at += page) {
    sink ^= bytesIn[at];
  }
  // The steps start at `begin`, not at a page boundary, so the last page can be missed: 200 bytes
  // from offset 4000 of a page reach into the next one.
  sink ^= bytesIn[bytes - 1];
  (void)sink;
  // A partial range leaves the flag unset, since other pages may be unread.
  if (begin == 0 && bytes == size_) {
    resident_.store(true, std::memory_order_release);
  }
}

void Storage::prepareForWrite(std::size_t begin, std::size_t bytes) {
  if (readOnly() || bytes == 0 || begin >= size_) {
    return;
  }
  // Kernels before 5.14 refuse the advice; stores then fault the pages in as usual.
  advisePages(data_ + begin, std::min(bytes, size_ - begin), MADV_POPULATE_WRITE);
}

} // namespace nd
