#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

// The complete uninstall: the program (where it is a single file of the user's), every folder the
// application keeps its files in, its settings and the local API token.
namespace AppUninstaller {

// The folders the application owns, in the order they are removed: in the data folder
// ($XDG_DATA_HOME, else ".local/share" in `homeDirectory`) "Talvoro"; in the caches folder
// ($XDG_CACHE_HOME, else ".cache") "Talvoro", "com.talvoro.app" and "TalvoroVoiceDesign"; in the
// state folder ($XDG_STATE_HOME, else ".local/state") "Talvoro", the saved state, and its "Logs".
std::vector<std::filesystem::path> ownedDataURLs(const std::filesystem::path &homeDirectory);

// What the uninstall acts on. `system()` is the running application's.
struct Environment {
  std::filesystem::path homeDirectory;
  // The program as one file (an AppImage); none when it is installed as several files, which
  // their package manager removes.
  std::optional<std::filesystem::path> programFile;
  // Throws std::filesystem::filesystem_error when the file cannot be moved.
  std::function<void(const std::filesystem::path &)> moveToTrash;
  // Removes one item and everything in it, a symbolic link itself and never its target. Throws
  // std::filesystem::filesystem_error.
  std::function<void(const std::filesystem::path &)> removeItem;
  // The settings' INI file.
  QString settingsFile;
  std::function<void()> removeLocalAPIToken;
  std::function<void()> terminate;

  static Environment system();
};

// In order: moves the program file to the trash when there is one that the user may move
// (skipped otherwise); removes each owned folder that exists, a symbolic link as a link; clears
// the settings and removes their file (and its folder, once empty) and the local API token;
// terminates. Throws std::filesystem::filesystem_error from the first step that fails, having
// run none after it; without an absolute home folder before anything is done.
void uninstallCompletely(const Environment &environment);
void uninstallCompletely();

} // namespace AppUninstaller
