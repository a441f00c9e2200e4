#include "Talvoro/AppModel/AppUninstaller.h"

#include "Talvoro/AppModel/LocalAPICredential.h"
#include "TalvoroCore/Foundation/ApplicationFolders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cstdlib>
#include <system_error>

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

void moveFileToTrash(const fs::path &file) {
  QFile program(QString::fromStdString(file.string()));
  if (!program.moveToTrash()) {
    throw fs::filesystem_error(program.errorString().toStdString(), file,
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
  // An AppImage's runtime names the image file here; the running executable lies inside it.
  if (const char *image = std::getenv("APPIMAGE"); image != nullptr && image[0] == '/') {
    environment.programFile = fs::path(image);
  }
  environment.moveToTrash = moveFileToTrash;
  environment.removeItem = removeWithLinks;
  // Where QSettingsDefaults keeps the settings.
  environment.settingsFile =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
      "/Talvoro/Talvoro.conf";
  environment.removeLocalAPIToken = [] { LocalAPICredential::systemStore()->remove(); };
  environment.terminate = [] { QCoreApplication::quit(); };
  return environment;
}

void uninstallCompletely(const Environment &environment) {
  // Without a home folder the owned folders would be sought relative to the working folder.
  if (!environment.homeDirectory.is_absolute()) {
    throw fs::filesystem_error("no home folder", environment.homeDirectory,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (environment.programFile && userMayMove(*environment.programFile)) {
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
