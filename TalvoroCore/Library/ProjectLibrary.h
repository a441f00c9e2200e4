#pragma once

#include "TalvoroCore/Library/SpeechProjectRecord.h"

#include <filesystem>
#include <optional>
#include <vector>

// The projects file, `projects.json` in the application folder (a private folder of the user's
// when the system names no application-support folder): a JSON array of records, newest first,
// pretty-printed with sorted keys, dates as internet date-times in UTC with whole seconds. No
// state of its own.
namespace ProjectLibrary {

// The standard location. Computed anew on each call; creates nothing.
std::filesystem::path indexURL();

// The stored projects, newest first (equal dates keep their order from the file). Only takes
// whose file exists are kept, and projects left without a take are dropped; the file itself is
// not rewritten. A record of the older form without takes becomes one take "Take 1" of its
// "outputPath", with a new id at each reading. A missing, unreadable or undecodable file gives
// an empty list: one bad record spoils the whole file. Never fails.
std::vector<SpeechProjectRecord> load();
std::vector<SpeechProjectRecord> load(const std::filesystem::path &file);

// Writes the first 50 projects in the order given, creating the file's folder first. The file
// is replaced atomically; a file in the way that does not decode is first moved aside as
// `projects.json.damaged-<timestamp>`. Throws the file system's error or the encoder's
// (nlohmann::json::exception for a text that is not UTF-8, std::invalid_argument for a date
// outside the years 1 to 9999); the old file then stays.
void save(const std::vector<SpeechProjectRecord> &projects);
void save(const std::vector<SpeechProjectRecord> &projects, const std::filesystem::path &file);

// At start: removes the temporary files that writes of an earlier run left in the file's folder
// when it ended during them, and moves a file that does not decode aside, as save() would.
// Returns where it was kept; none when nothing was moved. Throws the file system's error when
// it cannot be moved; the file then stays.
std::optional<std::filesystem::path> recoverAtStart();
std::optional<std::filesystem::path> recoverAtStart(const std::filesystem::path &file);

} // namespace ProjectLibrary
