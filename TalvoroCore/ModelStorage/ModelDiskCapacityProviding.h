#pragma once

#include <cstdint>
#include <filesystem>

// The free space of the volume a folder lies on, before a model is downloaded into it.
class ModelDiskCapacityProviding {
public:
  virtual ~ModelDiskCapacityProviding() = default;

  // Free bytes of the volume holding `folder`; throws the file system's error.
  virtual std::int64_t availableCapacity(const std::filesystem::path &folder) const = 0;
};
