/*
 * Turns byte counts into a fraction, converting to double before the division.
 */
#include "TalvoroCore/ModelStorage/ModelDeliveryProgress.h"

#include <algorithm>

double ModelDeliveryProgress::fraction() const {
  if (totalBytes < 1) {
    return 0;
  }
  return std::clamp(double(receivedBytes) / double(totalBytes), 0.0, 1.0);
}
