/*
 * Tests the verification of a model folder against its lock: the environment switch, lock parsing,
 * pinned repository and revision, tokenizer resource, sizes and digests, the stored fingerprint
 * and unlocked weight files. Most tests lock a folder, change one thing and compare the short text
 * that outcome() makes of the result. The defaults store carries fingerprints from one validate
 * call to the next, so a test that must rule out a cache hit passes a fresh store or changes a
 * file time.
 */
#include "tests/TalvoroCore/LocalizationFixture.h"
#include "tests/TalvoroCore/ModelStorage/ModelFolderFixture.h"

#include "TalvoroCore/Foundation/Fnv1a.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using QwenModelIntegrity::Lock;

namespace {

const QwenModelIntegrityProfile base = QwenModelIntegrityProfile::base;
const std::string revision(base.revision());
// The content is arbitrary; verification compares only its size and digest.
const std::string tokenizer = R"({"model":"tokenizer"})";

// What a call ends with: "ok", the kind of a preparation error (with its path), or
// "file system error".
std::string outcome(const std::function<void()> &call) {
  try {
    call();
    return "ok";
  } catch (const QwenModelPreparationError &error) {
    // A kind without a case here leaves the switch and ends as "?", which matches no expected text
    // and so fails the test.
    switch (error.kind()) {
    case QwenModelPreparationError::Kind::damagedModelFile:
      return "damaged " + error.path();
    case QwenModelPreparationError::Kind::missingBundledTokenizer:
      return "missingBundledTokenizer";
    case QwenModelPreparationError::Kind::missingModelLock:
      return "missingModelLock";
    case QwenModelPreparationError::Kind::unreviewedModel:
      return "unreviewedModel";
    case QwenModelPreparationError::Kind::unlockedBuild:
      return "unlockedBuild";
    case QwenModelPreparationError::Kind::oversizedModelFolder:
      return "oversizedModelFolder";
    }
  } catch (const fs::filesystem_error &) {
    return "file system error";
  }
  return "?";
}

// Sets access and modification time alike, to the nanosecond, and follows links. A failed ASSERT
// returns only from this helper, not from the calling test.
void setModificationTime(const fs::path &file, timespec time) {
  const timespec times[2] = {time, time};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

timespec modificationTime(const fs::path &file) {
  struct stat status = {};
  // EXPECT is used because ASSERT needs a function returning void. On failure the zeroed status is
  // returned.
  EXPECT_EQ(stat(file.c_str(), &status), 0) << file;
  return status.st_mtim;
}

class IntegrityTest : public ModelFolderTest {
protected:
  void SetUp() override {
    // Has to come first, since root() is empty until the base class has made the temporary folder.
    ModelFolderTest::SetUp();
    folder = writeModel(root() / "model");
  }

public:
  // Locks `folder` as it is now, with the tokenizer resource and its entry.
  void lockFolder() {
    // Resource and lock entry come from the same text, so an unchanged folder passes until a test
    // alters one of them.
    writeTokenizerResource(tokenizer);
    writeLock(base, lockFor(folder, base, tokenizer));
  }

  std::string validate(const fs::path &model, Defaults &store) {
    // Taking the store as an argument lets a test begin with no stored fingerprint; the overload
    // below keeps using the fixture's own store.
    return outcome([&] { QwenModelIntegrity::validate(model, base, resources(), store); });
  }
  std::string validate(const fs::path &model) { return validate(model, defaults()); }

  static std::string cacheKey(const fs::path &model) {
    // Rebuilds the key under which validation stores its fingerprint. The path enters as written,
    // without resolving links, so two spellings of one folder give two keys.
    return "validatedModelLock." + revision + "." + fnv1aHex(model.string());
  }

  // Public, like the helpers above, because case lambdas change the folder through a reference to
  // the fixture.
  fs::path folder;
};

TEST_F(IntegrityTest, OnlyExactlyOneInTheEnvironmentSkipsVerification) {
  // No lock at all and nothing in the folder: only a skipped verification passes.
  const fs::path empty = root() / "empty";
  fs::create_directories(empty);
  struct Case {
    // A null pointer stands for the variable being unset, as opposed to being set to an empty
    // text.
    const char *value;
    const char *expected;
  };
  const Case cases[] = {
      {"1", "ok"},
      {"true", "missingModelLock"},
      {"0", "missingModelLock"},
      {"", "missingModelLock"},
      {" 1", "missingModelLock"},
      {"01", "missingModelLock"},
      {nullptr, "missingModelLock"},
  };
  for (const auto &c : cases) {
    if (c.value) {
      setenv(QwenModelIntegrity::unverifiedModelVariable, c.value, 1);
    } else {
      unsetenv(QwenModelIntegrity::unverifiedModelVariable);
    }
    EXPECT_EQ(validate(empty), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(IntegrityTest, LockMustBeWellFormedWithSafePaths) {
  // These pins are well formed and shared by the rows, so that most of them differ in the file
  // list alone.
  const std::string pins =
      R"("schemaVersion":1,"repository":"mlx-community/Qwen3-TTS-12Hz-1.7B-Base-8bit","revision":")" +
      revision + R"(")";
  const auto withFile = [&](const std::string &file) {
    return "{" + pins + R"(,"files":[)" + file + "]}";
  };
  // Size and digest are well formed as far as decoding cares, which leaves the path to decide. The
  // accepted rows show that a digest as short as "00" passes at this stage.
  const auto withPath = [&](const std::string &path) {
    return withFile(R"({"path":")" + path + R"(","bytes":3,"sha256":"00"})");
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  // Only a whole ".." component is refused, so "..hidden" is accepted. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit size can hold, and 3.0 is refused although it is a whole
  // number. "a\\\\b" in the source is a\\b in the JSON text, which decodes to a path with a single
  // backslash.
  const Case cases[] = {
      {"{" + pins + R"(,"files":[],"comment":"other keys are ignored"})", true},
      {withPath("speech_tokenizer/config.json"), true},
      {withPath("__bundled__/QwenTokenizer.json"), true},
      {withPath("..hidden"), true},
      {"not json", false},
      {"[" + pins + "]", false},
      {"{" + pins + "}", false},
      {R"({"schemaVersion":"1","repository":"r","revision":"v","files":[]})", false},
      {R"({"schemaVersion":1.5,"repository":"r","revision":"v","files":[]})", false},
      {"{" + pins + R"(,"files":{}})", false},
      {withFile(R"({"path":"a","bytes":3})"), false},
      {withFile(R"({"path":"a","bytes":"3","sha256":"00"})"), false},
      {withFile(R"({"path":"a","bytes":9223372036854775808,"sha256":"00"})"), false},
      {withFile(R"({"path":"a","bytes":3.0,"sha256":"00"})"), false},
      {withFile("\"a\""), false},
      {withPath("../x"), false},
      {withPath("/etc/passwd"), false},
      {withPath("a//b"), false},
      {withPath("a/"), false},
      {withPath("./a"), false},
      {withPath("a/../b"), false},
      {withPath("a\\\\b"), false},
      {withPath(""), false},
      {withPath("\xff"), false}, // not UTF-8
  };
  for (const auto &c : cases) {
    const std::string result = outcome([&] { QwenModelIntegrity::decodeLock(c.text); });
    EXPECT_EQ(result, c.accepted ? "ok" : "missingModelLock") << c.text;
  }

  const Lock lock = lockFor(folder, base, tokenizer);
  // Encoding and decoding must keep every field and the order of the files, because the comparison
  // covers the whole lock.
  EXPECT_EQ(QwenModelIntegrity::decodeLock(QwenModelIntegrity::encodeLock(lock)), lock);
  EXPECT_EQ(validate(folder), "missingModelLock"); // no lock resource at all
  // A build that never shipped the lock says so rather than asking for a reinstall.
  EXPECT_EQ(outcome([&] {
              // The resources folder lacks the lock just as above; only the second ModelResources
              // argument differs, and it alone changes the result.
              QwenModelIntegrity::validate(folder, base,
                                           ModelResources(resources().folder(), false), defaults());
            }),
            "unlockedBuild");
  writeFile(resources().folder() / "ModelLock.json", QwenModelIntegrity::encodeLock(lock));
  // The lock lists the tokenizer, so validation would stop at the missing resource without this.
  writeTokenizerResource(tokenizer);
  EXPECT_EQ(validate(folder), "ok"); // found at the top of the resources
  writeFile(resources().folder() / "Model" / "ModelLock.json", "{}");
  // A malformed lock in the subfolder is an error at once; the good one at the top is not tried as
  // a substitute.
  EXPECT_EQ(validate(folder), "missingModelLock"); // the "Model" subfolder comes first
}

TEST_F(IntegrityTest, PinsAreCheckedBeforeAnyModelFile) {
  fs::remove_all(folder); // a model file read first would fail differently
  writeTokenizerResource(tokenizer);
  struct Case {
    const char *name;
    std::function<void(Lock &)> change;
  };
  // Each row changes a single pin. The comparison is by exact text, so a repository that differs
  // just in capitals, "qwen3-tts" for "Qwen3-TTS", is refused.
  const Case cases[] = {
      {"schema 2", [](Lock &lock) { lock.schemaVersion = 2; }},
      {"another revision",
       [](Lock &lock) { lock.revision = "7d3824abff87e49756bb0f83fb5411de75d160c4"; }},
      {"revision in capitals",
       [](Lock &lock) { lock.revision = "E7DD0585652209FA0D7783659AAD4E8A324DE11C"; }},
      {"repository in other letter case",
       [](Lock &lock) { lock.repository = "mlx-community/qwen3-tts-12hz-1.7b-base-8bit"; }},
  };
  // The folder under test is gone, so the lock is made from a twin with the same entries. What
  // remains wrong in each case is the changed pin and the absent files, and the pin has to be
  // reported.
  const Lock locked = lockFor(writeModel(root() / "source"), base, tokenizer);
  for (const auto &c : cases) {
    // A copy for each row keeps the changes from adding up.
    Lock lock = locked;
    c.change(lock);
    writeLock(base, lock);
    EXPECT_EQ(validate(folder), "unreviewedModel") << c.name;
  }
  // The base lock under the voice-design name names the wrong repository.
  writeLock(QwenModelIntegrityProfile::voiceDesign, locked);
  EXPECT_EQ(outcome([&] {
              QwenModelIntegrity::validate(folder, QwenModelIntegrityProfile::voiceDesign,
                                           resources(), defaults());
            }),
            "unreviewedModel");
}

TEST_F(IntegrityTest, TokenizerResourceIsNeededOnlyWhenTheLockHasItsEntry) {
  Lock lock = lockFor(folder, base, tokenizer);
  const fs::path elsewhere = root() / "elsewhere";
  // With the folder moved away, touching a model file first would end as "file system error", so
  // the expected result proves the order of the checks.
  fs::rename(folder, elsewhere);
  writeLock(base, lock);
  EXPECT_EQ(validate(folder), "missingBundledTokenizer"); // before any model file is touched
  fs::rename(elsewhere, folder);
  writeFile(resources().folder() / "QwenTokenizer.json", tokenizer);
  EXPECT_EQ(validate(folder), "ok"); // found at the top of the resources

  // Only the first bundled entry counts; the others are never looked at.
  lock.files.push_back({"__bundled__/Other.json", 1, "not a digest"});
  writeLock(base, lock);
  // An empty store rules out a hit on the fingerprint from the pass above, so the changed lock is
  // really worked through.
  InMemoryDefaults fresh;
  EXPECT_EQ(validate(folder, fresh), "ok");

  fs::remove(resources().folder() / "QwenTokenizer.json");
  // The new lock has no tokenizer entry, so the resource deleted above is no longer asked for.
  writeLock(base, lockFor(folder, base));
  EXPECT_EQ(validate(folder), "ok");
}

TEST_F(IntegrityTest, SnapshotFolderMustBeNamedAfterThePinnedRevision) {
  // One lock serves all the rows, because writeModel puts the same content into whatever folder it
  // is given.
  lockFolder();
  const std::string other = "0123456789012345678901234567890123456789";
  struct Case {
    std::string path;
    const char *expected;
  };
  // The component after the last "snapshots" is the one compared, and that name must match in
  // letter case. Dot-dot parts are resolved first: a path ending in revision/../other is judged by
  // other, while other/.. leaves nothing after "snapshots" and passes.
  const Case cases[] = {
      {"hub/snapshots/" + revision, "ok"},
      {"hub/snapshots/" + other, "unreviewedModel"},
      {"snapshots/" + other + "/x/snapshots/" + revision, "ok"}, // the last one is judged
      {"snapshots/" + revision + "/x/snapshots/" + other, "unreviewedModel"},
      {"hub/snapshots", "ok"}, // nothing follows: not judged
      {"hub/snapshots/" + revision + "/../" + other, "unreviewedModel"},
      {"hub/snapshots/" + other + "/..", "ok"},
      {"hub/Snapshots/" + other, "ok"},
  };
  for (const auto &c : cases) {
    const fs::path model = root() / c.path;
    fs::create_directories(model);
    writeModel(model);
    EXPECT_EQ(validate(model), c.expected) << c.path;
  }
}

TEST_F(IntegrityTest, MissingFilesAreFileSystemErrorsAndChangedFilesAreDamaged) {
  struct Case {
    const char *name;
    std::function<void(IntegrityTest &)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"unchanged", [](auto &) {}, "ok"},
      {"missing file",
       [](IntegrityTest &t) { fs::remove(t.folder / "speech_tokenizer/config.json"); },
       "file system error"},
      {"same size, other content",
       [](IntegrityTest &t) {
         const std::string content = readFile(t.folder / "speech_tokenizer/config.json");
         // Keeping the length lets the size check pass, so only the digest can reveal the change.
         writeFile(t.folder / "speech_tokenizer/config.json", std::string(content.size(), 'x'));
       },
       "damaged speech_tokenizer/config.json"},
      {"other size with the locked digest",
       [](IntegrityTest &t) {
         // The digest alone would pass: the size decides first.
         writeFile(t.folder / "config.json", "longer content");
         // Locking again after the write gives the entry the digest of the new content, so the
         // size is the only thing left to differ.
         Lock lock = lockFor(t.folder, base, tokenizer);
         // Index 0 is "config.json" because lockFor sorts the entries by path.
         lock.files[0].bytes += 1;
         t.writeLock(base, lock);
       },
       "damaged config.json"},
      {"tokenizer resource changed",
       [](IntegrityTest &t) { t.writeTokenizerResource(std::string(tokenizer.size(), ' ')); },
       "damaged __bundled__/QwenTokenizer.json"},
      {"file replaced by a link to a copy",
       [](IntegrityTest &t) {
         fs::rename(t.folder / "model.safetensors", t.root() / "copy.safetensors");
         // Verification follows the link, so size and digest are those of the copy and the folder
         // still passes.
         fs::create_symlink(t.root() / "copy.safetensors", t.folder / "model.safetensors");
       },
       "ok"},
  };
  for (const auto &c : cases) {
    // Every row starts from a new folder and a new lock. lockFolder also rewrites the tokenizer
    // resource, which an earlier row may have changed, and the change must come after it to make
    // folder and lock disagree.
    fs::remove_all(folder);
    writeModel(folder);
    lockFolder();
    c.change(*this);
    InMemoryDefaults fresh;
    EXPECT_EQ(validate(folder, fresh), c.expected) << c.name;
    // A fingerprint is stored only after a full success; a failed row must leave the new store
    // empty.
    EXPECT_EQ(fresh.string(cacheKey(folder)).has_value(), c.expected == "ok") << c.name;
  }
}

TEST_F(IntegrityTest, FileOfTheWrongSizeIsNotRead) {
  // A pipe tells whether it was opened: its writer gets past its own open only then.
  const fs::path pipe = root() / "pipe";
  // A pipe reports size 0 to stat, so it differs from the locked 3 bytes before a single byte is
  // read.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<bool> opened = false;
  std::thread writer([&] {
    // Opening for writing blocks until some reader opens the pipe, so the flag below stays false
    // as long as validation does not open it.
    const int output = open(pipe.c_str(), O_WRONLY);
    opened = true;
    const ssize_t written = write(output, "abc", 3);
    EXPECT_EQ(written, 3);
    close(output);
  });
  // Size 0 against 3 locked bytes: refused unread, though the content would match the digest.
  EXPECT_EQ(outcome([&] {
              QwenModelIntegrity::validate(pipe, {"pipe", 3, Sha256::hexDigest("abc")});
            }),
            "damaged pipe");
  EXPECT_FALSE(opened);
  // Non-blocking, so this open returns at once even if the writer thread has not reached its own
  // open yet. The descriptor must stay open until after the join, as writing to a pipe without a
  // reader raises SIGPIPE.
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK); // lets the writer finish
  writer.join();
  close(reader);
}

TEST_F(IntegrityTest, FingerprintHitReadsNoContentAndATouchedFileIsHashedAgain) {
  lockFolder();
  // This first pass hashes the files and stores the fingerprint that the following steps rely on.
  ASSERT_EQ(validate(folder), "ok");
  const auto first = defaults().string(cacheKey(folder));
  ASSERT_TRUE(first);

  // Other content of the same size with the old time: only reading the content could tell.
  const fs::path weights = folder / "model.safetensors";
  const std::string original = readFile(weights);
  // Has to be read before the file is rewritten, since writing sets a new modification time.
  const timespec time = modificationTime(weights);
  writeFile(weights, std::string(original.size(), '?'));
  setModificationTime(weights, time);
  EXPECT_EQ(validate(folder), "ok");

  // A new time alone makes the next verification hash again; the failure keeps the entry.
  setModificationTime(weights, {time.tv_sec + 1, time.tv_nsec});
  EXPECT_EQ(validate(folder), "damaged model.safetensors");
  EXPECT_EQ(defaults().string(cacheKey(folder)), first);

  writeFile(weights, original);
  // Two seconds on differs from both times used before, so the stored fingerprint cannot match and
  // the restored content is hashed.
  setModificationTime(weights, {time.tv_sec + 2, 0});
  EXPECT_EQ(validate(folder), "ok");
  const auto second = defaults().string(cacheKey(folder));
  // The content equals the first one, yet the entry changes, because the modification time is part
  // of the fingerprint.
  EXPECT_TRUE(second && second != first);
}

TEST_F(IntegrityTest, EachPathTextOfAFolderHasItsOwnEntry) {
  lockFolder();
  const fs::path alias = root() / "alias";
  fs::create_symlink(folder, alias);
  ASSERT_EQ(validate(folder), "ok");
  // The link names the same folder, but its path text hashes to another key, so the pass above
  // stored nothing for it.
  EXPECT_FALSE(defaults().string(cacheKey(alias)));

  // Changed unnoticeably for the cached path; the alias has no entry, so it is hashed.
  const fs::path weights = folder / "model.safetensors";
  const timespec time = modificationTime(weights);
  // The old content is read while the arguments are evaluated, before writeFile truncates the
  // file, so its length is still available.
  writeFile(weights, std::string(readFile(weights).size(), '?'));
  setModificationTime(weights, time);
  EXPECT_EQ(validate(folder), "ok");
  EXPECT_EQ(validate(alias), "damaged model.safetensors");
}

TEST_F(IntegrityTest, EmptyLockPassesAFolderWithoutWeightsAndStoresTheHashOfItsRevision) {
  // The pins are right but the file list is empty, so no size or digest is compared and the
  // tokenizer resource is not needed.
  writeLock(base, {1, std::string(base.repository()), revision, {}});
  EXPECT_EQ(validate(folder), "damaged model.safetensors"); // its weights are not locked
  const fs::path empty = root() / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(validate(empty), "ok");
  // With no files to list, the fingerprint text is the revision alone, without a separator after
  // it.
  EXPECT_EQ(defaults().string(cacheKey(empty)), fnv1aHex(revision));
}

TEST_F(IntegrityTest, FingerprintListsPinsSizesAndTimesInLockOrder) {
  writeFile(folder / "a", "abc");
  writeFile(folder / "b", "defg");
  writeTokenizerResource("tok");
  // Fixed times make the expected text exact. The nanoseconds appear as a decimal fraction without
  // trailing zeros: 250000000 becomes ".25" and none becomes ".0".
  setModificationTime(folder / "a", {1700000000, 250000000});
  setModificationTime(folder / "b", {1700000001, 0});
  setModificationTime(resources().folder() / "Model" / "QwenTokenizer.json", {5, 500000000});
  // "b" stands before "a" to show that the lock order is kept rather than sorted, and "a" is
  // locked with 99 bytes although the file has 3, so that locked and actual size can be told
  // apart.
  const std::vector<QwenModelIntegrity::LockedFile> files = {{"b", 4, "bb"}, {"a", 99, "aa"}};
  const QwenModelIntegrity::LockedFile bundled{"__bundled__/QwenTokenizer.json", 3, "tt"};
  const fs::path resource = resources().folder() / "Model" / "QwenTokenizer.json";

  // Each part reads path, locked size, locked digest, actual size and modification time. For "a"
  // that is a:99:aa:3:1700000000.25. The size that differs from the lock is recorded here, not
  // refused.
  EXPECT_EQ(QwenModelIntegrity::validationFingerprint(folder, files, bundled, resource, "rev"),
            fnv1aHex("rev|b:4:bb:4:1700000001.0|a:99:aa:3:1700000000.25|"
                     "__bundled__/QwenTokenizer.json:3:tt:3:5.5"));
  // Without a tokenizer entry its part is left out altogether, with no trailing separator.
  EXPECT_EQ(
      QwenModelIntegrity::validationFingerprint(folder, files, std::nullopt, std::nullopt, "rev"),
      fnv1aHex("rev|b:4:bb:4:1700000001.0|a:99:aa:3:1700000000.25"));
  // A file that cannot be examined raises an error instead of being left out of the text, so no
  // fingerprint exists for an incomplete folder.
  EXPECT_THROW(QwenModelIntegrity::validationFingerprint(folder, {{"absent", 1, "x"}}, std::nullopt,
                                                         std::nullopt, "rev"),
               fs::filesystem_error);
}

TEST_F(IntegrityTest, EveryWeightFileTheLoaderReadsMustBeLocked) {
  struct Case {
    const char *extra;
    std::string expected;
  };
  // The folder itself and "speech_tokenizer" are searched, hidden names included, while "other" is
  // not. The extension must match in letter case, so "model.SAFETENSORS" is ignored.
  const Case cases[] = {
      {"model-00002-of-00002.safetensors", "damaged model-00002-of-00002.safetensors"},
      {"speech_tokenizer/extra.safetensors", "damaged speech_tokenizer/extra.safetensors"},
      {".hidden.safetensors", "damaged .hidden.safetensors"},
      {"notes.txt", "ok"},
      {"other/x.safetensors", "ok"}, // never loaded
      {"model.SAFETENSORS", "ok"},
  };
  // Locked once, before any extra file exists, so none of the extras has an entry.
  lockFolder();
  for (const auto &c : cases) {
    ASSERT_EQ(validate(folder), "ok"); // the entry is cached: the check runs on a hit too
    writeFile(folder / c.extra, "tensors");
    EXPECT_EQ(validate(folder), c.expected) << c.extra;
    // The switch turns off this check too, although the unlocked file is still in place.
    setenv(QwenModelIntegrity::unverifiedModelVariable, "1", 1);
    EXPECT_EQ(validate(folder), "ok") << c.extra;
    unsetenv(QwenModelIntegrity::unverifiedModelVariable);
    // Removing the extra restores the locked state, which the next row's first check depends on.
    fs::remove(folder / c.extra);
  }
}

class PreparationErrorTest : public LocalizationTest {};

TEST_F(PreparationErrorTest, MessagesAreTranslatedWhenAskedWithThePathFilledAfterwards) {
  // The table has two of the messages only, so that a third can show what happens when a
  // translation is absent.
  writeTable("fr", "\"The local model file %@ is damaged or unexpected. Download the validated "
                   "model again.\" = \"Le fichier %@ est abîmé.\";\n"
                   "\"This model version has not been validated for this Talvoro release.\" = "
                   "\"Version non validée.\";\n");
  // Both errors are created before the language changes. Their French text below therefore proves
  // that the lookup happens in message(), not at construction, and the "%@" in the file name must
  // survive the filling of the path.
  const auto damaged = QwenModelPreparationError::damagedModelFile("weights %@.safetensors");
  const auto unreviewed = QwenModelPreparationError::unreviewedModel();
  EXPECT_STREQ(damaged.what(), "The local model file weights %@.safetensors is damaged or "
                               "unexpected. Download the validated model again.");
  values().storedAppLanguage = "fr";
  EXPECT_EQ(damaged.message(), "Le fichier weights %@.safetensors est abîmé.");
  EXPECT_EQ(unreviewed.message(), "Version non validée.");
  // The French table has no entry for this message, so the English text is returned as it is.
  EXPECT_EQ(QwenModelPreparationError::missingModelLock().message(),
            "Talvoro's model integrity manifest is missing. Reinstall the application.");
  // The same object asked again after the switch answers in English, so the earlier translation
  // was not kept in it.
  values().storedAppLanguage = "en";
  EXPECT_EQ(unreviewed.message(),
            "This model version has not been validated for this Talvoro release.");
}

} // namespace
