/*
 * Checks how pronunciation rules travel between a list in memory and a JSON file, and how they
 * become the replacements for one language. The file tests work in a temporary folder of their
 * own: they write text or save rules, then load again and look at both the result and the names
 * left in the folder, so stray files show up as failures. The last two tests touch no rule file:
 * one changes the environment and restores it by hand, the other works on lists in memory.
 */
#include "TalvoroCore/Text/PronunciationLibrary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

UUID uuid(const char *text) {
  return UUID::fromString(text).value();
}

const UUID firstID = uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const UUID secondID = uuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// Rules share firstID unless a test passes another id, so ids need not be unique within a list.
PronunciationRule rule(std::string language, std::string source, std::string replacement,
                       const UUID &id = firstID) {
  return {id, std::move(language), std::move(source), std::move(replacement)};
}

std::string readText(const fs::path &file) {
  std::ifstream stream(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

void writeText(const fs::path &file, const std::string &text) {
  // The stream is a temporary that closes at the end of the statement, so the text can be read
  // back at once. The folder must exist already: a stream that fails to open drops the text
  // without an error.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> namesIn(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting lets the tests compare whole lists and use
  // fixed positions.
  std::sort(names.begin(), names.end());
  return names;
}

class PronunciationLibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvoro-rules-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  const fs::path &folder() const { return folder_; }
  fs::path file() const { return folder_ / "pronunciations.json"; }

private:
  fs::path folder_;
};

TEST_F(PronunciationLibraryTest, FirstSaveCreatesTheFolderAndTheFile) {
  const fs::path nested = folder() / "share" / "Talvoro" / "pronunciations.json";
  // A missing file, even in a missing folder, loads as an empty list and not as an error.
  EXPECT_TRUE(PronunciationLibrary::load(nested).empty());
  const std::vector<PronunciationRule> rules = {
      rule("all", "NASA", "nasa"),
      rule("french", "Zoë \"Z\"", "zo-é \\ $1", secondID),
  };
  PronunciationLibrary::save(rules, nested);
  EXPECT_EQ(PronunciationLibrary::load(nested), rules);
  // The exact list of names also shows that saving leaves no temporary file next to the result.
  EXPECT_EQ(namesIn(nested.parent_path()), std::vector<std::string>{"pronunciations.json"});

  // An array in list order; each object has exactly the four keys, sorted, and the id in upper
  // case.
  const std::string text = readText(nested);
  const auto document = nlohmann::json::parse(text);
  ASSERT_TRUE(document.is_array());
  ASSERT_EQ(document.size(), 2u);
  // Whole objects are compared, so a missing or additional key would fail here.
  EXPECT_EQ(document[0], nlohmann::json({{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                                         {"language", "all"},
                                         {"replacement", "nasa"},
                                         {"source", "NASA"}}));
  EXPECT_EQ(document[1]["source"], "Zoë \"Z\"");
  // The key order is looked up in the raw text because nlohmann::json sorts keys when it parses,
  // which would hide the order in the file. Each find gives the first occurrence.
  EXPECT_LT(text.find("\"id\""), text.find("\"language\""));
  EXPECT_LT(text.find("\"language\""), text.find("\"replacement\""));
  EXPECT_LT(text.find("\"replacement\""), text.find("\"source\""));
  EXPECT_NE(text.find('\n'), std::string::npos); // pretty-printed

  PronunciationLibrary::save({}, nested);
  EXPECT_TRUE(PronunciationLibrary::load(nested).empty());
}

TEST_F(PronunciationLibraryTest, LoadReadsAnyLayoutAndRefusesDamagedFilesWhole) {
  const std::string valid =
      R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","language":"all","source":"A","replacement":"a"})";
  struct Case {
    std::string text;
    std::size_t rules; // 0 for every damaged file
  };
  // One bad entry costs the whole list: a valid rule followed by one with the id "nope" loads as 0
  // rules, not 1. Unknown keys are ignored and a repeated id is kept twice, but a missing key, a
  // null or number in place of a text, or an id without hyphens makes the file damaged.
  const Case cases[] = {
      {"[" + valid + "]", 1},
      {"[\n " + valid + " ,\n " + valid + "\n]\n", 2},
      {R"([{"replacement":"a","source":"A","language":"all","extra":1,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}])",
       1},
      {"[]", 0},
      {valid, 0}, // an object instead of an array
      {R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","language":"all","source":"A"}])", 0},
      {"[" + valid + R"(,{"id":"nope","language":"all","source":"A","replacement":"a"}])", 0},
      {R"([{"id":"E621E1F8C36C495A93FC0C247A3E6E5F","language":"all","source":"A","replacement":"a"}])",
       0},
      {R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","language":null,"source":"A","replacement":"a"}])",
       0},
      {R"([{"id":7,"language":"all","source":"A","replacement":"a"}])", 0},
      {"[" + valid + ",1]", 0},
      {"[" + valid, 0},
      {"[\"\xFF\"]", 0},
      {"", 0},
  };
  for (const auto &c : cases) {
    writeText(file(), c.text);
    EXPECT_EQ(PronunciationLibrary::load(file()).size(), c.rules) << c.text;
  }
  // The table compares counts; this compares the contents. The id is in lower case in the file and
  // still equals firstID, which was parsed from upper case.
  writeText(file(), "[" + valid + "]");
  EXPECT_EQ(PronunciationLibrary::load(file()), std::vector{rule("all", "A", "a")});
}

TEST_F(PronunciationLibraryTest, SavingOverADamagedFileKeepsItAside) {
  // Well-formed apart from the single byte FF inside the replacement, which is not valid UTF-8.
  const std::string damaged = R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","language":"all",)"
                              "\"source\":\"NASA\",\"replacement\":\"na\xFFsa\"}]";
  writeText(file(), damaged);
  // Loading alone does not move the damaged file; the save below still finds it and sets it aside.
  EXPECT_TRUE(PronunciationLibrary::load(file()).empty());

  const std::vector<PronunciationRule> rules = {rule("all", "SQL", "sequel")};
  PronunciationLibrary::save(rules, file());
  EXPECT_EQ(PronunciationLibrary::load(file()), rules);
  auto names = namesIn(folder());
  ASSERT_EQ(names.size(), 2u);
  // The plain name is a prefix of the damaged one and so sorts first. An rfind that starts at
  // position 0 can match just there, which makes it a test for the prefix.
  EXPECT_EQ(names[0], "pronunciations.json");
  EXPECT_EQ(names[1].rfind("pronunciations.json.damaged-", 0), 0u) << names[1];
  EXPECT_EQ(readText(folder() / names[1]), damaged);

  // The file now decodes: later saves replace it and keep nothing more aside.
  PronunciationLibrary::save({}, file());
  EXPECT_EQ(namesIn(folder()).size(), 2u);

  // Each damaged file gets a name of its own.
  writeText(file(), "{");
  PronunciationLibrary::save(rules, file());
  names = namesIn(folder());
  ASSERT_EQ(names.size(), 3u);
  // The texts are joined in name order, so the name given to the second damaged file must sort
  // after that of the first.
  EXPECT_EQ(readText(folder() / names[1]) + readText(folder() / names[2]), damaged + "{");
}

TEST_F(PronunciationLibraryTest, AtStartADamagedFileIsKeptAside) {
  writeText(file(), "{");
  // No save is needed here: recovery moves the file itself and returns its new path, so afterwards
  // nothing stands at the old one.
  const auto kept = PronunciationLibrary::recoverAtStart(file());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->parent_path(), folder());
  EXPECT_EQ(kept->filename().string().rfind("pronunciations.json.damaged-", 0), 0u) << *kept;
  EXPECT_EQ(readText(*kept), "{");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PronunciationLibraryTest, FailedSavesLeaveTheOldFile) {
  const std::vector<PronunciationRule> rules = {rule("all", "NASA", "nasa")};
  PronunciationLibrary::save(rules, file());
  const std::string before = readText(file());

  // A text that is not UTF-8 cannot be encoded.
  EXPECT_ANY_THROW(PronunciationLibrary::save({rule("all", "bad\xFF", "x")}, file()));
  // The failed save must leave the old file byte for byte as it was, with no second file beside
  // it.
  EXPECT_EQ(readText(file()), before);
  EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"pronunciations.json"});

  // A failed replacement leaves no temporary file behind.
  const fs::path inTheWay = folder() / "taken";
  // A folder with something in it stands at the target's own name, so no file can be moved over
  // it.
  fs::create_directories(inTheWay / "pronunciations.json" / "child");
  EXPECT_THROW(PronunciationLibrary::save(rules, inTheWay / "pronunciations.json"),
               fs::filesystem_error);
  EXPECT_EQ(namesIn(inTheWay), std::vector<std::string>{"pronunciations.json"});

  // The folder cannot be made where a file stands.
  writeText(folder() / "blocker", "x");
  EXPECT_THROW(PronunciationLibrary::save(rules, folder() / "blocker" / "pronunciations.json"),
               fs::filesystem_error);
  // Nothing is written into a folder of the shared temporary folder that others may enter.
  std::string pattern = (fs::temp_directory_path() / "talvoro-open-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700. The chmod after it opens the folder to everyone,
  // whatever the umask, and sets no sticky bit.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path open = pattern;
  ::chmod(open.c_str(), 0777);
  EXPECT_THROW(PronunciationLibrary::save(rules, open / "Talvoro" / "pronunciations.json"),
               fs::filesystem_error);
  // The refusal has to come before the subfolder is made, not merely before the file is written.
  EXPECT_FALSE(fs::exists(open / "Talvoro"));
  ::chmod(open.c_str(), 0700);
  // The same path works once the folder is private again, so the mode alone caused the refusal.
  PronunciationLibrary::save(rules, open / "Talvoro" / "pronunciations.json");
  EXPECT_EQ(PronunciationLibrary::load(open / "Talvoro" / "pronunciations.json"), rules);
  fs::remove_all(open);
}

TEST(PronunciationLibrary, IndexFollowsTheDataFolder) {
  // Copies the text, because the pointer from getenv may no longer be valid after a later setenv.
  const auto saved = [](const char *name) -> std::optional<std::string> {
    const char *value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto dataHome = saved("XDG_DATA_HOME");
  const auto home = saved("HOME");
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  ::setenv("HOME", "/users/someone", 1);
  // These checks use EXPECT and not ASSERT: an ASSERT would leave the test on failure and skip the
  // restoring at the end.
  EXPECT_EQ(PronunciationLibrary::indexURL(), "/data/home/Talvoro/pronunciations.json");
  ::setenv("XDG_DATA_HOME", "relative/path", 1); // ignored, as the base-directory rules say
  EXPECT_EQ(PronunciationLibrary::indexURL(),
            "/users/someone/.local/share/Talvoro/pronunciations.json");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(PronunciationLibrary::indexURL(),
            "/users/someone/.local/share/Talvoro/pronunciations.json");
  const auto restore = [](const char *name, const std::optional<std::string> &value) {
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  };
  restore("XDG_DATA_HOME", dataHome);
  restore("HOME", home);
}

TEST(PronunciationLibrary, ReplacementsForOneLanguage) {
  using Map = std::map<std::string, std::string>;
  // For French, "NASA" first gets "nasa" from the "all" rule and then "la nasa" from the French
  // one. The blank source and the blank replacement drop out, and so do "French" and "french ",
  // since language names must match exactly. "Nasa" stays a separate key because case counts in
  // sources. For English, "  ESA \n" and " ee-sa " are trimmed to "ESA" and "ee-sa".
  const std::vector<PronunciationRule> rules = {
      rule("all", "NASA", "nasa"),         rule("french", "NASA", "la nasa"),
      rule("all", "  \n", "blank source"), rule("all", "SQL", " \t"),
      rule("French", "Paris", "pa-ree"),   rule("french ", "Lyon", "lee-on"),
      rule("all", "Nasa", "Nah-sa"),       rule("english", "  ESA \n", " ee-sa "),
  };
  EXPECT_EQ(PronunciationLibrary::replacements(rules, SpeechLanguage::french),
            (Map{{"NASA", "la nasa"}, {"Nasa", "Nah-sa"}}));
  EXPECT_EQ(PronunciationLibrary::replacements(rules, SpeechLanguage::english),
            (Map{{"NASA", "nasa"}, {"Nasa", "Nah-sa"}, {"ESA", "ee-sa"}}));
  // A later rule overwrites an earlier one for the same source, whatever their languages.
  EXPECT_EQ(PronunciationLibrary::replacements(
                {rule("french", "NASA", "la nasa"), rule("all", " NASA", "nasa")},
                SpeechLanguage::french),
            (Map{{"NASA", "nasa"}}));
  EXPECT_TRUE(PronunciationLibrary::replacements({}, SpeechLanguage::german).empty());
}

} // namespace
