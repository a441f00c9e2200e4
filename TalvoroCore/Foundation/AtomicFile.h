#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Whole-file reading and replacing for the application's own files. A replacement is written to
// a temporary file beside the target (`.<name>.XXXXXX`, open to the user alone), flushed and
// renamed over the target, so a reader sees the old file or the new one, never a part; a failure
// removes the temporary file and leaves the old one. Errors are
// std::filesystem::filesystem_error.
namespace AtomicFile {

// The whole content of `file`; none when it cannot be opened or read, or when it lies in a folder
// of the shared temporary folder that is not private (ApplicationFolders::create).
std::optional<std::string> read(const std::filesystem::path &file);

// Replaces `file` with `data`.
void write(const std::filesystem::path &file, std::string_view data);

// Replaces `destination` with a copy of the bytes of `source`, which stays as it is.
void copy(const std::filesystem::path &source, const std::filesystem::path &destination);

// When `file` is a regular file that `decodes` refuses, renames it to
// `<file>.damaged-<UTC yyyymmddThhmmssZ>` (with "-2", "-3", ... when taken), so that a save
// over a damaged file does not lose what the user may still recover from it. Returns the new
// name, none when the file was left where it is.
std::optional<std::filesystem::path>
moveAsideIfDamaged(const std::filesystem::path &file,
                   const std::function<bool(const std::filesystem::path &)> &decodes);

// Copies `file`, which stays as it is, to a free name of the same form as moveAsideIfDamaged's
// and returns that name.
std::filesystem::path keepDamagedCopy(const std::filesystem::path &file);

// Removes from `folder` the regular files whose name `isOwnFile` accepts, last changed before this
// process started: what an earlier run left of the program's own files. Nothing else is touched;
// a missing folder or a file that cannot be removed is passed over.
void removeStaleFiles(const std::filesystem::path &folder,
                      const std::function<bool(std::string_view name)> &isOwnFile);

// Removes from `folder` the temporary files of replacements that an earlier run left behind
// when it ended during a write: regular files named `.<name>.XXXXXX`, for a <name> that
// `isOwnFile` accepts, last changed before this process started. Nothing else is touched; a
// missing folder or a file that cannot be removed is passed over.
void removeStaleTemporaries(const std::filesystem::path &folder,
                            const std::function<bool(std::string_view name)> &isOwnFile);
// removeStaleTemporaries for the replacements of `file` alone, in its own folder.
void removeStaleTemporariesOf(const std::filesystem::path &file);

} // namespace AtomicFile
