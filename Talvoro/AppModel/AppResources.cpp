/*
 * Builds a file URL for the local API document, checking the disk on each call, so a file missing
 * now gives none.
 */
#include "Talvoro/AppModel/AppResources.h"

#include "TalvoroCore/Foundation/ApplicationResources.h"

#include <QString>

#include <system_error>

namespace AppResources {

std::optional<QUrl> localAPIDocumentationURL() {
  return localAPIDocumentationURL(ApplicationResources::folder());
}

std::optional<QUrl> localAPIDocumentationURL(const std::filesystem::path &resources) {
  if (resources.empty()) {
    return std::nullopt;
  }
  const std::filesystem::path file = resources / "LOCAL_API.md";
  std::error_code error;
  // Passing `error` makes a failed lookup return false instead of throwing, so it also ends as
  // none.
  if (!std::filesystem::is_regular_file(file, error)) {
    return std::nullopt;
  }
  return QUrl::fromLocalFile(QString::fromStdString(file.string()));
}

} // namespace AppResources
