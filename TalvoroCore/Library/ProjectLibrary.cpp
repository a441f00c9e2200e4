/*
 * Stores the list of speech projects as one JSON array and reads it back. Loading decodes the file
 * as a whole, drops takes whose output file is gone and projects left without takes, and sorts the
 * newest first. Saving encodes the records, moves a damaged file aside and then replaces it. The
 * overloads without a path work on the file that `indexURL` names.
 */
#include "TalvoroCore/Library/ProjectLibrary.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/Foundation/AtomicFile.h"
#include "TalvoroCore/Foundation/JSONFields.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace JSONFields;

namespace {

constexpr std::string_view fileName = "projects.json";
// `save` writes at most this many projects, counted from the front of the list.
constexpr std::size_t storedProjectLimit = 50;

SpeechProjectTake decodeTake(const json &value) {
  const json &take = object(value);
  return {uuid(member(take, "id")), text(member(take, "name")), text(member(take, "outputPath"))};
}

// A missing, null or empty "takes" falls back to the older form, which must then have an
// "outputPath"; a value of another type makes the record undecodable. The result is never empty.
std::vector<SpeechProjectTake> decodeTakes(const json &record) {
  std::vector<SpeechProjectTake> takes;
  if (const json *list = optionalMember(record, "takes")) {
    if (!list->is_array()) {
      throw Undecodable();
    }
    for (const json &take : *list) {
      takes.push_back(decodeTake(take));
    }
  }
  if (takes.empty()) {
    // The older form: one file and no takes.
    takes.push_back({UUID::random(), "Take 1", text(member(record, "outputPath"))});
  }
  return takes;
}

SpeechProjectRecord decodeRecord(const json &value) {
  const json &record = object(value);
  // The voice may be absent or null, but when present it must be a valid UUID, or the whole file
  // is refused.
  const json *voiceID = optionalMember(record, "voiceID");
  const auto createdAt = Date::fromISO8601(text(member(record, "createdAt")));
  if (!createdAt) {
    throw Undecodable();
  }
  return {uuid(member(record, "id")),
          text(member(record, "title")),
          text(member(record, "text")),
          voiceID ? std::optional(uuid(*voiceID)) : std::nullopt,
          text(member(record, "voiceName")),
          text(member(record, "language")),
          *createdAt,
          decodeTakes(record)};
}

// One bad record gives none for the entire file. An empty array is valid and gives an empty list,
// so it does not count as damaged.
std::optional<std::vector<SpeechProjectRecord>> decodeFile(const fs::path &file) {
  return decodeArrayFile(file, decodeRecord);
}

json encodeRecord(const SpeechProjectRecord &project) {
  json takes = json::array();
  for (const SpeechProjectTake &take : project.takes) {
    takes.push_back(
        {{"id", take.id.uuidString()}, {"name", take.name}, {"outputPath", take.outputPath}});
  }
  json record = {{"id", project.id.uuidString()}, {"title", project.title},
                 {"text", project.text},          {"voiceName", project.voiceName},
                 {"language", project.language},  {"createdAt", project.createdAt.iso8601()},
                 {"takes", std::move(takes)}};
  // The key is left out when there is no voice, which `decodeRecord` reads back as none.
  if (project.voiceID) {
    record["voiceID"] = project.voiceID->uuidString();
  }
  return record;
}

// The error code form does not throw for a failed lookup; such a path counts as not existing.
bool exists(const std::string &path) {
  std::error_code error;
  return fs::exists(path, error);
}

// A file counts as damaged exactly when `decodeFile` refuses it, so whatever `load` cannot read is
// kept under another name before a save replaces it.
std::optional<fs::path> setAsideIfDamaged(const fs::path &file) {
  return AtomicFile::moveAsideIfDamaged(
      file, [](const fs::path &found) { return decodeFile(found).has_value(); });
}

} // namespace

namespace ProjectLibrary {

fs::path indexURL() {
  return ApplicationFolders::applicationFolderOrPrivate() / fileName;
}

std::vector<SpeechProjectRecord> load() {
  return load(indexURL());
}

std::vector<SpeechProjectRecord> load(const fs::path &file) {
  // A missing or damaged file gives an empty list, not an error.
  auto projects = decodeFile(file).value_or(std::vector<SpeechProjectRecord>());
  for (SpeechProjectRecord &project : projects) {
    std::erase_if(project.takes,
                  [](const SpeechProjectTake &take) { return !exists(take.outputPath); });
  }
  // This must follow the removal of takes, which is what can leave a project empty.
  std::erase_if(projects, [](const SpeechProjectRecord &project) { return project.takes.empty(); });
  std::stable_sort(projects.begin(), projects.end(),
                   [](const SpeechProjectRecord &a, const SpeechProjectRecord &b) {
                     // Newest first; the stable sort keeps projects with equal dates in the order
                     // of the file.
                     return a.createdAt > b.createdAt;
                   });
  return projects;
}

void save(const std::vector<SpeechProjectRecord> &projects) {
  save(projects, indexURL());
}

void save(const std::vector<SpeechProjectRecord> &projects, const fs::path &file) {
  ApplicationFolders::create(file.parent_path());
  json document = json::array();
  // The order given decides what is kept: with 51 projects the last one is not written. A list
  // sorted as `load` returns it loses its oldest.
  for (std::size_t i = 0; i < std::min(projects.size(), storedProjectLimit); ++i) {
    document.push_back(encodeRecord(projects[i]));
  }
  // Encoding comes before the file is touched: a date that cannot be written or text that is not
  // UTF-8 throws here, and the existing file stays in place.
  const std::string data = pretty(document);
  // This must come before the write, which would otherwise replace the damaged content.
  setAsideIfDamaged(file);
  AtomicFile::write(file, data);
}

std::optional<fs::path> recoverAtStart() {
  return recoverAtStart(indexURL());
}

// Clears temporary files of interrupted replacements, then moves a damaged index aside. Returns
// its new name, or none when the file was left in place.
std::optional<fs::path> recoverAtStart(const fs::path &file) {
  AtomicFile::removeStaleTemporariesOf(file);
  return setAsideIfDamaged(file);
}

} // namespace ProjectLibrary
