/*
 * Holds one process-wide resource folder behind a mutex, handing out copies so that callers never
 * keep a reference into the shared value.
 */
#include "TalvoroCore/Foundation/ApplicationResources.h"

#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::mutex folderMutex;

// Call only with folderMutex held; the default is worked out once, on the first call.
fs::path &folderSlot() {
  static fs::path folder = ApplicationResources::besideExecutable();
  return folder;
}

} // namespace

namespace ApplicationResources {

fs::path folder() {
  std::lock_guard lock(folderMutex);
  return folderSlot();
}

void setFolder(fs::path folder) {
  std::lock_guard lock(folderMutex);
  folderSlot() = std::move(folder);
}

fs::path besideExecutable() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : executable.parent_path() / "Resources";
}

} // namespace ApplicationResources
