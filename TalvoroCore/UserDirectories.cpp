/*
 * Resolves the user's home and data folders, from the environment first and the user database
 * second, and creates the data folder on request. The lookups answer nullopt when they find no
 * absolute path; createdApplicationSupport turns that answer into an exception.
 */
#include "TalvoroCore/UserDirectories.h"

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

std::optional<fs::path> absoluteVariable(const char *name) {
  const char *value = std::getenv(name);
  // An empty variable fails the '/' test and so counts as unset.
  if (value == nullptr || *value != '/') {
    return std::nullopt;
  }
  return fs::path(value);
}

std::optional<fs::path> databaseHome() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  // ERANGE means that the entry did not fit, so the buffer doubles and the call is repeated. The
  // strings of entry lie in this buffer, so the folder is copied into a path before returning.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

} // namespace

namespace UserDirectories {

std::optional<fs::path> home() {
  if (auto fromEnvironment = absoluteVariable("HOME")) {
    return fromEnvironment;
  }
  return databaseHome();
}

std::optional<fs::path> applicationSupport() {
  if (auto fromEnvironment = absoluteVariable("XDG_DATA_HOME")) {
    return fromEnvironment;
  }
  const auto homeDirectory = home();
  return homeDirectory ? std::optional(applicationSupport(*homeDirectory)) : std::nullopt;
}

fs::path applicationSupport(const fs::path &homeDirectory) {
  return homeDirectory / ".local" / "share";
}

fs::path createdApplicationSupport() {
  const auto folder = applicationSupport();
  if (!folder) {
    throw fs::filesystem_error("no application-support folder: neither XDG_DATA_HOME nor a home "
                               "folder is known",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::path made;
  // Normalising first means no folder is made only to be stepped out of: "/a/b/../c" makes /a and
  // /a/c. A trailing slash yields an empty component, which is skipped.
  for (const fs::path &component : folder->lexically_normal()) {
    if (component.empty()) {
      continue;
    }
    made /= component;
    // Creating first and accepting EEXIST leaves no gap between a test and the creation; existing
    // parents, the root included, pass this way.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create folder", made,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path still has to be checked.
  if (!fs::is_directory(*folder)) {
    throw fs::filesystem_error("cannot create folder", *folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
  return *folder;
}

} // namespace UserDirectories
