/*
 * Checks how the project list is loaded from, saved to and recovered around one JSON file. The
 * tests put a file in place by hand or through save, then compare the loaded records, the file's
 * text and the names left in the folder. Loading leaves the disk alone: a file that does not
 * decode in full gives no projects, and takes whose files are absent are left out of the result
 * only. Saving and the recovery at start do change the disk, and both keep a damaged file under a
 * new name.
 */
#include "TalvoroCore/Library/ProjectLibrary.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"

#include "tests/TalvoroCore/TemporaryHome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Fixed identifiers let the tests compare stored JSON exactly. Stored records and takes share
// them, so these tests also show that loading does not merge or refuse entries with equal ids.
const char *const projectID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const char *const voiceID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const char *const takeID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Supplies the same data in two forms: the stored helpers build JSON as it stands in the file,
// including forms that save no longer writes, while project builds the record in memory.
class ProjectLibraryTest : public TemporaryHomeTest {
protected:
  fs::path file() const { return home() / "projects.json"; }

  // A take file that exists.
  std::string takeFile(const std::string &name) const {
    // The file has to exist because loading drops a take whose path leads nowhere. These four
    // bytes are enough for the take to be kept.
    const fs::path path = home() / "Generations" / name;
    writeText(path, "RIFF");
    return path.string();
  }

  // Does not create the file at the path, so a test can describe a take that has lost its audio.
  json storedTake(const std::string &path, const char *name = "Take 1") const {
    return {{"id", takeID}, {"name", name}, {"outputPath", path}};
  }

  // The takes are plain JSON rather than a list of takes, so a caller can also pass null or an
  // empty array.
  json storedRecord(const char *title, const char *createdAt, json takes) const {
    return {{"id", projectID},        {"title", title},           {"text", "Hello."},
            {"voiceID", voiceID},     {"voiceName", "Lenoria"},   {"language", "english"},
            {"createdAt", createdAt}, {"takes", std::move(takes)}};
  }

  // Keeps the order in which load returns the projects, so a test can check sorting and filtering
  // in one comparison.
  std::vector<std::string> titlesLoaded() const {
    std::vector<std::string> titles;
    for (const auto &project : ProjectLibrary::load(file())) {
      titles.push_back(project.title);
    }
    return titles;
  }

  // Each call draws a new id, so a test that expects a known one must set it afterwards.
  SpeechProjectRecord project(std::string title, double createdAt,
                              std::vector<SpeechProjectTake> takes) const {
    return {UUID::random(), std::move(title), "Hello.",        UUID::fromString(voiceID),
            "Lenoria",      "english",        Date(createdAt), std::move(takes)};
  }
};

TEST_F(ProjectLibraryTest, AMissingOrDamagedFileGivesNoProjects) {
  EXPECT_TRUE(ProjectLibrary::load(file()).empty());
  std::filesystem::create_directory(file());
  EXPECT_TRUE(ProjectLibrary::load(file()).empty()); // a folder in the file's place
  // The folder has to go before writeText can create a file under the same name.
  std::filesystem::remove(file());
  const json valid =
      storedRecord("Valid", "2025-03-01T09:30:00Z", json::array({storedTake(takeFile("a.wav"))}));
  // Puts the altered record after a sound one. An empty result then shows that one bad record
  // rejects the whole file rather than just itself.
  const auto with = [&](const char *key, json value) {
    json record = valid;
    record[key] = std::move(value);
    return json::array({valid, record}).dump();
  };
  const auto without = [&](const char *key) {
    json record = valid;
    record.erase(key);
    return json::array({record}).dump();
  };
  json takeWithoutName = valid;
  takeWithoutName["takes"][0].erase("name");
  // Beyond missing or ill-typed fields, the last entries break the outer form: a record outside an
  // array, an element that is no object, and an array that is never closed.
  const std::string cases[] = {
      without("title"),
      without("id"),
      without("text"),
      without("voiceName"),
      without("language"),
      without("createdAt"),
      with("createdAt", "2025-03-01T09:30:00.250Z"),
      with("createdAt", 762514200),
      with("voiceID", "not-a-uuid"),
      with("takes", json::array()), // and no "outputPath" to fall back on
      with("takes", "a.wav"),
      json::array({takeWithoutName}).dump(),
      valid.dump(),
      "[" + valid.dump() + ",[]]",
      "[" + valid.dump(),
      "",
  };
  for (const std::string &text : cases) {
    writeText(file(), text);
    EXPECT_TRUE(ProjectLibrary::load(file()).empty()) << text;
  }
  // The same record unaltered does load, so the empty results above come from the alterations and
  // not from the record itself.
  writeText(file(), json::array({valid}).dump());
  EXPECT_EQ(ProjectLibrary::load(file()).size(), 1u);
}

TEST_F(ProjectLibraryTest, OlderRecordsBecomeOneTake) {
  const std::string path = takeFile("old.wav");
  // The null only fills the argument; the key is erased on the next line, which leaves a record
  // with a single path and no list of takes.
  json old = storedRecord("Old", "2024-01-02T03:04:05Z", nullptr);
  old.erase("takes");
  old.erase("voiceID");
  old["outputPath"] = path;
  // An empty list of takes falls back on the record's own path, just as a missing list does.
  // Without that path the file would be refused, as the test above shows.
  json empty = storedRecord("Empty takes", "2024-01-02T03:04:05Z", json::array());
  empty["outputPath"] = path;
  writeText(file(), json::array({old, empty}).dump());

  const auto first = ProjectLibrary::load(file());
  ASSERT_EQ(first.size(), 2u);
  for (const auto &project : first) {
    ASSERT_EQ(project.takes.size(), 1u) << project.title;
    EXPECT_EQ(project.takes[0].name, "Take 1");
    EXPECT_EQ(project.takes[0].outputPath, path);
    EXPECT_EQ(project.outputURL(), fs::path(path));
  }
  EXPECT_EQ(first[0].voiceID, std::nullopt);
  EXPECT_EQ(first[0].createdAt.iso8601(), "2024-01-02T03:04:05Z");
  // The take's id is new at each reading, until the file is written again.
  EXPECT_NE(ProjectLibrary::load(file())[0].takes[0].id, first[0].takes[0].id);

  // Saving stores the ids made up during loading. From then on they stay the same, which is why
  // the final comparison of whole records can succeed.
  ProjectLibrary::save(first, file());
  const json saved = json::parse(readText(file()));
  EXPECT_FALSE(saved[0].contains("outputPath"));
  EXPECT_EQ(saved[0]["takes"][0]["id"], first[0].takes[0].id.uuidString());
  EXPECT_EQ(ProjectLibrary::load(file()), first);
}

TEST_F(ProjectLibraryTest, OnlyTakesWithFilesAreKeptAndNewestComesFirst) {
  const std::string one = takeFile("one.wav");
  const std::string three = takeFile("three.wav");
  // The file for the second take is never created, so each project with this list should keep the
  // first and third takes in their stored order.
  const json takes =
      json::array({storedTake(one, "One"), storedTake((home() / "two.wav").string(), "Two"),
                   storedTake(three, "Three")});
  const json gone = json::array({storedTake((home() / "gone.wav").string())});
  // The file order differs from the expected one. The project from 2026 would come first but loses
  // its only take and vanishes; the two from the same second keep their file order, ahead of the
  // one from 2024.
  writeText(file(), json::array({storedRecord("Older", "2024-05-01T10:00:00Z", takes),
                                 storedRecord("Gone", "2026-01-01T00:00:00Z", gone),
                                 storedRecord("Same second A", "2025-01-01T00:00:00Z", takes),
                                 storedRecord("Same second B", "2025-01-01T00:00:00Z", takes)})
                        .dump());
  const std::string before = readText(file());
  const auto projects = ProjectLibrary::load(file());
  EXPECT_EQ(titlesLoaded(), (std::vector<std::string>{"Same second A", "Same second B", "Older"}));
  ASSERT_EQ(projects.size(), 3u);
  ASSERT_EQ(projects[2].takes.size(), 2u);
  EXPECT_EQ(projects[2].takes[0].name, "One");
  EXPECT_EQ(projects[2].takes[1].name, "Three");
  // The project's own path is that of its first remaining take.
  EXPECT_EQ(projects[2].outputPath(), one);
  EXPECT_EQ(readText(file()), before); // loading never rewrites the file
}

TEST_F(ProjectLibraryTest, SaveWritesTheFirstFiftyInTheCurrentForm) {
  const std::string path = takeFile("take.wav");
  const SpeechProjectTake take{UUID::fromString(takeID).value(), "Take 1", path};
  SpeechProjectRecord withoutVoice = project("No voice", 762514200.75, {take});
  withoutVoice.id = UUID::fromString(projectID).value();
  withoutVoice.voiceID.reset();
  std::vector<SpeechProjectRecord> projects = {withoutVoice};
  // With the record above this makes 51, one more than save writes. The dates run from 999 down to
  // 950, so the list is already newest first and loading returns it in the same order.
  for (int i = 1; i <= 50; ++i) {
    projects.push_back(project("Project " + std::to_string(i), 1000.0 - i, {take}));
  }
  // The test does not make the folders above this file; save has to create them.
  const fs::path nested = home() / "share" / "Talvoro" / "projects.json";
  ProjectLibrary::save(projects, nested);

  const std::string text = readText(nested);
  const json saved = json::parse(text);
  ASSERT_EQ(saved.size(), 50u);
  // Index 0 holds the record without a voice, so index 49 is Project 49, and Project 50 is the one
  // left out.
  EXPECT_EQ(saved[49]["title"], "Project 49");
  // The missing voice leaves out its key altogether, and 762514200.75 is written without its
  // fraction.
  const json expectedFirst = {
      {"createdAt", "2025-03-01T09:30:00Z"},
      {"id", projectID},
      {"language", "english"},
      {"takes",
       json::array({json::object({{"id", takeID}, {"name", "Take 1"}, {"outputPath", path}})})},
      {"text", "Hello."},
      {"title", "No voice"},
      {"voiceName", "Lenoria"}};
  EXPECT_EQ(saved[0], expectedFirst);
  EXPECT_EQ(saved[1]["voiceID"], voiceID);
  // Pretty-printed with the keys in sorted order.
  const std::vector<std::string> keys = {"\"createdAt\"", "\"id\"",       "\"language\"",
                                         "\"takes\"",     "\"text\"",     "\"title\"",
                                         "\"voiceID\"",   "\"voiceName\""};
  // The first record has no voice key, so the second is searched. The matched text is the border
  // between two records at two spaces of indentation, and adding 3 skips the brace, comma and line
  // break.
  const std::string second = text.substr(text.find("},\n  {") + 3);
  // The first match counts: a take has an "id" too, but the record's own comes earlier, ahead of
  // "takes".
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LT(second.find(keys[i - 1]), second.find(keys[i])) << keys[i];
  }
  EXPECT_LT(text.find("\"name\""), text.find("\"outputPath\""));
  EXPECT_EQ(text.find("null"), std::string::npos);

  // Whole seconds after a round trip; otherwise the same records.
  const auto loaded = ProjectLibrary::load(nested);
  ASSERT_EQ(loaded.size(), 50u);
  EXPECT_EQ(loaded[0].voiceID, std::nullopt);
  EXPECT_EQ(loaded[0].createdAt, Date(762514200));
  SpeechProjectRecord expected = withoutVoice;
  expected.createdAt = Date(762514200);
  EXPECT_EQ(loaded[0], expected);
  // This date was a whole number of seconds, so the record survives unchanged, including its
  // random id.
  EXPECT_EQ(loaded[1], projects[1]);

  // An empty list replaces the fifty stored records with an empty array; it does not leave the old
  // file in place.
  ProjectLibrary::save({}, nested);
  EXPECT_EQ(json::parse(readText(nested)), json::array());
}

TEST_F(ProjectLibraryTest, SavingKeepsADamagedFileAsideAndFailuresKeepTheOldOne) {
  const std::string damaged = "[{\"title\": \"half a file";
  writeText(file(), damaged);
  const auto projects =
      std::vector{project("New", 0, {{UUID::random(), "Take 1", takeFile("a.wav")}})};
  ProjectLibrary::save(projects, file());
  const auto names = namesIn(home());
  // The three names are the folder made for the take, the new index and the damaged one.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "Generations");
  EXPECT_EQ(names[1], "projects.json");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the name open.
  EXPECT_EQ(names[2].rfind("projects.json.damaged-", 0), 0u) << names[2];
  EXPECT_EQ(readText(home() / names[2]), damaged);

  // A date the form cannot hold is refused before anything is written.
  const std::string before = readText(file());
  auto undatable = projects;
  // One second before the earliest date that can be written, so its conversion to text throws.
  undatable[0].createdAt = Date(Date::distantPast().timeIntervalSinceReferenceDate() - 1);
  EXPECT_THROW(ProjectLibrary::save(undatable, file()), std::invalid_argument);
  EXPECT_EQ(readText(file()), before);
  // The refused save leaves neither a temporary file nor another copy set aside.
  EXPECT_EQ(namesIn(home()).size(), 3u);

  // The folder cannot be made where a file stands.
  EXPECT_THROW(ProjectLibrary::save(projects, file() / "projects.json"), fs::filesystem_error);
}

TEST_F(ProjectLibraryTest, AtStartStaleTemporariesGoAndADamagedFileIsKeptAside) {
  const std::string damaged = "[{\"title\": \"half a file";
  writeText(file(), damaged);
  const auto now = fs::file_time_type::clock::now();
  // The time is set after the text is written, since writing would otherwise replace it with the
  // present time.
  const auto stamp = [&](const std::string &name, fs::file_time_type time) {
    writeText(home() / name, name);
    fs::last_write_time(home() / name, time);
  };
  stamp(".projects.json.Ab12Cd", now - std::chrono::hours(1)); // an interrupted earlier write
  // An hour ahead is later than any moment at which this run can have started, so the file cannot
  // count as a leftover.
  stamp(".projects.json.Zz99Yy", now + std::chrono::hours(1)); // one of this run
  stamp(".other.json.Ab12Cd", now - std::chrono::hours(1));    // not a file of ours
  stamp(".projects.json.Ab12C", now - std::chrono::hours(1));  // not the temporary form
  fs::create_directories(home() / ".projects.json.Qq11Qq");

  const auto kept = ProjectLibrary::recoverAtStart(file());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->filename().string().rfind("projects.json.damaged-", 0), 0u) << *kept;
  EXPECT_EQ(readText(*kept), damaged);
  EXPECT_FALSE(fs::exists(file()));
  // Of the stamped files only the older one with the full temporary form is gone. The complete
  // list also shows that no new index was written in place of the damaged one.
  EXPECT_EQ(namesIn(home()),
            (std::vector<std::string>{".other.json.Ab12Cd", ".projects.json.Ab12C",
                                      ".projects.json.Qq11Qq", ".projects.json.Zz99Yy",
                                      kept->filename().string()}));

  // A file that decodes, or none, stays where it is.
  EXPECT_EQ(ProjectLibrary::recoverAtStart(file()), std::nullopt);
  // The call before this found no file. Now there is one holding an empty array, which decodes and
  // so is not set aside.
  ProjectLibrary::save({}, file());
  EXPECT_EQ(ProjectLibrary::recoverAtStart(file()), std::nullopt);
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(ProjectLibraryTest, TheStandardFileIsInTheApplicationFolder) {
  EXPECT_EQ(ProjectLibrary::indexURL(), applicationFolder() / "projects.json");
  // Without a path, save and load both use the standard file, as the next two checks show.
  ProjectLibrary::save({});
  EXPECT_EQ(readText(applicationFolder() / "projects.json"), "[]\n");
  EXPECT_TRUE(ProjectLibrary::load().empty());

  // Where the system names no application-support folder, this private folder stands in.
  EXPECT_EQ(ApplicationFolders::privateTemporaryFolder(), home() / "runtime" / "Talvoro");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(ApplicationFolders::privateTemporaryFolder(),
            fs::temp_directory_path() / ("Talvoro-" + std::to_string(::geteuid())));
}

} // namespace
