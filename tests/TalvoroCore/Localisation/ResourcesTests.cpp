#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/Localisation/LocalizedFormat.h"
#include "TalvoroCore/Localisation/StringsFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path shippedResources = TALVORO_SOURCE_RESOURCES;
const fs::path sourceTree = TALVORO_SOURCE_TREE;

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

bool isIdentifierCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) {
    ++at;
  }
  return at;
}

// The string literal starting at `at` (on its opening quote), unescaped; `at` moves past it.
std::string literalAt(std::string_view text, std::size_t &at) {
  std::string value;
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] != '\\' || at + 1 == text.size()) {
      value += text[at];
      continue;
    }
    const char escaped = text[++at];
    value += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
  }
  ++at;
  return value;
}

// The English texts that `file` hands to the string tables: the literal first argument of
// tr (C++, and QObject::tr in Platform), of trKey (C++ tables and error messages looked up later),
// and of qsTr and QT_TR_NOOP (QML). Adjacent literals join, as the compiler joins them.
std::set<std::string> keysUsedIn(const fs::path &file) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream contents;
  contents << stream.rdbuf();
  const std::string text = contents.str();
  std::set<std::string> keys;
  for (std::string_view call : {"tr(", "trKey(", "qsTr(", "QT_TR_NOOP("}) {
    for (auto found = text.find(call); found != std::string::npos;
         found = text.find(call, found + 1)) {
      if (found > 0 && isIdentifierCharacter(text[found - 1])) {
        continue;
      }
      std::size_t at = skipSpace(text, found + call.size());
      if (at == text.size() || text[at] != '"') {
        continue; // a key computed elsewhere, found where it is written
      }
      std::string key;
      while (at < text.size() && text[at] == '"') {
        key += literalAt(text, at);
        at = skipSpace(text, at);
      }
      keys.insert(key);
    }
  }
  return keys;
}

// Every key the program's sources use, with the first file that uses it.
std::map<std::string, fs::path> keysUsedInSources() {
  std::map<std::string, fs::path> keys;
  for (const char *folder : {"TalvoroCore", "Platform", "Talvoro"}) {
    for (const auto &entry : fs::recursive_directory_iterator(sourceTree / folder)) {
      const auto extension = entry.path().extension();
      if (extension == ".cpp" || extension == ".h" || extension == ".qml" || extension == ".js") {
        for (const std::string &key : keysUsedIn(entry.path())) {
          keys.emplace(key, fs::relative(entry.path(), sourceTree));
        }
      }
    }
  }
  return keys;
}

// A text the code shows but no table has would show in English whatever the interface language.
TEST(Resources, EveryTextTheSourcesUseIsAKeyOfEveryTable) {
  const auto used = keysUsedInSources();
  // The scan sees each way of writing a text: qsTr, tr with arguments, an error's message list.
  for (const char *sample : {"Create speech", "Take %d", "Write something to create speech."}) {
    ASSERT_TRUE(used.contains(sample)) << sample;
  }
  for (const std::string code : {"en", "fr", "es", "ja"}) {
    const StringsTable table = shippedTable(code);
    std::string missing;
    for (const auto &[key, file] : used) {
      if (!table.contains(key)) {
        missing += "\n  \"" + key + "\" (" + file.string() + ")";
      }
    }
    EXPECT_TRUE(missing.empty()) << code << ".lproj lacks:" << missing;
  }
}

// Two English texts that read the same in a language would leave its users unable to tell
// them apart.
TEST(Resources, NoTwoKeysShareATranslation) {
  for (const std::string code : {"fr", "es", "ja"}) {
    std::map<std::string, std::string> keyOfTranslation;
    for (const auto &[key, value] : shippedTable(code)) {
      const auto [entry, isNew] = keyOfTranslation.emplace(value, key);
      EXPECT_TRUE(isNew) << code << ": \"" << key << "\" and \"" << entry->second
                         << "\" both read \"" << value << "\"";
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
