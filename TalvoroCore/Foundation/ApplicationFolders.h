#pragma once

#include <filesystem>
#include <optional>

// Where the application keeps its files for the current user. Everything is computed anew from
// the environment on each call; nothing here creates a folder except create().
namespace ApplicationFolders {

// $HOME when it names an absolute folder, else the home folder of the user database; none when
// neither does.
std::optional<std::filesystem::path> home();

// The user's application-support folder: $XDG_DATA_HOME when it is absolute, else ".local/share"
// in home(); none without either.
std::optional<std::filesystem::path> applicationSupport();

// The application-support folder inside a given home folder: ".local/share".
std::filesystem::path applicationSupport(const std::filesystem::path &homeDirectory);

// "Talvoro" in applicationSupport(); none when there is no application-support folder.
std::optional<std::filesystem::path> applicationFolder();

// A folder of the user's own that stands in for the shared temporary folder:
// `$XDG_RUNTIME_DIR/Talvoro`, else `Talvoro-<uid>` in the temporary folder.
std::filesystem::path privateTemporaryFolder();

// applicationFolder(), created when missing. Throws std::filesystem::filesystem_error when there is
// no application-support folder or it cannot be made.
std::filesystem::path createdApplicationFolder();

// applicationFolder(), or privateTemporaryFolder() when the system names no application-support
// folder.
std::filesystem::path applicationFolderOrPrivate();

// Creates `folder` with its missing parents, each new one open to the user alone; an existing
// folder is no error. A folder inside the shared temporary folder is only used when its first
// level there is a real folder of this user's that nobody else may enter. Throws
// std::filesystem::filesystem_error.
void create(const std::filesystem::path &folder);

// Throws std::filesystem::filesystem_error when `folder` lies in the shared temporary folder and
// its first level there exists but is not a private folder of this user's (see create()).
void requirePrivateIfShared(const std::filesystem::path &folder);

} // namespace ApplicationFolders
