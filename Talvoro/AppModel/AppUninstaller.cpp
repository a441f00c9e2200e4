#include "Talvoro/AppModel/AppUninstaller.h"

#include "Talvoro/AppModel/LocalAPICredential.h"
#include "TalvoroCore/Foundation/ApplicationFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The XDG base folder in `variable` when it is absolute, else `fallback` in the home folder.
fs::path baseFolder(const char *variable, const fs::path &homeDirectory, const fs::path &fallback) {
  const char *value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') {
    return value;
  }
  return homeDirectory / fallback;
}

// Moving a file to the trash renames it out of its folder, so both must be the user's to change.
bool userMayMove(const fs::path &file) {
  std::error_code error;
  return fs::is_regular_file(file, error) && ::access(file.c_str(), W_OK) == 0 &&
         ::access(file.parent_path().c_str(), W_OK | X_OK) == 0;
}

// An item itself (a link is not followed) that `user` owns.
bool ownedBy(const fs::path &item, uid_t user) {
  struct stat status {};
  return ::lstat(item.c_str(), &status) == 0 && status.st_uid == user;
}

// `item` lies below `folder`; both are canonical.
bool isInside(const fs::path &item, const fs::path &folder) {
  const auto [folderRest, itemRest] =
      std::mismatch(folder.begin(), folder.end(), item.begin(), item.end());
  return folderRest == folder.end() && itemRest != item.end();
}

// The path as the file system has it: its folder with every link resolved, then its own name (a
// link itself stays a link). None when the folder does not exist.
std::optional<fs::path> resolvedFolderOf(const fs::path &item) {
  std::error_code error;
  const fs::path folder = fs::canonical(item.parent_path(), error);
  return error ? std::nullopt : std::optional(folder / item.filename());
}

// Whether `relative`, a manifest file's place in the prefix, is one the install writes outside
// the program's folder.
bool isIntegrationFile(const fs::path &relative) {
  const std::string name = relative.filename().string();
  const fs::path folder = relative.parent_path();
  if (folder == "bin") {
    return name == "talvoro";
  }
  if (!name.starts_with("com.talvoro.app.")) {
    return false;
  }
  const std::vector<fs::path> parts(folder.begin(), folder.end());
  const bool isIconFolder = parts.size() == 5 && parts[0] == "share" && parts[1] == "icons" &&
                            parts[2] == "hicolor" && parts[4] == "apps";
  return folder == "share/applications" || folder == "share/metainfo" || isIconFolder;
}

std::vector<fs::path> manifestLines(const fs::path &manifest) {
  std::ifstream stream(manifest);
  std::vector<fs::path> lines;
  for (std::string line; std::getline(stream, line);) {
    const fs::path path(line);
    // Only plain absolute paths: nothing that "..", "." or doubled slashes could move elsewhere.
    if (path.is_absolute() && path.has_relative_path() && path == path.lexically_normal()) {
      lines.push_back(path);
    }
  }
  return lines;
}

bool existsAsLinkOrItem(const fs::path &path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void removeSettings(const QString &file) {
  QSettings settings(file, QSettings::IniFormat);
  settings.clear();
  settings.sync();
  QFile::remove(file);
  // The folder may still hold the token's file; rmdir leaves a folder that is not empty.
  QDir().rmdir(QFileInfo(file).absolutePath());
}

void moveItemToTrash(const fs::path &item) {
  QFile program(QString::fromStdString(item.string()));
  if (!program.moveToTrash()) {
    throw fs::filesystem_error(program.errorString().toStdString(), item,
                               std::make_error_code(std::errc::io_error));
  }
}

void removeWithLinks(const fs::path &item) {
  std::error_code error;
  fs::remove_all(item, error);
  if (error) {
    throw fs::filesystem_error("cannot remove", item, error);
  }
}

} // namespace

namespace AppUninstaller {

namespace {

std::optional<InstalledProgram> installOf(const Environment &environment) {
  return environment.programFolder
             ? userInstall(*environment.programFolder, environment.homeDirectory, environment.user)
             : std::nullopt;
}

} // namespace

std::optional<InstalledProgram> userInstall(const fs::path &programFolder,
                                            const fs::path &homeDirectory, uid_t user) {
  std::error_code error;
  const fs::path folder = fs::canonical(programFolder, error);
  const fs::path home = error ? fs::path() : fs::canonical(homeDirectory, error);
  if (error || folder.filename() != "talvoro" || folder.parent_path().filename() != "lib" ||
      !isInside(folder, home)) {
    return std::nullopt;
  }
  const fs::path manifest = folder / installManifestName;
  if (!fs::is_regular_file(fs::symlink_status(manifest, error)) || !ownedBy(manifest, user) ||
      !ownedBy(folder, user)) {
    return std::nullopt;
  }

  const fs::path prefix = folder.parent_path().parent_path();
  InstalledProgram program{folder, {}};
  bool namesProgram = false;
  for (const fs::path &line : manifestLines(manifest)) {
    const auto file = resolvedFolderOf(line);
    if (!file) {
      continue;
    }
    if (isInside(*file, folder)) {
      namesProgram = namesProgram || *file == folder / "Talvoro";
      continue;
    }
    const fs::file_status status = fs::symlink_status(*file, error);
    const bool isFileOrLink = fs::is_regular_file(status) || fs::is_symlink(status);
    if (isFileOrLink && isInside(*file, prefix) &&
        isIntegrationFile(file->lexically_relative(prefix))) {
      program.files.push_back(*file);
    }
  }
  return namesProgram ? std::optional(std::move(program)) : std::nullopt;
}

std::vector<fs::path> ownedDataURLs(const fs::path &homeDirectory) {
  const fs::path data = baseFolder("XDG_DATA_HOME", homeDirectory, ".local/share");
  const fs::path caches = baseFolder("XDG_CACHE_HOME", homeDirectory, ".cache");
  const fs::path state = baseFolder("XDG_STATE_HOME", homeDirectory, ".local/state");
  return {data / "Talvoro",           caches / "Talvoro",
          caches / "com.talvoro.app", caches / "TalvoroVoiceDesign",
          state / "Talvoro",          state / "Talvoro" / "Logs"};
}

Environment Environment::system() {
  Environment environment;
  environment.homeDirectory = ApplicationFolders::home().value_or(fs::path());
  environment.user = ::getuid();
  std::error_code error;
  if (const fs::path executable = fs::read_symlink("/proc/self/exe", error); !error) {
    environment.programFolder = executable.parent_path();
  }
  // An AppImage's runtime names the image file here; the running executable lies inside it.
  if (const char *image = std::getenv("APPIMAGE"); image != nullptr && image[0] == '/') {
    environment.programFile = fs::path(image);
  }
  environment.moveToTrash = moveItemToTrash;
  environment.removeItem = removeWithLinks;
  // Where QSettingsDefaults keeps the settings.
  environment.settingsFile =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
      "/Talvoro/Talvoro.conf";
  environment.removeLocalAPIToken = [] { LocalAPICredential::systemStore()->remove(); };
  environment.terminate = [] { QCoreApplication::quit(); };
  return environment;
}

bool removesProgram(const Environment &environment) {
  return installOf(environment).has_value() ||
         (environment.programFile && userMayMove(*environment.programFile));
}

void uninstallCompletely(const Environment &environment) {
  // Without a home folder the owned folders would be sought relative to the working folder.
  if (!environment.homeDirectory.is_absolute()) {
    throw fs::filesystem_error("no home folder", environment.homeDirectory,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (const auto program = installOf(environment)) {
    environment.moveToTrash(program->folder);
    for (const fs::path &file : program->files) {
      environment.removeItem(file);
    }
  } else if (environment.programFile && userMayMove(*environment.programFile)) {
    environment.moveToTrash(*environment.programFile);
  }
  for (const fs::path &folder : ownedDataURLs(environment.homeDirectory)) {
    if (existsAsLinkOrItem(folder)) {
      environment.removeItem(folder);
    }
  }
  removeSettings(environment.settingsFile);
  environment.removeLocalAPIToken();
  environment.terminate();
}

void uninstallCompletely() {
  uninstallCompletely(Environment::system());
}

} // namespace AppUninstaller
