#pragma once

#include "TalvoroCore/Localisation/AppLocalization.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A test with its own localisation environment and a private resources folder; the system
// environment comes back afterwards.
class LocalizationTest : public ::testing::Test {
protected:
  // What the environment reads; tests change these between calls.
  struct Values {
    std::optional<std::string> storedAppLanguage;
    std::string currentLocale = "en-US";
    std::vector<std::string> preferredLanguages = {"en-US"};
  };

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvoro-l10n-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    resources_ = pattern;
    useResources(resources_);
  }

  void TearDown() override {
    AppLocalization::setEnvironment(AppLocalization::Environment::system());
    std::filesystem::remove_all(resources_);
  }

  // Makes the environment read `values` and the string tables of `folder`.
  void useResources(const std::filesystem::path &folder) {
    AppLocalization::Environment environment;
    environment.storedAppLanguage = [values = values_] { return values->storedAppLanguage; };
    environment.currentLocale = [values = values_] { return values->currentLocale; };
    environment.preferredLanguages = [values = values_] { return values->preferredLanguages; };
    environment.resourcesFolder = folder;
    AppLocalization::setEnvironment(std::move(environment));
  }

  // Writes `<code>.lproj/Localizable.strings` into the test's resources folder.
  void writeTable(const std::string &code, const std::string &text) {
    const auto folder = resources_ / (code + ".lproj");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Localizable.strings", std::ios::binary | std::ios::trunc) << text;
  }

  Values &values() { return *values_; }
  const std::filesystem::path &resources() const { return resources_; }

private:
  std::shared_ptr<Values> values_ = std::make_shared<Values>();
  std::filesystem::path resources_;
};
