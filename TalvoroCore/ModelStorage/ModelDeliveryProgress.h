#pragma once

#include "TalvoroCore/ModelStorage/ModelDeliveryKind.h"

#include <cstdint>
#include <string>

// One progress report of a model install.
struct ModelDeliveryProgress {
  ModelDeliveryKind kind = ModelDeliveryKind::base;
  std::int64_t receivedBytes = 0; // bytes of the model accounted for so far
  std::int64_t totalBytes = 0;    // the model's total from the catalog
  std::string currentFile;        // lock path of the file in work; "" when opening or closing

  // receivedBytes / totalBytes clamped to 0…1; 0 when the total is below one byte.
  double fraction() const;

  bool operator==(const ModelDeliveryProgress &) const = default;
};
