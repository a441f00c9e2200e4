#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <sys/types.h>

// The complete uninstall: the program (where the user's own install placed it, or it is a single
// file of the user's), every folder the application keeps its files in, its settings and the
// local API token.
namespace AppUninstaller {

// The folders the application owns, in the order they are removed: in the data folder
// ($XDG_DATA_HOME, else ".local/share" in `homeDirectory`) "Talvoro"; in the caches folder
// ($XDG_CACHE_HOME, else ".cache") "Talvoro", "com.talvoro.app" and "TalvoroVoiceDesign"; in the
// state folder ($XDG_STATE_HOME, else ".local/state") "Talvoro", the saved state, and its "Logs".
std::vector<std::filesystem::path> ownedDataURLs(const std::filesystem::path &homeDirectory);

// The list of what an install wrote, beside the program: one absolute path a line.
inline constexpr const char *installManifestName = "install-manifest.txt";

// A program that an install of the user's own placed: its folder "<prefix>/lib/talvoro", which
// holds the program, its resources and the manifest, and the manifest's files outside it that
// the uninstall may remove (the launcher link, the desktop entry, the icons, the metadata).
struct InstalledProgram {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> files;
};

// The install that `programFolder`, the running program's folder, belongs to, when the user's
// own install placed it: the folder is "lib/talvoro" in the home folder, and it and its manifest
// belong to `user`; the manifest names the program in it. A manifest file outside the folder is
// kept only when it is a file or link named "talvoro" in "bin", or named "com.talvoro.app.*" in
// "share/applications", "share/metainfo" or "share/icons/hicolor/<size>/apps" of the prefix,
// reached through no link; every other line is ignored. None for a program installed any other
// way, such as by the system's package manager.
std::optional<InstalledProgram> userInstall(const std::filesystem::path &programFolder,
                                            const std::filesystem::path &homeDirectory, uid_t user);

// What the uninstall acts on. `system()` is the running application's.
struct Environment {
  std::filesystem::path homeDirectory;
  uid_t user = 0;
  // The folder of the running program; none when it cannot be found.
  std::optional<std::filesystem::path> programFolder;
  // The program as one file (an AppImage); none when it is installed as several files.
  std::optional<std::filesystem::path> programFile;
  // Throws std::filesystem::filesystem_error when the file or folder cannot be moved.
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

// Whether the uninstall removes the program itself: it is a user install (userInstall) or a
// single program file that the user may move.
bool removesProgram(const Environment &environment);

// In order: moves the program to the trash when it removes it (the install's folder, or the
// program file), then removes the install's other files; removes each owned folder that exists,
// a symbolic link as a link; clears the settings and removes their file (and its folder, once
// empty) and the local API token; terminates. Throws std::filesystem::filesystem_error from the
// first step that fails, having run none after it; without an absolute home folder before
// anything is done.
void uninstallCompletely(const Environment &environment);
void uninstallCompletely();

} // namespace AppUninstaller
