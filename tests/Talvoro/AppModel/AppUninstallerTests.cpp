#include "Talvoro/AppModel/AppUninstaller.h"
#include "tests/TalvoroCore/TemporaryHome.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
    environment_ = AppUninstaller::Environment::system();
    environment_.homeDirectory = home();
    environment_.programFile.reset();
    environment_.moveToTrash = [this](const fs::path &file) { trashed_.push_back(file); };
    environment_.settingsFile = QString::fromStdString(settingsFile().string());
    environment_.removeLocalAPIToken = [this] { tokenRemoved_ = true; };
    environment_.terminate = [this] { terminated_ = true; };

    QSettings settings(environment_.settingsFile, QSettings::IniFormat);
    settings.setValue("launchSound", "true");
    settings.sync();
  }

  fs::path settingsFile() const { return home() / ".config" / "Talvoro" / "Talvoro.conf"; }

  std::vector<fs::path> makeOwnedFolders() const {
    const auto folders = AppUninstaller::ownedDataURLs(home());
    for (const fs::path &folder : folders) {
      writeText(folder / "kept.txt", "data");
    }
    return folders;
  }

  AppUninstaller::Environment environment_;
  std::vector<fs::path> trashed_;
  bool tokenRemoved_ = false;
  bool terminated_ = false;
};

TEST_F(AppUninstallerTest, OwnedFoldersFollowTheXDGPlacesInRemovalOrder) {
  const std::vector<fs::path> inHome = {
      "/home/a/.local/share/Talvoro",   "/home/a/.cache/Talvoro",
      "/home/a/.cache/com.talvoro.app", "/home/a/.cache/TalvoroVoiceDesign",
      "/home/a/.local/state/Talvoro",   "/home/a/.local/state/Talvoro/Logs"};
  EXPECT_EQ(AppUninstaller::ownedDataURLs("/home/a"), inHome);

  setVariable("XDG_DATA_HOME", "/d");
  setVariable("XDG_CACHE_HOME", "/c");
  setVariable("XDG_STATE_HOME", "relative/state");
  const std::vector<fs::path> moved = {"/d/Talvoro",
                                       "/c/Talvoro",
                                       "/c/com.talvoro.app",
                                       "/c/TalvoroVoiceDesign",
                                       "/home/a/.local/state/Talvoro",
                                       "/home/a/.local/state/Talvoro/Logs"};
  EXPECT_EQ(AppUninstaller::ownedDataURLs("/home/a"), moved);
}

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
  for (std::size_t index = 2; index < folders.size(); ++index) {
    EXPECT_TRUE(fs::exists(folders[index] / "kept.txt")) << folders[index];
  }
  EXPECT_TRUE(fs::exists(settingsFile()));
  EXPECT_FALSE(tokenRemoved_);
  EXPECT_FALSE(terminated_);
}

TEST_F(AppUninstallerTest, AFailedMoveToTheTrashTouchesNothing) {
  const auto folders = makeOwnedFolders();
  const fs::path image = home() / "Talvoro.AppImage";
  writeText(image, "program");
  environment_.programFile = image;
  environment_.moveToTrash = [](const fs::path &file) {
    throw fs::filesystem_error("cannot move to the trash", file,
                               std::make_error_code(std::errc::io_error));
  };

  EXPECT_THROW(AppUninstaller::uninstallCompletely(environment_), fs::filesystem_error);
  for (const fs::path &folder : folders) {
    EXPECT_TRUE(fs::exists(folder / "kept.txt")) << folder;
  }
  EXPECT_TRUE(fs::exists(settingsFile()));
  EXPECT_FALSE(tokenRemoved_);
  EXPECT_FALSE(terminated_);
}

TEST_F(AppUninstallerTest, RemovesLinksButNeverTheirTargets) {
  const fs::path models = home() / "MyModels";
  writeText(models / "model.safetensors", "weights");
  const fs::path userCache = home() / "OwnCache";
  writeText(userCache / "file", "mine");
  const auto folders = AppUninstaller::ownedDataURLs(home());
  fs::create_directories(folders[0] / "Models" / "overlay");
  fs::create_directory_symlink(models, folders[0] / "Models" / "overlay" / "model");
  fs::create_symlink(models / "model.safetensors", folders[0] / "weights");
  fs::create_directories(folders[1].parent_path());
  fs::create_directory_symlink(userCache, folders[1]);

  AppUninstaller::uninstallCompletely(environment_);

  EXPECT_FALSE(fs::exists(fs::symlink_status(folders[0])));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders[1])));
  EXPECT_EQ(readText(models / "model.safetensors"), "weights");
  EXPECT_EQ(readText(userCache / "file"), "mine");
  EXPECT_TRUE(terminated_);
}

TEST_F(AppUninstallerTest, RefusesToRunWithoutAHomeFolder) {
  environment_.homeDirectory.clear();
  EXPECT_THROW(AppUninstaller::uninstallCompletely(environment_), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(settingsFile()));
  EXPECT_FALSE(terminated_);
}

} // namespace
