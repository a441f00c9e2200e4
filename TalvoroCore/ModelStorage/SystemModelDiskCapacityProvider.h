#pragma once

#include "TalvoroCore/ModelStorage/ModelDiskCapacityProviding.h"

// The bytes that an ordinary user may still write on the volume (statvfs).
class SystemModelDiskCapacityProvider final : public ModelDiskCapacityProviding {
public:
  std::int64_t availableCapacity(const std::filesystem::path &folder) const override;
};
