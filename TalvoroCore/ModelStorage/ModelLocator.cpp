/*
 * Searches two places in a fixed order: the copy delivered below the application-support folder,
 * then the snapshot in the shared cache below the home folder. The shorter overloads work out the
 * folders and pass them to the two-folder one, which holds the order. Both places end in the
 * pinned revision, so a copy of another revision is not found.
 */
#include "TalvoroCore/ModelStorage/ModelLocator.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A probe that fails, for instance on an unreadable parent folder, gives false instead of
// throwing, so it counts as an absent file.
bool pathExists(const fs::path &path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::optional<fs::path> deliveredModel(const fs::path &applicationSupportDirectory) {
  const fs::path folder = applicationSupportDirectory / "Talvoro" / "Models" / "base" /
                          std::string(ModelLocator::modelRevision);
  // The receipt is required on top of the entries: a folder with complete files but no receipt is
  // passed over, and the search goes on to the shared cache.
  if (pathExists(folder / ModelLocator::installReceiptName) &&
      ModelLocator::isUsableModel(folder)) {
    return folder;
  }
  return std::nullopt;
}

// The download tools of the outside repository keep "owner/name" in "models--owner--name".
std::string cacheFolderName(std::string_view repository) {
  // "owner/name" becomes "models--owner--name"; a single "-" inside either part stays as it is.
  std::string name = "models--";
  for (char c : repository) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return name;
}

std::optional<fs::path> sharedCacheModel(const fs::path &homeDirectory) {
  const fs::path folder = homeDirectory / ".cache" / "huggingface" / "hub" /
                          cacheFolderName(ModelLocator::modelRepository) / "snapshots" /
                          std::string(ModelLocator::modelRevision);
  return ModelLocator::isUsableModel(folder) ? std::optional(folder) : std::nullopt;
}

} // namespace

namespace ModelLocator {

std::optional<fs::path> installedModelURL() {
  const auto applicationSupportDirectory = ApplicationFolders::applicationSupport();
  if (const auto homeDirectory = ApplicationFolders::home()) {
    return installedModelURL(*homeDirectory, applicationSupportDirectory);
  }
  // Without a home folder there is no shared cache to look in, so only the delivered copy can
  // count.
  return applicationSupportDirectory ? deliveredModel(*applicationSupportDirectory) : std::nullopt;
}

std::optional<fs::path> installedModelURL(const fs::path &homeDirectory) {
  return installedModelURL(homeDirectory, ApplicationFolders::applicationSupport(homeDirectory));
}

std::optional<fs::path>
installedModelURL(const fs::path &homeDirectory,
                  const std::optional<fs::path> &applicationSupportDirectory) {
  if (applicationSupportDirectory) {
    if (auto delivered = deliveredModel(*applicationSupportDirectory)) {
      return delivered;
    }
  }
  return sharedCacheModel(homeDirectory);
}

bool isUsableModel(const fs::path &folder) {
  for (std::string_view entry : requiredEntries) {
    // The test follows links, so a snapshot entry whose link target is gone makes the folder
    // unusable.
    if (!pathExists(folder / entry)) {
      return false;
    }
  }
  return true;
}

} // namespace ModelLocator
