/*
 * Turns a resource name into the first of two candidate paths that exists, so a copy in "Model"
 * hides one of the same name at the top.
 */
#include "TalvoroCore/ModelStorage/ModelResources.h"

#include "TalvoroCore/Foundation/ApplicationResources.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

ModelResources ModelResources::besideExecutable() {
  return ModelResources(ApplicationResources::besideExecutable(), TALVORO_SHIPS_MODEL_LOCKS);
}

std::optional<fs::path> ModelResources::find(std::string_view name) const {
  const std::string fileName = std::string(name) + ".json";
  for (const fs::path &candidate : {folder_ / "Model" / fileName, folder_ / fileName}) {
    // A failed probe counts as absent, and the next candidate is tried.
    std::error_code error;
    if (fs::exists(candidate, error)) {
      return candidate;
    }
  }
  return std::nullopt;
}
