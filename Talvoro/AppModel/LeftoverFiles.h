#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

// The files the program writes for its own use beside the user's: in Working the prepared
// reference clips (`reference-<UUID>.wav`), the recordings (`recording-<UUID>.wav`) and the
// designed voices' samples (`designed-voice-<UUID>.wav`), and in Working and Generations the
// unfinished replacements of such files and of takes (`.<name>.XXXXXX`). Each goes once it is no
// longer needed; what an ended process left of them goes at the next start.
namespace LeftoverFiles {

// Whether `name` is one of the program's own files of the Working folder.
bool isWorkingFileName(std::string_view name);

// Removes from Working the program's own files and their unfinished replacements, and from
// Generations the unfinished replacements of takes, when last changed before this process
// started. For the start of the one process of a profile; the takes themselves, and every file of
// another name, stay. A missing folder or a file that cannot be removed is passed over; no folder
// is created.
void removeAtStart();

// Removes `file` when it is one of the program's own files of the Working folder and no longer
// needed; any other file (a sample the user chose) stays. A failure is passed over.
void removeWorkingFile(const std::filesystem::path &file);

// An operation's own file of the Working folder, removed (removeWorkingFile) when this goes out
// of scope, however the operation ends.
class ScratchFile {
public:
  explicit ScratchFile(std::filesystem::path file)
      : file_(std::move(file)) {}
  ~ScratchFile() { removeWorkingFile(file_); }
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;

private:
  std::filesystem::path file_;
};

} // namespace LeftoverFiles
