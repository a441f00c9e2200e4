#pragma once

#include <filesystem>
#include <optional>

// The current user's folders, as the Linux desktop names them.
namespace UserDirectories {

// $HOME when it names an absolute folder, else the home folder of the user database; none when
// neither does.
std::optional<std::filesystem::path> home();

// The application-support folder: $XDG_DATA_HOME when it is absolute, else ".local/share" in the
// home folder; none without either. Nothing is created.
std::optional<std::filesystem::path> applicationSupport();

// The application-support folder inside a given home folder: ".local/share".
std::filesystem::path applicationSupport(const std::filesystem::path &homeDirectory);

// applicationSupport(), with the folders that are missing created (mode 0700, as the desktop's
// rules ask for). Throws std::filesystem::filesystem_error when there is none or it cannot be
// made.
std::filesystem::path createdApplicationSupport();

} // namespace UserDirectories
