/*
 * Lays out fake model folders, lock files and tokenizer resources below one temporary root, which
 * SetUp creates and TearDown deletes. The folder paths derive from that root, so a fixture that
 * overrides SetUp has to call this one before using them. Usually writeModel fills a folder,
 * lockFor hashes what is there and writeLock stores the result among the resources. Changing a
 * file after lockFor is how a test makes model and lock disagree.
 */
#pragma once

#include "TalvoroCore/Foundation/InMemoryDefaults.h"
#include "TalvoroCore/Foundation/Sha256.h"
#include "TalvoroCore/ModelStorage/ModelLocator.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A test with a private temporary home, application-support folder and resources folder, and
// no integrity bypass; the process environment comes back afterwards.
class ModelFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string; afterwards it
    // holds the real folder name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "talvoro-models-XXXXXX").string();
    // On failure this returns from SetUp with saved_ still empty, so TearDown has no variable to
    // put back.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Links in the temporary path are resolved here, so that paths compared or hashed as text
    // later have one spelling.
    root_ = std::filesystem::canonical(pattern);
    for (const char *name :
         {"HOME", "XDG_DATA_HOME", QwenModelIntegrity::unverifiedModelVariable}) {
      const char *value = std::getenv(name);
      // An empty optional records a variable that was not set, as distinct from one set to an
      // empty text. The value is copied because the setenv calls below may invalidate the pointer
      // from getenv.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
    unsetenv(QwenModelIntegrity::unverifiedModelVariable);
  }

  void TearDown() override {
    for (const auto &[name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(root_);
  }

public:
  const std::filesystem::path &root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path modelsFolder() const { return dataHome() / "Talvoro" / "Models"; }
  ModelResources resources() const { return ModelResources(root_ / "Resources"); }
  InMemoryDefaults &defaults() { return defaults_; }

  // Creates the parent folders and replaces an existing file. Binary mode keeps the bytes as
  // given, so sizes and digests taken from the content also hold for the file.
  static void writeFile(const std::filesystem::path &file, const std::string &content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }

  static std::string readFile(const std::filesystem::path &file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  }

  // A folder holding the five required entries, each with its own content.
  static std::filesystem::path writeModel(const std::filesystem::path &folder) {
    for (std::string_view entry : ModelLocator::requiredEntries) {
      writeFile(folder / entry, "content of " + std::string(entry));
    }
    return folder;
  }

  // A lock of `profile` listing every regular file below `folder` (sorted by path), then the
  // tokenizer entry of `tokenizer` when given.
  static QwenModelIntegrity::Lock lockFor(const std::filesystem::path &folder,
                                          QwenModelIntegrityProfile profile,
                                          const std::optional<std::string> &tokenizer = {}) {
    QwenModelIntegrity::Lock lock{
        1, std::string(profile.repository()), std::string(profile.revision()), {}};
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        const std::string content = readFile(entry.path());
        // Lock paths are relative to the model folder, so one lock also fits another folder with
        // the same content.
        lock.files.push_back({entry.path().lexically_relative(folder).string(),
                              std::int64_t(content.size()), sha256Of(content)});
      }
    }
    // Directory iteration has no fixed order. Sorting makes positions predictable for tests that
    // change an entry by index, such as files[0].
    std::sort(lock.files.begin(), lock.files.end(),
              [](const auto &a, const auto &b) { return a.path < b.path; });
    // Appended after the sort so that it stays last: "_" sorts before lowercase letters, so
    // sorting it too would move it ahead of "config.json".
    if (tokenizer) {
      lock.files.push_back({"__bundled__/QwenTokenizer.json", std::int64_t(tokenizer->size()),
                            sha256Of(*tokenizer)});
    }
    return lock;
  }

  void writeLock(QwenModelIntegrityProfile profile, const QwenModelIntegrity::Lock &lock) {
    // The "Model" subfolder is searched before the top of the resources, so a lock written here
    // wins over one placed there.
    writeFile(resources().folder() / "Model" / (std::string(profile.lockResource()) + ".json"),
              QwenModelIntegrity::encodeLock(lock));
  }

  void writeTokenizerResource(const std::string &content) {
    writeFile(resources().folder() / "Model" / "QwenTokenizer.json", content);
  }

  static std::string sha256Of(const std::string &content) { return Sha256::hexDigest(content); }

private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
  InMemoryDefaults defaults_;
};
