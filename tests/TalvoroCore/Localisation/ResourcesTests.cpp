#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/Localisation/LocalizedFormat.h"
#include "TalvoroCore/Localisation/StringsFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::filesystem::path shippedResources = TALVORO_SOURCE_RESOURCES;

StringsTable shippedTable(const std::string &code) {
  return StringsFile::read(shippedResources / (code + ".lproj") / "Localizable.strings");
}

// How often each of nine numbered markers shows when the format is filled with them.
std::vector<std::size_t> placeholderUse(const std::string &format) {
  std::vector<FormatArgument> markers;
  for (int i = 1; i <= 9; ++i) {
    markers.emplace_back("\x01" + std::to_string(i) + "\x02");
  }
  const std::string filled = formatLocalized(format, markers);
  std::vector<std::size_t> counts;
  for (const auto &marker : markers) {
    std::size_t count = 0;
    for (auto at = filled.find(marker.text()); at != std::string::npos;
         at = filled.find(marker.text(), at + 1)) {
      ++count;
    }
    counts.push_back(count);
  }
  return counts;
}

// English maps every key to itself and is the list of keys; each translation has all of them,
// no others, and fills the same arguments as its key.
TEST(Resources, EveryTableTranslatesEveryKeyWithItsPlaceholders) {
  const StringsTable english = shippedTable("en");
  ASSERT_FALSE(english.empty());
  for (const auto &[key, value] : english) {
    EXPECT_EQ(value, key);
  }
  for (const std::string code : {"fr", "es", "ja"}) {
    const StringsTable table = shippedTable(code);
    for (const auto &[key, value] : english) {
      const auto entry = table.find(key);
      if (entry == table.end()) {
        ADD_FAILURE() << code << " lacks \"" << key << "\"";
        continue;
      }
      EXPECT_FALSE(entry->second.empty()) << code << ": " << key;
      EXPECT_EQ(placeholderUse(entry->second), placeholderUse(key)) << code << ": " << key;
    }
    for (const auto &[key, value] : table) {
      EXPECT_TRUE(english.contains(key)) << code << " has \"" << key << "\", English has not";
    }
  }
}

// The application finds its tables in the Resources folder beside its executable.
TEST(Resources, SystemEnvironmentFindsTheTablesBesideTheExecutable) {
  auto environment = AppLocalization::Environment::system();
  environment.storedAppLanguage = [] { return std::optional<std::string>("fr"); };
  AppLocalization::setEnvironment(std::move(environment));
  EXPECT_EQ(tr("Automatic"), "Automatique");
  AppLocalization::setEnvironment(AppLocalization::Environment::system());
}

} // namespace
