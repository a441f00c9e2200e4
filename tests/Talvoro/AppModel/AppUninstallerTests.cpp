/*
 * Runs the uninstaller against a temporary home and checks what it removes, what it leaves and
 * where it stops after a failure. The fixture fills an Environment whose trash, token and
 * terminate steps only record their calls, while the removal of items stays real and acts on files
 * in that home. As the tests pin it down, the program goes to the trash first, the owned folders
 * are then deleted one by one, and settings, token and termination come after them. An exception
 * at one step leaves the later ones undone.
 */
#include "Talvoro/AppModel/AppUninstaller.h"
#include "tests/Support/TemporaryFolder.h"
#include "tests/TalvoroCore/TemporaryHome.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class AppUninstallerTest : public TemporaryHomeTest {
protected:
  void SetUp() override {
    TemporaryHomeTest::SetUp();
    // The home folder's own places, whatever the session sets.
    for (const char *variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      setVariable(variable, "");
    }
    // Starts from the real environment and replaces what would reach outside the temporary home.
    // removeItem is kept, so the tests can check deletions on disk.
    environment_ = AppUninstaller::Environment::system();
    environment_.homeDirectory = home();
    environment_.programFile.reset();
    // Only notes the path. The file stays where it is, so tests check trashed_ and not the disk
    // for what was moved.
    environment_.moveToTrash = [this](const fs::path &file) { trashed_.push_back(file); };
    environment_.settingsFile = QString::fromStdString(settingsFile().string());
    environment_.removeLocalAPIToken = [this] { tokenRemoved_ = true; };
    // A flag in place of a real exit lets uninstallCompletely return, so that the test can look at
    // the result.
    environment_.terminate = [this] { terminated_ = true; };

    // The settings must exist on disk before the test starts, or a check that they were removed or
    // kept would prove nothing.
    QSettings settings(environment_.settingsFile, QSettings::IniFormat);
    settings.setValue("launchSound", "true");
    settings.sync();
  }

  fs::path settingsFile() const { return home() / ".config" / "Talvoro" / "Talvoro.conf"; }

  // Puts a file in each owned folder and returns the folders in removal order, which lets a test
  // tell by index what was removed before a failure.
  std::vector<fs::path> makeOwnedFolders() const {
    const auto folders = AppUninstaller::ownedDataURLs(home());
    for (const fs::path &folder : folders) {
      writeText(folder / "kept.txt", "data");
    }
    return folders;
  }

  // A user install in `prefix` as `cmake --install` leaves it, with its manifest; returns the files
  // it wrote outside the program's folder.
  static std::vector<fs::path> makeInstall(const fs::path &prefix,
                                           const std::vector<fs::path> &moreLines = {}) {
    const fs::path folder = prefix / "lib" / "talvoro";
    const std::vector<fs::path> outside = {
        prefix / "share/applications/com.talvoro.app.desktop",
        prefix / "share/metainfo/com.talvoro.app.metainfo.xml",
        prefix / "share/icons/hicolor/48x48/apps/com.talvoro.app.png",
        prefix / "share/icons/hicolor/scalable/apps/com.talvoro.app.svg"};
    for (const fs::path &file : outside) {
      writeText(file, "installed");
    }
    writeText(folder / "Talvoro", "program");
    writeText(folder / "Resources" / "LOCAL_API.md", "resource");
    fs::create_directories(prefix / "bin");
    // The link is relative to bin, so it leads to the program under whatever prefix the test
    // chose.
    fs::create_symlink("../lib/talvoro/Talvoro", prefix / "bin" / "talvoro");

    // The program's own line comes first, and withoutProgramLine further down counts on that when
    // it cuts the first line.
    std::string manifest;
    for (const fs::path &line :
         {folder / "Talvoro", folder / "Resources" / "LOCAL_API.md", prefix / "bin" / "talvoro"}) {
      manifest += line.string() + "\n";
    }
    for (const fs::path &line : outside) {
      manifest += line.string() + "\n";
    }
    // These lines are only listed. A test that wants files behind them creates them itself.
    for (const fs::path &line : moreLines) {
      manifest += line.string() + "\n";
    }
    // The manifest names itself too, as its last line.
    writeText(folder / AppUninstaller::installManifestName,
              manifest + (folder / AppUninstaller::installManifestName).string() + "\n");

    // The link and the four shared files, five paths in all. What lies in lib/talvoro is left out
    // because it goes to the trash with its folder.
    std::vector<fs::path> written = outside;
    written.insert(written.begin(), prefix / "bin" / "talvoro");
    return written;
  }

  AppUninstaller::Environment environment_;
  std::vector<fs::path> trashed_;
  bool tokenRemoved_ = false;
  bool terminated_ = false;
};

// The order matters as well as the names, since the vectors are compared element by element. The
// log folder lies inside the state folder listed before it, so it is already gone when its turn
// comes.
TEST_F(AppUninstallerTest, OwnedFoldersFollowTheXDGPlacesInRemovalOrder) {
  const std::vector<fs::path> inHome = {
      "/home/a/.local/share/Talvoro",   "/home/a/.cache/Talvoro",
      "/home/a/.cache/com.talvoro.app", "/home/a/.cache/TalvoroVoiceDesign",
      "/home/a/.local/state/Talvoro",   "/home/a/.local/state/Talvoro/Logs"};
  EXPECT_EQ(AppUninstaller::ownedDataURLs("/home/a"), inHome);

  setVariable("XDG_DATA_HOME", "/d");
  setVariable("XDG_CACHE_HOME", "/c");
  // A relative value is ignored, as the XDG rules ask, and the state folders stay under the home
  // folder while the other two places move.
  setVariable("XDG_STATE_HOME", "relative/state");
  const std::vector<fs::path> moved = {"/d/Talvoro",
                                       "/c/Talvoro",
                                       "/c/com.talvoro.app",
                                       "/c/TalvoroVoiceDesign",
                                       "/home/a/.local/state/Talvoro",
                                       "/home/a/.local/state/Talvoro/Logs"};
  EXPECT_EQ(AppUninstaller::ownedDataURLs("/home/a"), moved);
}

// No owned folder exists here, so missing ones must not count as failures. The settings file's own
// folder has to go as well, not just the file.
TEST_F(AppUninstallerTest, WithNothingStoredRemovesSettingsAndTokenThenTerminates) {
  AppUninstaller::uninstallCompletely(environment_);

  EXPECT_FALSE(fs::exists(settingsFile()));
  EXPECT_FALSE(fs::exists(settingsFile().parent_path()));
  EXPECT_TRUE(tokenRemoved_);
  EXPECT_TRUE(terminated_);
  EXPECT_TRUE(trashed_.empty());
}

TEST_F(AppUninstallerTest, RemovesEveryOwnedFolderAndOnlyAUserMovableProgramFile) {
  const auto folders = makeOwnedFolders();
  const fs::path image = home() / "Applications" / "Talvoro.AppImage";
  writeText(image, "program");

  environment_.programFile = image;
  AppUninstaller::uninstallCompletely(environment_);
  for (const fs::path &folder : folders) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  EXPECT_EQ(trashed_, std::vector<fs::path>{image});

  // Anything but an existing single file is left alone.
  trashed_.clear();
  // One path is a folder and the other doesn't exist. These runs also repeat the uninstall after
  // the folders and settings are gone, which must work without an exception.
  for (const fs::path &program : {home() / "Applications", home() / "missing.AppImage"}) {
    environment_.programFile = program;
    AppUninstaller::uninstallCompletely(environment_);
  }
  EXPECT_TRUE(trashed_.empty());
}

TEST_F(AppUninstallerTest, AFailedRemovalStopsAtThatFolder) {
  const auto folders = makeOwnedFolders();
  // Tests run as root, whom no permission stops, so the third removal is made to fail.
  const auto remove = environment_.removeItem;
  // The wrapper calls the saved copy, because calling environment_.removeItem from here would call
  // the wrapper itself again.
  environment_.removeItem = [&](const fs::path &item) {
    if (item == folders[2]) {
      throw fs::filesystem_error("cannot remove", item,
                                 std::make_error_code(std::errc::permission_denied));
    }
    remove(item);
  };

  EXPECT_THROW(AppUninstaller::uninstallCompletely(environment_), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_FALSE(fs::exists(folders[1]));
  // Of the six folders, 0 and 1 are gone, while 2 to 5 must still hold their files: the one that
  // failed and those after it.
  for (std::size_t index = 2; index < folders.size(); ++index) {
    EXPECT_TRUE(fs::exists(folders[index] / "kept.txt")) << folders[index];
  }
  EXPECT_TRUE(fs::exists(settingsFile()));
  EXPECT_FALSE(tokenRemoved_);
  EXPECT_FALSE(terminated_);
}

// The move to the trash comes before any deletion, so a program that can't be moved leaves the
// user's data, settings and token as they were.
TEST_F(AppUninstallerTest, AFailedMoveToTheTrashTouchesNothing) {
  const auto folders = makeOwnedFolders();
  const fs::path image = home() / "Talvoro.AppImage";
  writeText(image, "program");
  const fs::path prefix = home() / ".local";
  const auto installed = makeInstall(prefix);
  environment_.moveToTrash = [](const fs::path &file) {
    throw fs::filesystem_error("cannot move to the trash", file,
                               std::make_error_code(std::errc::io_error));
  };

  // The first pass uninstalls a single program file and the second an installed folder. Nothing is
  // rebuilt in between, so the checks after the loop cover both.
  for (const bool isInstall : {false, true}) {
    environment_.programFile = isInstall ? std::nullopt : std::optional(image);
    environment_.programFolder =
        isInstall ? std::optional(prefix / "lib" / "talvoro") : std::nullopt;
    EXPECT_THROW(AppUninstaller::uninstallCompletely(environment_), fs::filesystem_error);
  }
  for (const fs::path &folder : folders) {
    EXPECT_TRUE(fs::exists(folder / "kept.txt")) << folder;
  }
  for (const fs::path &file : installed) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
  }
  EXPECT_TRUE(fs::exists(settingsFile()));
  EXPECT_FALSE(tokenRemoved_);
  EXPECT_FALSE(terminated_);
}

TEST_F(AppUninstallerTest, AUserInstallGoesToTheTrashWithTheFilesItWrote) {
  const auto folders = makeOwnedFolders();
  const fs::path prefix = home() / ".local";
  const auto installed = makeInstall(prefix);
  // Other programs' files in the same folders.
  writeText(prefix / "share/applications/org.example.Other.desktop", "other");
  writeText(prefix / "bin/other", "other");

  environment_.programFolder = prefix / "lib" / "talvoro";
  EXPECT_TRUE(AppUninstaller::removesProgram(environment_));
  AppUninstaller::uninstallCompletely(environment_);

  // The program's folder is moved as one item, and the files outside it are deleted without
  // passing through the trash.
  EXPECT_EQ(trashed_, std::vector<fs::path>{prefix / "lib" / "talvoro"});
  // symlink_status looks at the link itself, so a leftover bin/talvoro is noticed whether or not
  // its target is still there.
  for (const fs::path &file : installed) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  }
  for (const fs::path &folder : folders) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  EXPECT_EQ(readText(prefix / "share/applications/org.example.Other.desktop"), "other");
  EXPECT_EQ(readText(prefix / "bin/other"), "other");
  EXPECT_TRUE(terminated_);
}

// Being listed in the manifest isn't enough for a file to be deleted: it must also have a name and
// place that the install uses.
TEST_F(AppUninstallerTest, AManifestNamingOtherPathsRemovesOnlyTheInstallsOwnFiles) {
  const fs::path prefix = home() / ".local";
  const fs::path documents = home() / "Documents";
  // Near misses, each wrong in one way or more: bin/talvoro-helper only begins like the link's
  // name, and the icon has the right name but lies one level too high, outside apps.
  const std::vector<fs::path> others = {
      home() / ".bashrc",
      documents / "com.talvoro.app.notes",
      prefix / "share/applications/org.example.Other.desktop",
      prefix / "bin/talvoro-helper",
      prefix / "share/icons/hicolor/48x48/com.talvoro.app.png",
      // A folder with the install's name.
      prefix / "share/applications/com.talvoro.app.folder/kept",
  };
  for (const fs::path &file : others) {
    writeText(file, "mine");
  }
  // Makes a path that reads as if it were inside the prefix but leads to the documents folder.
  fs::create_directory_symlink(documents, prefix / "share/linked");
  writeText(documents / "com.talvoro.app.desktop", "mine");
  // The last line climbs from share/applications over share and .local to the home folder, and so
  // ends at Documents/com.talvoro.app.notes. The relative line has no folder to start from.
  makeInstall(
      prefix,
      {home() / ".bashrc", documents / "com.talvoro.app.notes",
       prefix / "share/applications/org.example.Other.desktop", prefix / "bin/talvoro-helper",
       prefix / "share/icons/hicolor/48x48/com.talvoro.app.png",
       prefix / "share/linked/com.talvoro.app.desktop",
       prefix / "share/applications/com.talvoro.app.folder", "relative/com.talvoro.app.desktop",
       prefix.string() + "/share/applications/../../../Documents/com.talvoro.app.notes"});

  environment_.programFolder = prefix / "lib" / "talvoro";
  AppUninstaller::uninstallCompletely(environment_);

  // Shows that the manifest was used and its foreign lines passed over, not that the whole
  // manifest was turned down.
  EXPECT_FALSE(fs::exists(prefix / "share/applications/com.talvoro.app.desktop"));
  for (const fs::path &file : others) {
    EXPECT_EQ(readText(file), "mine") << file;
  }
  EXPECT_EQ(readText(documents / "com.talvoro.app.desktop"), "mine");
}

TEST_F(AppUninstallerTest, AProgramInstalledAnyOtherWayStays) {
  TemporaryFolder elsewhere;
  const uid_t user = ::getuid();
  // Cuts the text up to and including the first line break, which leaves a manifest that no longer
  // names the program.
  const auto withoutProgramLine = [](const fs::path &prefix) {
    const fs::path manifest = prefix / "lib/talvoro" / AppUninstaller::installManifestName;
    std::string text = readText(manifest);
    text.erase(0, text.find('\n') + 1);
    writeText(manifest, text);
  };
  // Each row installs into its own prefix, then states which folder and user the uninstaller is
  // told about. The optional change is made after the install.
  const struct {
    const char *name;
    fs::path prefix;
    fs::path programFolder;
    uid_t user;
    std::function<void(const fs::path &)> change;
  } cases[] = {
      {"run from its build folder", home() / "a", home() / "build/Talvoro/App", user, {}},
      {"for another user", home() / "b", home() / "b/lib/talvoro", user + 1, {}},
      {"outside the home folder", elsewhere.path(), elsewhere.path() / "lib/talvoro", user, {}},
      {"in another folder", home() / "c", home() / "c/lib/talvoro-copy", user,
       [](const fs::path &prefix) {
         // Without the recursive option only the files directly in the folder are copied, so the
         // copy has a program and a manifest, but the manifest's lines still name lib/talvoro.
         fs::copy(prefix / "lib/talvoro", prefix / "lib/talvoro-copy");
       }},
      {"with a manifest of another program", home() / "d", home() / "d/lib/talvoro", user,
       withoutProgramLine},
  };
  writeText(home() / "build/Talvoro/App/Talvoro", "program");
  for (const auto &row : cases) {
    const auto installed = makeInstall(row.prefix);
    if (row.change) {
      row.change(row.prefix);
    }
    environment_.programFolder = row.programFolder;
    environment_.user = row.user;
    EXPECT_FALSE(AppUninstaller::removesProgram(environment_)) << row.name;
    // The uninstall still runs to its end for these programs. trashed_ isn't cleared between rows,
    // so it must stay empty throughout.
    AppUninstaller::uninstallCompletely(environment_);
    EXPECT_TRUE(trashed_.empty()) << row.name;
    for (const fs::path &file : installed) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << row.name << " " << file;
    }
  }
}

// Covers links deep inside an owned folder, to a folder and to a file, and an owned folder that is
// itself a link.
TEST_F(AppUninstallerTest, RemovesLinksButNeverTheirTargets) {
  const fs::path models = home() / "MyModels";
  writeText(models / "model.safetensors", "weights");
  const fs::path userCache = home() / "OwnCache";
  writeText(userCache / "file", "mine");
  const auto folders = AppUninstaller::ownedDataURLs(home());
  fs::create_directories(folders[0] / "Models" / "overlay");
  fs::create_directory_symlink(models, folders[0] / "Models" / "overlay" / "model");
  fs::create_symlink(models / "model.safetensors", folders[0] / "weights");
  // The link takes the place of the cache folder itself, so only its parent is created.
  fs::create_directories(folders[1].parent_path());
  fs::create_directory_symlink(userCache, folders[1]);

  AppUninstaller::uninstallCompletely(environment_);

  // Following the links would report on their targets, which must survive, so the links themselves
  // are looked at.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders[0])));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders[1])));
  EXPECT_EQ(readText(models / "model.safetensors"), "weights");
  EXPECT_EQ(readText(userCache / "file"), "mine");
  EXPECT_TRUE(terminated_);
}

// The settings path is still set and valid, so the file's survival shows that the empty home
// folder is refused before the settings are reached.
TEST_F(AppUninstallerTest, RefusesToRunWithoutAHomeFolder) {
  environment_.homeDirectory.clear();
  EXPECT_THROW(AppUninstaller::uninstallCompletely(environment_), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(settingsFile()));
  EXPECT_FALSE(terminated_);
}

} // namespace
