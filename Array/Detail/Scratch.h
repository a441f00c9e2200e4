#pragma once

// Temporary float32 space for kernels, taken from the library's tracked buffers so that it shows
// in activeMemory() and peakMemory(). Internal to the library.

#include "Array/Memory.h"

#include <cstddef>
#include <cstdint>

namespace nd::detail {

class ScratchBuffer {
public:
  explicit ScratchBuffer(std::int64_t floats)
      : bytes_(static_cast<std::size_t>(floats) * sizeof(float))
      , data_(static_cast<float *>(allocateBuffer(bytes_))) {}
  ~ScratchBuffer() { freeBuffer(data_, bytes_); }
  ScratchBuffer(const ScratchBuffer &) = delete;
  ScratchBuffer &operator=(const ScratchBuffer &) = delete;

  float *data() const { return data_; }

private:
  std::size_t bytes_;
  float *data_;
};

} // namespace nd::detail
