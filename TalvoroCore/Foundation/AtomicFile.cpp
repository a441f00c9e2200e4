/*
 * Replaces files as a whole, so that a reader finds either the old content or the new, and handles
 * what failed or interrupted writes leave behind. Writing and copying both fill a temporary file
 * beside the target, flush it and rename it over the target. Damaged files are renamed or copied
 * to a timestamped name in the same folder. The cleanup functions recognise leftover temporaries
 * by the name pattern used for replacing, so the two must change together.
 */
#include "TalvoroCore/Foundation/AtomicFile.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

fs::filesystem_error fileError(const std::string &what, const fs::path &path, int error) {
  return fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// One write may take only part of the data, so the loop drops what was written and goes on with
// the rest. A call interrupted by a signal is simply repeated.
void writeAll(int descriptor, std::string_view data, const fs::path &path) {
  while (!data.empty()) {
    const ssize_t written = ::write(descriptor, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw fileError("cannot write file", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// An open descriptor that closes when it goes.
class Descriptor {
public:
  explicit Descriptor(int value)
      : value_(value) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    if (value_ >= 0) {
      ::close(value_);
    }
  }
  int get() const { return value_; }
  // Closes now, reporting the error that a late write may only show here.
  int close() {
    const int result = ::close(value_);
    // Keeps the destructor from closing the same number again, which by then may belong to another
    // open file. This holds after a failed close too.
    value_ = -1;
    return result;
  }

private:
  int value_;
};

void copyAll(int source, int destination, const fs::path &sourcePath,
             const fs::path &destinationPath) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t count = ::read(source, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw fileError("cannot read file", sourcePath, errno);
    }
    // A count of zero is the end of the file; a short read is not, and the loop continues.
    if (count == 0) {
      return;
    }
    writeAll(destination, std::string_view(buffer.data(), static_cast<std::size_t>(count)),
             destinationPath);
  }
}

// Fills a temporary file beside `file` through `fill`, flushes it and renames it over `file`.
void replace(const fs::path &file, const std::function<void(int, const fs::path &)> &fill) {
  // The temporary file sits in the target's folder because rename cannot cross file systems. For
  // /d/a.json the pattern is /d/.a.json.XXXXXX, and mkostemp overwrites the six X in place, so the
  // string then holds the real name.
  std::string temporary =
      (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  Descriptor descriptor(::mkostemp(temporary.data(), O_CLOEXEC));
  if (descriptor.get() < 0) {
    throw fileError("cannot create file", temporary, errno);
  }
  try {
    fill(descriptor.get(), temporary);
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on incomplete content.
    if (::fsync(descriptor.get()) != 0) {
      throw fileError("cannot write file", temporary, errno);
    }
    if (descriptor.close() != 0) {
      throw fileError("cannot write file", temporary, errno);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
      throw fileError("cannot replace file", file, errno);
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// When this process started, taken as the program's static objects are made.
const fs::file_time_type processStart = fs::file_time_type::clock::now();

// The <name> of `.<name>.XXXXXX`, as mkostemp fills the pattern of replace(); "" for a name of
// another form.
std::string_view replacedName(std::string_view name) {
  constexpr std::size_t suffix = 7; // ".XXXXXX"
  // The shortest match is nine characters: a dot, a one-letter name and the suffix. For
  // .a.json.Ab12Cd, 14 characters long, the dot at index 7 starts the suffix and the six
  // characters from index 1 give a.json.
  if (name.size() < 2 + suffix || name.front() != '.' || name[name.size() - suffix] != '.' ||
      !std::all_of(name.end() - (suffix - 1), name.end(),
                   [](unsigned char c) { return std::isalnum(c) != 0; })) {
    return {};
  }
  return name.substr(1, name.size() - 1 - suffix);
}

std::string utcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts = {};
  ::gmtime_r(&now, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, length);
}

// `<file>.damaged-<UTC timestamp>`, with "-2", "-3", ... when that is taken.
fs::path damagedName(const fs::path &file) {
  const std::string stem = file.string() + ".damaged-" + utcTimestamp();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const fs::path aside =
        attempt == 1 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(attempt));
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link also counts as a taken name.
    if (!fs::exists(fs::symlink_status(aside, error))) {
      return aside;
    }
  }
  throw fileError("cannot keep the damaged file aside", file, EEXIST);
}

} // namespace

namespace AtomicFile {

std::optional<std::string> read(const fs::path &file) {
  try {
    ApplicationFolders::requirePrivateIfShared(file.parent_path());
  } catch (const fs::filesystem_error &) {
    return std::nullopt; // another user could have planted it
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    return std::nullopt;
  }
  try {
    // Everything is read before returning, so an empty file gives an empty string, which is
    // distinct from none.
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) {
      return std::nullopt;
    }
    return text;
  } catch (const std::ios_base::failure &) {
    return std::nullopt; // a folder, or a read error the stream reports by throwing
  }
}

void write(const fs::path &file, std::string_view data) {
  replace(file, [&](int descriptor, const fs::path &temporary) {
    writeAll(descriptor, data, temporary);
  });
}

void copy(const fs::path &source, const fs::path &destination) {
  // The source is opened before any temporary file exists, so a missing source leaves nothing to
  // clean up.
  Descriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) {
    throw fileError("cannot open file", source, errno);
  }
  replace(destination, [&](int descriptor, const fs::path &temporary) {
    copyAll(input.get(), descriptor, source, temporary);
  });
}

std::optional<fs::path> moveAsideIfDamaged(const fs::path &file,
                                           const std::function<bool(const fs::path &)> &decodes) {
  struct stat status = {};
  // The order matters: decodes runs only on an existing regular file, so a missing file or a
  // folder is never reported as damaged.
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || decodes(file)) {
    return std::nullopt;
  }
  const fs::path aside = damagedName(file);
  fs::rename(file, aside);
  return aside;
}

fs::path keepDamagedCopy(const fs::path &file) {
  const fs::path aside = damagedName(file);
  // Unlike moveAsideIfDamaged, this leaves the file in place and does not test whether it decodes.
  AtomicFile::copy(file, aside);
  return aside;
}

void removeStaleFiles(const fs::path &folder,
                      const std::function<bool(std::string_view name)> &isOwnFile) {
  std::error_code error;
  // Errors end the walk quietly, so a missing folder means there is nothing to remove.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!isOwnFile(it->path().filename().string())) {
      continue;
    }
    std::error_code status;
    const bool regular = it->symlink_status(status).type() == fs::file_type::regular;
    const fs::file_time_type changed = fs::last_write_time(it->path(), status);
    // Files changed since this process started are kept, as they may be temporaries it is still
    // filling. Links and folders are not regular and stay too.
    if (!status && regular && changed < processStart) {
      fs::remove(it->path(), status);
    }
  }
}

void removeStaleTemporaries(const fs::path &folder,
                            const std::function<bool(std::string_view name)> &isOwnFile) {
  removeStaleFiles(folder, [&](std::string_view name) {
    const std::string_view replaced = replacedName(name);
    // The caller's test sees the target's name, a.json, not the temporary's; names of another form
    // are left alone.
    return !replaced.empty() && isOwnFile(replaced);
  });
}

void removeStaleTemporariesOf(const fs::path &file) {
  const std::string own = file.filename().string();
  removeStaleTemporaries(file.parent_path(), [&](std::string_view name) { return name == own; });
}

} // namespace AtomicFile
