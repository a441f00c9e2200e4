/*
 * Checks how a brand drawing is located by name and loaded. The lookup tries the Branding folder
 * and then the top of the resource folder, while loading also needs the file to be a readable
 * drawing. The resource folder is a process-wide setting: the fixture points it at a temporary
 * folder and clears it afterwards, and the last test points it at the shipped resources instead.
 */
#include "Talvoro/Interface/BrandAsset.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"

#include "tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// Width and height differ, so the size check below would notice if they were swapped.
constexpr const char *drawing =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="20"><rect width="10" height="20"/></svg>)";

void write(const fs::path &file, const std::string &text) {
  // Creates the Branding folder on demand, because an output stream does not create missing
  // folders.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class BrandAssetTest : public testing::Test {
protected:
  void SetUp() override { ApplicationResources::setFolder(resources.path()); }
  void TearDown() override { ApplicationResources::setFolder({}); }

  TemporaryFolder resources;
};

TEST_F(BrandAssetTest, FindsTheBrandingFolderFirstThenTheTop) {
  struct Case {
    const char *name;
    bool inBranding;
    bool atTop;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"logo", true, true, "Branding/logo.svg"},
      {"logo", true, false, "Branding/logo.svg"},
      {"logo", false, true, "logo.svg"},
      {"logo", false, false, std::nullopt},
      {"Nude icon", true, false, "Branding/Nude icon.svg"},
  };
  for (const Case &c : cases) {
    // The rows share one resource folder, so drawings left by the previous row are removed first.
    // Neither call fails when there is nothing to remove.
    fs::remove_all(resources.path() / "Branding");
    fs::remove(resources.path() / (std::string(c.name) + ".svg"));
    if (c.inBranding) {
      write(resources.path() / "Branding" / (std::string(c.name) + ".svg"), drawing);
    }
    if (c.atTop) {
      write(resources.path() / (std::string(c.name) + ".svg"), drawing);
    }
    const auto found = BrandAsset::url(c.name);
    SCOPED_TRACE(std::string(c.name) + " branding " + std::to_string(c.inBranding) + " top " +
                 std::to_string(c.atTop));
    if (c.expected) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, resources.path() / *c.expected);
    } else {
      EXPECT_FALSE(found);
    }
  }
}

TEST_F(BrandAssetTest, ImageIsNoneWithoutAReadableDrawing) {
  EXPECT_FALSE(BrandAsset::image("logo"));
  // The file exists at the right place but does not parse, so the image must be empty.
  write(resources.path() / "Branding" / "logo.svg", "not a drawing");
  EXPECT_FALSE(BrandAsset::image("logo"));
  // A folder of the file's name is not a file.
  fs::remove(resources.path() / "Branding" / "logo.svg");
  fs::create_directories(resources.path() / "Branding" / "logo.svg");
  EXPECT_FALSE(BrandAsset::url("logo"));

  // The folder named logo.svg is still inside Branding, so this also shows that the lookup passes
  // over it and goes on to the top.
  write(resources.path() / "logo.svg", drawing);
  const auto image = BrandAsset::image("logo");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->defaultSize(), QSize(10, 20));
}

TEST(BrandAsset, ShippedDrawingsAreReadable) {
  // This test does not use the fixture, so it sets the folder and clears it again itself.
  ApplicationResources::setFolder(TALVORO_SOURCE_RESOURCES);
  for (const char *name : {"logo", "Nude icon"}) {
    SCOPED_TRACE(name);
    const auto location = BrandAsset::url(name);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->parent_path().filename(), "Branding");
    EXPECT_TRUE(BrandAsset::image(name));
  }
  ApplicationResources::setFolder({});
}

} // namespace
