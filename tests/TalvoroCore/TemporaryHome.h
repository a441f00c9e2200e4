/*
 * Gives a test a private home on disk: SetUp makes a fresh temporary folder and points the two XDG
 * variables into it, and TearDown puts the environment back and deletes the folder. Changes made
 * through setVariable note the old value in a list that TearDown walks. A derived fixture that
 * overrides SetUp or TearDown has to call these versions too.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A test whose application-support folder ($XDG_DATA_HOME) and runtime folder ($XDG_RUNTIME_DIR)
// lie in a fresh temporary folder; the environment comes back afterwards.
class TemporaryHomeTest : public ::testing::Test {
public:
  static std::string readText(const std::filesystem::path &file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  }

  static void writeText(const std::filesystem::path &file, const std::string &text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

  // The names in `folder`, sorted.
  static std::vector<std::string> namesIn(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvoro-home-XXXXXX").string();
    // mkdtemp writes the folder's real name over the X's in place, so it needs a string it can
    // change.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setVariable("XDG_DATA_HOME", (home_ / "data").string());
    setVariable("XDG_RUNTIME_DIR", (home_ / "runtime").string());
  }

  void TearDown() override {
    for (const auto &[name, value] : saved_) {
      // An empty optional means the variable was not set before, so it is removed rather than set
      // to an empty text.
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(home_);
  }

  // Sets an environment variable until the test ends.
  void setVariable(const std::string &name, const std::string &value) {
    // The old value must be noted before setenv replaces it.
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  const std::filesystem::path &home() const { return home_; }
  std::filesystem::path applicationFolder() const { return home_ / "data" / "Talvoro"; }
  std::filesystem::path voicesFolder() const { return applicationFolder() / "Voices"; }

private:
  void remember(const std::string &name) {
    // The first value noted stays: on a second change of the same name, the environment already
    // holds the test's own value.
    for (const auto &entry : saved_) {
      if (entry.first == name) {
        return;
      }
    }
    const char *value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
