/*
 * Decides by folder and file name which files belong to the program, and deletes only those. The
 * start-up sweep hands the name tests to AtomicFile, which does the removing, while the removal of
 * a single file applies the same Working test itself. Loosening a name test therefore widens what
 * both may delete.
 */
#include "Talvoro/AppModel/LeftoverFiles.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/Foundation/AtomicFile.h"
#include "TalvoroCore/Foundation/UUID.h"

#include <array>
#include <optional>

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> workingPrefixes = {"reference-", "recording-",
                                                             "designed-voice-"};

// "talvoro-<date and time>-take-<number>.wav", as the cloning engine names a take.
bool isTakeFileName(std::string_view name) {
  return name.starts_with("talvoro-") && name.ends_with(".wav") &&
         name.find("-take-") != std::string_view::npos;
}

std::optional<fs::path> applicationSubfolder(const char *name) {
  const auto folder = ApplicationFolders::applicationFolder();
  return folder ? std::optional(*folder / name) : std::nullopt;
}

} // namespace

namespace LeftoverFiles {

bool isWorkingFileName(std::string_view name) {
  if (!name.ends_with(".wav")) {
    return false;
  }
  for (const std::string_view prefix : workingPrefixes) {
    if (name.starts_with(prefix)) {
      // The 4 is the length of ".wav". A recording's name has 10 + 36 + 4 = 50 characters, which
      // leaves the 36 of the UUID. The prefixes end in a hyphen and cannot overlap the suffix, so
      // the subtraction never goes below zero.
      const std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - 4);
      return UUID::fromString(id).has_value();
    }
  }
  return false;
}

void removeAtStart() {
  if (const auto working = applicationSubfolder("Working")) {
    AtomicFile::removeStaleFiles(*working, isWorkingFileName);
    AtomicFile::removeStaleTemporaries(*working, isWorkingFileName);
  }
  if (const auto generations = applicationSubfolder("Generations")) {
    AtomicFile::removeStaleTemporaries(*generations, isTakeFileName);
  }
}

void removeWorkingFile(const fs::path &file) {
  const auto working = applicationSubfolder("Working");
  // The folders are compared as normalised text; symbolic links are not resolved.
  if (!working || file.parent_path().lexically_normal() != working->lexically_normal() ||
      !isWorkingFileName(file.filename().string())) {
    return;
  }
  // The error-code overload does not throw on a failed removal, which matters because ScratchFile
  // calls this from its destructor.
  std::error_code ignored;
  fs::remove(file, ignored);
}

} // namespace LeftoverFiles
