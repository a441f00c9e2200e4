/*
 * Looks up a branding drawing by name and loads it; image relies on url for the location and
 * passes the file's bytes to SvgImage.
 */
#include "Talvoro/Interface/BrandAsset.h"

#include "TalvoroCore/Foundation/ApplicationResources.h"

#include <QFile>

#include <string>

namespace fs = std::filesystem;

namespace BrandAsset {

std::optional<fs::path> url(std::string_view name) {
  const std::string fileName = std::string(name) + ".svg";
  const fs::path folder = ApplicationResources::folder();
  for (const fs::path &candidate : {folder / "Branding" / fileName, folder / fileName}) {
    // The overload with an error code does not throw on a file system error, so an unreadable
    // candidate just leads to the next one.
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

} // namespace BrandAsset
