/*
 * Checks how the API document is looked up in a resources folder: the result is a local file URL
 * or nothing, and a folder with the right name or a copy further down counts as nothing. The last
 * test passes no folder, so it needs a real LOCAL_API.md where the default lookup goes.
 */
#include "Talvoro/AppModel/AppResources.h"
#include "tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(AppResourcesTest, LocalAPIDocumentationIsTheTopLevelFileOrNone) {
  const TemporaryFolder resources;
  EXPECT_EQ(AppResources::localAPIDocumentationURL(resources.path()), std::nullopt);
  EXPECT_EQ(AppResources::localAPIDocumentationURL(fs::path()), std::nullopt);

  // Only the top of the resources counts, and only a file.
  fs::create_directories(resources.path() / "LOCAL_API.md");
  fs::create_directories(resources.path() / "Docs");
  std::ofstream(resources.path() / "Docs" / "LOCAL_API.md") << "# Local API\n";
  EXPECT_EQ(AppResources::localAPIDocumentationURL(resources.path()), std::nullopt);

  // The folder has to go first, as a file stream can't open a path that a folder holds.
  fs::remove(resources.path() / "LOCAL_API.md");
  std::ofstream(resources.path() / "LOCAL_API.md") << "# Local API\n";
  const auto url = AppResources::localAPIDocumentationURL(resources.path());
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->isLocalFile());
  EXPECT_EQ(url->toLocalFile().toStdString(), (resources.path() / "LOCAL_API.md").string());
}

TEST(AppResourcesTest, TheShippedDocumentationIsFoundBesideTheExecutable) {
  const auto url = AppResources::localAPIDocumentationURL();
  ASSERT_TRUE(url);
  EXPECT_EQ(fs::path(url->toLocalFile().toStdString()).filename(), "LOCAL_API.md");
}
