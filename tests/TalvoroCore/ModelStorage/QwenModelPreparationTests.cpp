#include "tests/TalvoroCore/ModelStorage/ModelFolderFixture.h"

#include "TalvoroCore/Foundation/Fnv1a.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparation.h"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;

namespace {

const QwenModelIntegrityProfile base = QwenModelIntegrityProfile::base;
const std::string tokenizer = R"({"model":"the tokenizer resource"})";

std::set<std::string> entriesBelow(const fs::path &folder) {
  std::set<std::string> entries;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    entries.insert(entry.path().lexically_relative(folder).string());
  }
  return entries;
}

class PreparationTest : public ModelFolderTest {
protected:
  void SetUp() override {
    ModelFolderTest::SetUp();
    folder = writeModel(root() / "model");
  }

public:
  // Locks `folder` as it is now, with the tokenizer resource and its entry.
  void lockFolder() {
    writeTokenizerResource(tokenizer);
    writeLock(base, lockFor(folder, base, tokenizer));
  }

  fs::path prepare(const fs::path &model) {
    return QwenModelPreparation::prepare(model, base, resources(), defaults());
  }

  fs::path overlayOf(const fs::path &model) const {
    return modelsFolder() / ("qwen-" + fnv1aHex(model.lexically_normal().string()));
  }

  fs::path folder;
};

TEST_F(PreparationTest, FolderWithItsOwnTokenizerIsReturnedItself) {
  writeFile(folder / "tokenizer.json", "{}");
  lockFolder();
  EXPECT_EQ(prepare(folder), folder);
  EXPECT_FALSE(fs::exists(dataHome()));
}

TEST_F(PreparationTest, OverlayMirrorsTheFolderWithLinksToFinalTargetsAndTheTokenizerCopy) {
  // A link chain, a linked subfolder, hidden entries and a nested tokenizer.json.
  const fs::path outside = root() / "outside";
  writeFile(outside / "weights.safetensors", "weights");
  writeFile(outside / "assets" / "voice.bin", "voice");
  fs::create_symlink(outside / "weights.safetensors", root() / "intermediate");
  fs::create_symlink(root() / "intermediate", folder / "model-2.safetensors");
  fs::create_symlink(outside / "assets", folder / "assets");
  writeFile(folder / ".installed.json", "{}");
  writeFile(folder / "speech_tokenizer" / ".cache" / "x", "hidden");
  writeFile(folder / "speech_tokenizer" / "tokenizer.json", "nested");
  lockFolder();

  const fs::path overlay = prepare(folder);
  EXPECT_EQ(overlay, overlayOf(folder));
  EXPECT_EQ(entriesBelow(overlay),
            (std::set<std::string>{
                "assets", "assets/voice.bin", "config.json", "model-2.safetensors",
                "model.safetensors", "speech_tokenizer", "speech_tokenizer/config.json",
                "speech_tokenizer/model.safetensors", "tokenizer.json", "tokenizer_config.json"}));
  EXPECT_EQ(fs::read_symlink(overlay / "model-2.safetensors"), outside / "weights.safetensors");
  EXPECT_EQ(fs::read_symlink(overlay / "assets" / "voice.bin"), outside / "assets" / "voice.bin");
  EXPECT_EQ(fs::read_symlink(overlay / "config.json"), folder / "config.json");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(overlay / "speech_tokenizer")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(overlay / "tokenizer.json")));
  EXPECT_EQ(readFile(overlay / "tokenizer.json"), tokenizer);
  EXPECT_EQ(prepare(folder), overlay);
}

TEST_F(PreparationTest, ExistingOverlayIsReturnedWithoutMirroringAgain) {
  lockFolder();
  const fs::path overlay = prepare(folder);
  writeFile(folder / "added later.txt", "new");
  lockFolder();
  EXPECT_EQ(prepare(folder), overlay);
  EXPECT_FALSE(fs::exists(overlay / "added later.txt"));
}

TEST_F(PreparationTest, OverlayFollowsTheStandardizedPathText) {
  lockFolder();
  fs::create_directories(root() / "sub");
  fs::create_symlink(folder, root() / "alias");
  const fs::path overlay = prepare(folder);
  EXPECT_EQ(prepare(root() / "." / "sub" / ".." / "model"), overlay);
  EXPECT_EQ(prepare(root() / "model" / ""), overlay);
  const fs::path throughLink = prepare(root() / "alias");
  EXPECT_NE(throughLink, overlay);
  EXPECT_EQ(throughLink, overlayOf(root() / "alias"));
}

TEST_F(PreparationTest, IntegrityFailuresComeBeforeAnythingIsCreated) {
  lockFolder();
  writeFile(folder / "model.safetensors", "altered");
  EXPECT_THROW(prepare(folder), QwenModelPreparationError);
  EXPECT_FALSE(fs::exists(dataHome()));
}

TEST_F(PreparationTest, MissingTokenizerResourceFailsAfterTheLinksAndLaterSucceeds) {
  writeLock(base, lockFor(folder, base)); // no tokenizer entry: verification needs no resource
  try {
    prepare(folder);
    ADD_FAILURE() << "prepared without a tokenizer";
  } catch (const QwenModelPreparationError &error) {
    EXPECT_EQ(error.kind(), QwenModelPreparationError::Kind::missingBundledTokenizer);
  }
  const fs::path overlay = overlayOf(folder);
  EXPECT_TRUE(fs::is_symlink(overlay / "config.json"));
  EXPECT_FALSE(fs::exists(overlay / "tokenizer.json"));

  writeTokenizerResource(tokenizer);
  EXPECT_EQ(prepare(folder), overlay);
  EXPECT_EQ(readFile(overlay / "tokenizer.json"), tokenizer);
}

TEST_F(PreparationTest, TokenizerIsRenamedIntoPlaceOverWhateverLiesThere) {
  // A dangling link at the name counts as no tokenizer; the copy replaces it whole and leaves
  // no temporary file behind.
  lockFolder();
  const fs::path overlay = overlayOf(folder);
  fs::create_directories(overlay);
  fs::create_symlink(root() / "nowhere", overlay / "tokenizer.json");
  EXPECT_EQ(prepare(folder), overlay);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(overlay / "tokenizer.json")));
  EXPECT_EQ(readFile(overlay / "tokenizer.json"), tokenizer);
  for (const auto &entry : fs::directory_iterator(overlay)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tokenizer")) << entry.path();
  }
}

TEST_F(PreparationTest, MirroringStopsAtADanglingTargetAndAtLinkCycles) {
  const fs::path destination = root() / "destination";
  fs::create_directories(destination);
  fs::create_symlink(root() / "nowhere", destination / "config.json");
  EXPECT_THROW(QwenModelPreparation::mirrorDirectory(folder, destination), fs::filesystem_error);

  struct Case {
    const char *name;
    fs::path linkTarget;
  };
  const Case cases[] = {
      {"link to the folder itself", folder},
      {"link to the folder's parent", root()},
      {"link to an ancestor of a subfolder", folder},
  };
  for (const auto &c : cases) {
    fs::remove_all(destination);
    fs::create_directories(destination);
    const fs::path link = std::string(c.name).find("subfolder") != std::string::npos
                              ? folder / "speech_tokenizer" / "loop"
                              : folder / "loop";
    fs::create_symlink(c.linkTarget, link);
    try {
      QwenModelPreparation::mirrorDirectory(folder, destination);
      ADD_FAILURE() << c.name << ": mirrored a cycle";
    } catch (const fs::filesystem_error &error) {
      EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << c.name;
    }
    fs::remove(link);
  }

  // A link into the application's own storage leads back into the overlay being built.
  writeLock(base, lockFor(folder, base, tokenizer));
  writeTokenizerResource(tokenizer);
  fs::create_directories(modelsFolder());
  fs::create_symlink(modelsFolder(), folder / "models");
  EXPECT_THROW(prepare(folder), fs::filesystem_error);
}

} // namespace
