#pragma once

#include "TalvoroCore/Localisation/SpeechLanguage.h"
#include "TalvoroCore/Text/PronunciationRule.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The pronunciation dictionary's file, `pronunciations.json` in the application folder: a JSON
// array of rules in list order, pretty-printed with sorted keys. No state of its own.
namespace PronunciationLibrary {

// `$XDG_DATA_HOME/Talvoro/pronunciations.json` (default ~/.local/share/Talvoro); when the system
// names no data folder, a private folder of the user's: `$XDG_RUNTIME_DIR/Talvoro`, else
// `Talvoro-<uid>` in the temporary folder. Computed anew on each call; creates nothing.
std::filesystem::path indexURL();

// The stored rules, or an empty list when the file is missing, unreadable or damaged in any way
// (nothing of a partly valid file is used). Never fails.
std::vector<PronunciationRule> load();
std::vector<PronunciationRule> load(const std::filesystem::path &file);

// Replaces the file with `rules`, creating its folder first. The file is written atomically, so
// a reader sees the old list or the new one. A file in the way that does not decode is first
// moved aside as `pronunciations.json.damaged-<timestamp>` rather than overwritten. Throws the
// file system's error (std::filesystem::filesystem_error) or the encoding error; the old file
// then stays.
void save(const std::vector<PronunciationRule> &rules);
void save(const std::vector<PronunciationRule> &rules, const std::filesystem::path &file);

// At start: removes the temporary files that writes of an earlier run left in the file's folder
// when it ended during them, and moves a file that does not decode aside, as save() would.
// Returns where it was kept; none when nothing was moved. Throws the file system's error when
// it cannot be moved; the file then stays.
std::optional<std::filesystem::path> recoverAtStart();
std::optional<std::filesystem::path> recoverAtStart(const std::filesystem::path &file);

// Source to replacement for the rules of `language` and of "all", both texts trimmed of white
// space and line breaks; rules with a blank side are left out, and a later rule for the same
// source wins.
std::map<std::string, std::string> replacements(const std::vector<PronunciationRule> &rules,
                                                SpeechLanguage language);

} // namespace PronunciationLibrary
