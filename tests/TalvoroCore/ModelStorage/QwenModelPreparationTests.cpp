#include "tests/TalvoroCore/ModelStorage/ModelFolderFixture.h"

#include "TalvoroCore/Foundation/Fnv1a.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const QwenModelIntegrityProfile base = QwenModelIntegrityProfile::base;
const std::string tokenizer = R"({"model":"the tokenizer resource"})";

// With follow_directory_symlink, a folder link's entries are listed under its own name too.
std::set<std::string> entriesBelow(const fs::path &folder,
                                   fs::directory_options options = fs::directory_options::none) {
  std::set<std::string> entries;
  for (const auto &entry : fs::recursive_directory_iterator(folder, options)) {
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
  // A link chain through a link outside back into the folder, hidden entries and a nested
  // tokenizer.json.
  const fs::path weights = folder / "speech_tokenizer" / "model.safetensors";
  fs::create_symlink(weights, root() / "intermediate");
  fs::create_symlink(root() / "intermediate", folder / "model-2.safetensors");
  writeFile(folder / ".installed.json", "{}");
  writeFile(folder / "speech_tokenizer" / ".cache" / "x", "hidden");
  writeFile(folder / "speech_tokenizer" / "tokenizer.json", "nested");
  lockFolder();

  const fs::path overlay = prepare(folder);
  EXPECT_EQ(overlay, overlayOf(folder));
  EXPECT_EQ(entriesBelow(overlay),
            (std::set<std::string>{"config.json", "model-2.safetensors", "model.safetensors",
                                   "speech_tokenizer", "speech_tokenizer/config.json",
                                   "speech_tokenizer/model.safetensors", "tokenizer.json",
                                   "tokenizer_config.json"}));
  EXPECT_EQ(fs::read_symlink(overlay / "model-2.safetensors"), weights);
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

TEST_F(PreparationTest, MissingTokenizerResourceLeavesNoOverlayAndLaterSucceeds) {
  writeLock(base, lockFor(folder, base)); // no tokenizer entry: verification needs no resource
  try {
    prepare(folder);
    ADD_FAILURE() << "prepared without a tokenizer";
  } catch (const QwenModelPreparationError &error) {
    EXPECT_EQ(error.kind(), QwenModelPreparationError::Kind::missingBundledTokenizer);
  }
  EXPECT_TRUE(fs::is_empty(modelsFolder()));
  const fs::path overlay = overlayOf(folder);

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

TEST_F(PreparationTest, MirroringStopsAtADanglingTarget) {
  const fs::path destination = root() / "destination";
  fs::create_directories(destination);
  fs::create_symlink(root() / "nowhere", destination / "config.json");
  EXPECT_THROW(QwenModelPreparation::mirrorDirectory(folder, destination, std::nullopt),
               fs::filesystem_error);
}

// A link in the model folder: the overlay holds only the locked files and the folders on their
// way, never leaves the model folder, and a refused link leaves nothing in the storage.
TEST_F(PreparationTest, LinksAreMirroredOnlyWithinTheModelFolder) {
  const std::set<std::string> lockedEntries = {
      "config.json",          "model.safetensors", "speech_tokenizer/config.json",
      "speech_tokenizer",     "tokenizer.json",    "speech_tokenizer/model.safetensors",
      "tokenizer_config.json"};
  struct Case {
    const char *name;
    bool verified;
    const char *link;    // in the model folder, replacing what lies there
    const char *leadsTo; // relative to the test's root
    std::optional<std::errc> refusal;
  };
  const Case cases[] = {
      {"unlocked link to a folder outside", true, "share", "outside", std::nullopt},
      {"unlocked link to the root", true, "root", "", std::nullopt},
      {"locked folder leading outside", true, "speech_tokenizer", "outside",
       std::errc::not_supported},
      {"locked folder leading inside the model", true, "speech_tokenizer", "model/codec",
       std::nullopt},
      {"unverified link to a folder outside", false, "share", "outside", std::errc::not_supported},
      {"unverified link to the root", false, "root", "", std::errc::not_supported},
      {"unverified link to the folder itself", false, "loop", "model",
       std::errc::too_many_symbolic_link_levels},
      {"unverified link inside the model", false, "alias", "model/codec", std::nullopt},
      {"locked file leading outside", true, "speech_tokenizer/config.json", "outside/config.json",
       std::errc::not_supported},
      {"unverified file leading outside", false, "notes.txt", "outside/config.json",
       std::errc::not_supported},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove_all(dataHome());
    writeModel(folder);
    lockFolder();
    // The speech tokenizer's files, outside the model folder and in a folder of its own inside.
    for (const fs::path &place : {root() / "outside", folder / "codec"}) {
      writeFile(place / "config.json", readFile(folder / "speech_tokenizer" / "config.json"));
      writeFile(place / "model.safetensors",
                readFile(folder / "speech_tokenizer" / "model.safetensors"));
    }
    fs::remove_all(folder / c.link);
    fs::create_symlink(root() / c.leadsTo, folder / c.link);
    if (c.verified) {
      unsetenv(QwenModelIntegrity::unverifiedModelVariable);
    } else {
      setenv(QwenModelIntegrity::unverifiedModelVariable, "1", 1);
    }

    try {
      const fs::path overlay = prepare(folder);
      EXPECT_FALSE(c.refusal) << "mirrored";
      std::set<std::string> expected = lockedEntries;
      if (!c.verified) {
        expected.insert({"codec", "codec/config.json", "codec/model.safetensors", "alias",
                         "alias/config.json", "alias/model.safetensors"});
      }
      EXPECT_EQ(entriesBelow(overlay, fs::directory_options::follow_directory_symlink), expected);
    } catch (const fs::filesystem_error &error) {
      ASSERT_TRUE(c.refusal) << error.what();
      EXPECT_EQ(error.code(), *c.refusal) << error.what();
      EXPECT_TRUE(fs::is_empty(modelsFolder()));
    }
  }
}

// Folders that lead to each other: each real folder is mirrored once and every other name leads
// to that copy; a folder that leads back into itself is refused.
TEST_F(PreparationTest, EachRealFolderIsMirroredOnce) {
  setenv(QwenModelIntegrity::unverifiedModelVariable, "1", 1);
  writeTokenizerResource(tokenizer);
  // Twelve levels whose every folder links to the next one twice: 4,095 paths to the last one.
  constexpr int depth = 12;
  for (int level = 0; level < depth; ++level) {
    const fs::path here = folder / ("level-" + std::to_string(level));
    writeFile(here / "weights.bin", std::to_string(level));
    if (level + 1 < depth) {
      const fs::path next = folder / ("level-" + std::to_string(level + 1));
      fs::create_directory_symlink(next, here / "a");
      fs::create_directory_symlink(next, here / "b");
    }
  }
  const fs::path overlay = prepare(folder);
  // Per level: its copy, its file and two names of the next level; plus the model's own entries.
  EXPECT_EQ(entriesBelow(overlay).size(), 4u * depth - 2 + 7);
  EXPECT_EQ(readFile(overlay / "level-0" / "b" / "a" / "b" / "weights.bin"), "3");
  EXPECT_EQ(readFile(overlay / "level-5" / "a" / "a" / "weights.bin"), "7");

  fs::remove_all(dataHome());
  fs::create_directory_symlink(folder / "level-0", folder / "level-11" / "back");
  try {
    prepare(folder);
    ADD_FAILURE() << "mirrored a folder that leads back into itself";
  } catch (const fs::filesystem_error &error) {
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << error.what();
  }
  EXPECT_TRUE(fs::is_empty(modelsFolder()));
}

// Far more entries, or data, than a model: refused, leaving nothing in the storage.
TEST_F(PreparationTest, AnOverlayBeyondAnyModelIsRefused) {
  setenv(QwenModelIntegrity::unverifiedModelVariable, "1", 1);
  writeTokenizerResource(tokenizer);
  const std::pair<const char *, std::function<void()>> cases[] = {
      {"10,001 entries",
       [this] {
         fs::create_directories(folder / "many");
         for (int i = 0; i < 10000; ++i) {
           std::ofstream(folder / "many" / std::to_string(i));
         }
       }},
      {"files of more than 64 GiB",
       [this] {
         std::ofstream(folder / "huge.bin").close();
         fs::resize_file(folder / "huge.bin", (std::uintmax_t(64) << 30) + 1); // sparse
       }},
  };
  for (const auto &[name, grow] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(folder);
    fs::remove_all(dataHome());
    writeModel(folder);
    grow();
    try {
      prepare(folder);
      ADD_FAILURE() << "prepared";
    } catch (const QwenModelPreparationError &error) {
      EXPECT_EQ(error.kind(), QwenModelPreparationError::Kind::oversizedModelFolder);
    }
    EXPECT_TRUE(fs::is_empty(modelsFolder()));
  }
}

// Two preparations of one folder at once: the overlay that each returns stays whole.
TEST_F(PreparationTest, PreparationsAtOnceKeepEachOthersOverlay) {
  lockFolder();
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(dataHome());
    std::atomic<int> whole = 0;
    std::vector<std::thread> preparations;
    for (int i = 0; i < 4; ++i) {
      preparations.emplace_back([&] {
        InMemoryDefaults own;
        try {
          const fs::path overlay = QwenModelPreparation::prepare(folder, base, resources(), own);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          whole += fs::exists(overlay / "config.json") && fs::exists(overlay / "tokenizer.json");
        } catch (const std::exception &) {
          // counts as a broken preparation
        }
      });
    }
    for (auto &preparation : preparations) {
      preparation.join();
    }
    ASSERT_EQ(whole, 4) << "round " << round;
  }
}

} // namespace
