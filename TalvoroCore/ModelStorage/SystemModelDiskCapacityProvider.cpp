/*
 * Asks statvfs for the free space of the volume that holds a folder and returns it in bytes,
 * throwing when the call fails.
 */
#include "TalvoroCore/ModelStorage/SystemModelDiskCapacityProvider.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/statvfs.h>

std::int64_t
SystemModelDiskCapacityProvider::availableCapacity(const std::filesystem::path &folder) const {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) {
    throw std::filesystem::filesystem_error("cannot read the free space", folder,
                                            std::error_code(errno, std::generic_category()));
  }
  // Blocks kept for the superuser are not counted: the application cannot use them.
  std::uint64_t bytes = 0;
  // f_bavail counts units of f_frsize: 1,000 blocks of 4,096 bytes give 4,096,000. A product too
  // large is capped, never wrapped.
  if (__builtin_mul_overflow(std::uint64_t(volume.f_bavail), std::uint64_t(volume.f_frsize),
                             &bytes) ||
      bytes > std::uint64_t(INT64_MAX)) {
    return INT64_MAX;
  }
  return std::int64_t(bytes);
}
