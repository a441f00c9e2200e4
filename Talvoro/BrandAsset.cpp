/*
 * Finds and loads the application's SVG files by name. The folder they come from is shared state
 * behind a mutex, and each search works on its own copy of the path.
 */
#include "Talvoro/BrandAsset.h"

#include "TalvoroCore/ModelResources.h"

#include <QFile>

#include <mutex>
#include <string>

namespace fs = std::filesystem;

namespace BrandAsset {
namespace {

std::mutex resourcesMutex;

// Returns a reference to the shared path, so the caller must hold `resourcesMutex` while using it.
// The default is worked out at the first call.
fs::path &resourcesSlot() {
  static fs::path folder = ModelResources::besideExecutable().folder();
  return folder;
}

} // namespace

std::optional<fs::path> url(std::string_view name) {
  const std::string fileName = std::string(name) + ".svg";
  const fs::path folder = resourcesFolder();
  for (const fs::path &candidate : {folder / "Branding" / fileName, folder / fileName}) {
    // With an error code, a candidate that cannot be examined is passed over instead of throwing.
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<SvgImage> image(std::string_view name) {
  const auto location = url(name);
  if (!location) {
    return std::nullopt;
  }
  QFile file(QString::fromStdString(location->string()));
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  return SvgImage::fromData(file.readAll());
}

void setResourcesFolder(fs::path folder) {
  std::lock_guard lock(resourcesMutex);
  resourcesSlot() = std::move(folder);
}

fs::path resourcesFolder() {
  std::lock_guard lock(resourcesMutex);
  return resourcesSlot();
}

} // namespace BrandAsset
