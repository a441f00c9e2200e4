/*
 * Works out per-user folders from environment variables, with the user database and the temporary
 * folder as fallbacks, and makes them on request. The lookups build on one another and give an
 * empty optional when no folder is known. Creation goes through create(), which checks privacy,
 * makes the missing levels from the top down and checks again; failures there are thrown as
 * filesystem_error.
 */
#include "TalvoroCore/Foundation/ApplicationFolders.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An unset, empty or relative value gives none; an empty string starts with its terminating zero,
// not a slash.
std::optional<fs::path> absoluteVariable(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || value[0] != '/') {
    return std::nullopt;
  }
  return fs::path(value);
}

fs::filesystem_error folderError(const std::string &what, const fs::path &path, int error) {
  return fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void createWithParents(const fs::path &folder) {
  std::error_code error;
  if (folder.empty() || fs::is_directory(folder, error)) {
    return;
  }
  // mkdir makes one level only, so parents come first: for /a/b/c with just /a present, b is made
  // before c. The root has no relative path, which ends the climb.
  if (folder.has_relative_path() && folder.parent_path() != folder) {
    createWithParents(folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw folderError("cannot create folder", folder, errno);
  }
  // EEXIST also arises for a plain file of that name, which must not pass as a folder.
  if (!fs::is_directory(folder, error)) {
    throw folderError("cannot create folder", folder, ENOTDIR);
  }
}

} // namespace

namespace ApplicationFolders {

std::optional<fs::path> home() {
  if (auto fromEnvironment = absoluteVariable("HOME")) {
    return fromEnvironment;
  }
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  // ERANGE means the entry does not fit, so the buffer doubles until it does. The strings of the
  // entry point into this buffer.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::optional<fs::path> applicationSupport() {
  if (auto data = absoluteVariable("XDG_DATA_HOME")) {
    return data;
  }
  const auto homeDirectory = home();
  return homeDirectory ? std::optional(applicationSupport(*homeDirectory)) : std::nullopt;
}

fs::path applicationSupport(const fs::path &homeDirectory) {
  return homeDirectory / ".local" / "share";
}

std::optional<fs::path> applicationFolder() {
  auto support = applicationSupport();
  return support ? std::optional(*support / "Talvoro") : std::nullopt;
}

fs::path privateTemporaryFolder() {
  if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) {
    return *runtime / "Talvoro";
  }
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  return (error ? fs::path("/tmp") : temporary) / ("Talvoro-" + std::to_string(::geteuid()));
}

fs::path createdApplicationFolder() {
  const auto folder = applicationFolder();
  if (!folder) {
    throw fs::filesystem_error("no application-support folder: neither XDG_DATA_HOME nor a home "
                               "folder is known",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  create(*folder);
  return *folder;
}

fs::path applicationFolderOrPrivate() {
  return applicationFolder().value_or(privateTemporaryFolder());
}

void create(const fs::path &folder) {
  // Checked before anything is made inside it, and again in case it was planted meanwhile.
  requirePrivateIfShared(folder);
  createWithParents(folder);
  requirePrivateIfShared(folder);
}

// The temporary folder is shared by every user: a folder in it is used only when it is a real
// folder of this user's that nobody else may enter, so no one can plant or read the files.
void requirePrivateIfShared(const fs::path &folder) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) {
    return;
  }
  // With /tmp as the temporary folder, /tmp/a/b gives a/b and is checked at /tmp/a. /home/u gives
  // ../home/u and /tmp itself gives a dot, so neither is checked.
  const fs::path relative = folder.lexically_normal().lexically_relative(temporary);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") {
    return;
  }
  const fs::path first = temporary / *relative.begin();
  struct stat status = {};
  // lstat does not follow a symbolic link, so a link fails the S_ISDIR test below even when it
  // points to a folder.
  if (::lstat(first.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      return; // create() makes it, open to the user alone
    }
    throw folderError("cannot inspect folder", first, errno);
  }
  // Mask 077 covers group and others: 0700 passes, while 0750 leaves 050 and is refused.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    throw folderError("folder in the shared temporary folder is not private", first, EACCES);
  }
}

} // namespace ApplicationFolders
