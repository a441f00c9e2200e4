#pragma once

#include <cstddef>

namespace nd {

// Bytes held by live arrays in buffers this library allocated. Memory-mapped files are not
// counted: their pages belong to the page cache.
std::size_t activeMemory();

// Highest activeMemory() since the start or the last resetPeakMemory().
std::size_t peakMemory();
void resetPeakMemory();

// Bytes of freed buffers kept for reuse, and the most that may be kept.
std::size_t cacheMemory();
std::size_t cacheLimit();
void setCacheLimit(std::size_t bytes);

// Returns every cached buffer to the system.
void clearCache();

// Every buffer is aligned to this many bytes, so kernels may use aligned vector loads.
inline constexpr std::size_t bufferAlignment = 64;

// A tracked buffer of at least `bytes` bytes, aligned to bufferAlignment. Reuses a cached buffer
// of the same rounded size when there is one. Throws std::bad_alloc when the system has no memory.
void *allocateBuffer(std::size_t bytes);

// Gives back a buffer from allocateBuffer with the same `bytes`.
void freeBuffer(void *buffer, std::size_t bytes);

} // namespace nd
