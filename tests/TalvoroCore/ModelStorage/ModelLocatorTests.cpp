/*
 * Checks where an installed model is looked for and what makes a folder count. A delivered folder
 * needs its receipt and the required entries, and is preferred; otherwise the shared cache
 * snapshot of the pinned revision is taken if it is complete. The tests build such folders below
 * the fixture's temporary root and compare the returned path, either with home and support folder
 * passed in or with both taken from the environment.
 */
#include "tests/TalvoroCore/ModelStorage/ModelFolderFixture.h"

#include "TalvoroCore/ModelStorage/ModelLocator.h"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;

namespace {

const std::string revision(ModelLocator::modelRevision);

// The helpers are public because the table's lambdas reach them through a ModelLocatorTest
// reference, which protected access would refuse inside the class that TEST_F derives.
class ModelLocatorTest : public ModelFolderTest {
public:
  fs::path support() const { return root() / "support"; }
  fs::path delivered() const { return support() / "Talvoro" / "Models" / "base" / revision; }
  fs::path snapshot(const std::string &name = revision) const {
    return home() / ".cache" / "huggingface" / "hub" /
           "models--mlx-community--Qwen3-TTS-12Hz-1.7B-Base-8bit" / "snapshots" / name;
  }
  // The default content is arbitrary; the cases below show that an empty or unreadable receipt
  // counts just as well.
  void writeReceipt(const std::string &content = "{}") const {
    writeFile(delivered() / ".installed.json", content);
  }
};

TEST_F(ModelLocatorTest, TriesTheDeliveredFolderThenTheSharedCacheSnapshot) {
  enum Found { none, deliveredFolder, cacheFolder };
  struct Case {
    const char *name;
    std::function<void(ModelLocatorTest &)> arrange;
    bool withSupport;
    Found expected;
  };
  const Case cases[] = {
      {"delivered with receipt",
       [](auto &t) {
         writeModel(t.delivered());
         t.writeReceipt();
         // Both places hold a complete model, so the result shows which of them is tried first.
         writeModel(t.snapshot());
       },
       true, deliveredFolder},
      {"delivered without receipt",
       [](auto &t) {
         writeModel(t.delivered());
         writeModel(t.snapshot());
       },
       true, cacheFolder},
      {"delivered without codec weights",
       [](auto &t) {
         writeModel(t.delivered());
         t.writeReceipt();
         // The receipt does not stand in for the files: with one required entry gone, the search
         // moves on to the cache.
         fs::remove(t.delivered() / "speech_tokenizer" / "model.safetensors");
         writeModel(t.snapshot());
       },
       true, cacheFolder},
      {"empty receipt",
       [](auto &t) {
         writeModel(t.delivered());
         // There is no cache snapshot in this case, so only the delivered folder can give a
         // result, and the presence of the receipt is enough.
         t.writeReceipt("");
       },
       true, deliveredFolder},
      {"receipt that is no JSON",
       [](auto &t) {
         writeModel(t.delivered());
         t.writeReceipt("\x01not json");
       },
       true, deliveredFolder},
      {"no application-support folder",
       [](auto &t) {
         // The delivered folder is complete, yet without a support folder to search it cannot be
         // found.
         writeModel(t.delivered());
         t.writeReceipt();
         writeModel(t.snapshot());
       },
       false, cacheFolder},
      {"cache of another revision only",
       [](auto &t) { writeModel(t.snapshot("0000000000000000000000000000000000000000")); }, true,
       none},
      {"incomplete cache snapshot",
       [](auto &t) {
         writeModel(t.snapshot());
         fs::remove(t.snapshot() / "tokenizer_config.json");
       },
       true, none},
      {"nothing installed", [](auto &) {}, true, none},
  };
  for (const auto &c : cases) {
    // Cases share these folders. A model left by an earlier row could otherwise satisfy a later
    // one, such as "nothing installed".
    fs::remove_all(support());
    fs::remove_all(home());
    c.arrange(*this);
    const auto found = ModelLocator::installedModelURL(
        home(), c.withSupport ? std::optional(support()) : std::nullopt);
    const std::optional<fs::path> expected = c.expected == deliveredFolder
                                                 ? std::optional(delivered())
                                             : c.expected == cacheFolder ? std::optional(snapshot())
                                                                         : std::nullopt;
    EXPECT_EQ(found, expected) << c.name;
  }
}

TEST_F(ModelLocatorTest, HomeVariantsUseTheApplicationSupportFolderOfTheirHome) {
  // installedModelURL(home) looks below ".local/share" of that home, whatever XDG_DATA_HOME says.
  const fs::path inHome = home() / ".local" / "share" / "Talvoro" / "Models" / "base" / revision;
  writeModel(inHome);
  writeFile(inHome / ".installed.json", "");
  EXPECT_EQ(ModelLocator::installedModelURL(home()), inHome);
  EXPECT_EQ(ModelLocator::installedModelURL(), std::nullopt); // XDG_DATA_HOME points elsewhere

  // The current user's search: XDG_DATA_HOME for the delivered folder, HOME for the cache.
  const fs::path inData = dataHome() / "Talvoro" / "Models" / "base" / revision;
  writeModel(inData);
  writeFile(inData / ".installed.json", "");
  EXPECT_EQ(ModelLocator::installedModelURL(), inData);
  // Without its receipt the delivered folder no longer counts, although its model files are still
  // there, so the search goes on to the cache below HOME.
  fs::remove(inData / ".installed.json");
  writeModel(snapshot());
  EXPECT_EQ(ModelLocator::installedModelURL(), snapshot());

  unsetenv("XDG_DATA_HOME");
  // With the variable gone, the data folder falls back to ".local/share" of HOME. The snapshot is
  // still present, so this also shows the delivered folder winning over the cache.
  EXPECT_EQ(ModelLocator::installedModelURL(), inHome);
}

TEST_F(ModelLocatorTest, UsableFolderNeedsEveryRequiredEntryFollowingLinks) {
  const fs::path folder = writeModel(root() / "model");
  EXPECT_TRUE(ModelLocator::isUsableModel(folder));
  EXPECT_TRUE(ModelLocator::isUsableModel(writeModel(root() / "with spaces and ü")));
  EXPECT_FALSE(ModelLocator::isUsableModel(root() / "absent"));

  // Each round takes one entry through missing, linked and dangling, then puts a file back so that
  // the next round starts from a complete folder.
  for (std::string_view entry : ModelLocator::requiredEntries) {
    const fs::path file = folder / entry;
    const fs::path aside = root() / "aside";
    // The file moves outside the model folder, so the link made below can point to it while the
    // folder itself lacks the entry.
    fs::rename(file, aside);
    EXPECT_FALSE(ModelLocator::isUsableModel(folder)) << entry << " missing";

    fs::create_symlink(aside, file);
    EXPECT_TRUE(ModelLocator::isUsableModel(folder)) << entry << " as a link";

    fs::remove(aside);
    EXPECT_FALSE(ModelLocator::isUsableModel(folder)) << entry << " as a dangling link";
    fs::remove(file);
    // Other content than before is fine: the next round still expects a usable folder, so only the
    // presence of the entries is judged.
    writeFile(file, "restored");
  }
}

} // namespace
