#include "TalvoroCore/Foundation/AtomicFile.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"

#include <array>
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
    if (count == 0) {
      return;
    }
    writeAll(destination, std::string_view(buffer.data(), static_cast<std::size_t>(count)),
             destinationPath);
  }
}

// Fills a temporary file beside `file` through `fill`, flushes it and renames it over `file`.
void replace(const fs::path &file, const std::function<void(int, const fs::path &)> &fill) {
  std::string temporary =
      (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  Descriptor descriptor(::mkostemp(temporary.data(), O_CLOEXEC));
  if (descriptor.get() < 0) {
    throw fileError("cannot create file", temporary, errno);
  }
  try {
    fill(descriptor.get(), temporary);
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

std::string utcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts = {};
  ::gmtime_r(&now, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, length);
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
  Descriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) {
    throw fileError("cannot open file", source, errno);
  }
  replace(destination, [&](int descriptor, const fs::path &temporary) {
    copyAll(input.get(), descriptor, source, temporary);
  });
}

void moveAsideIfDamaged(const fs::path &file,
                        const std::function<bool(const fs::path &)> &decodes) {
  struct stat status = {};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || decodes(file)) {
    return;
  }
  const std::string stem = file.string() + ".damaged-" + utcTimestamp();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const fs::path aside =
        attempt == 1 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(attempt));
    std::error_code error;
    if (!fs::exists(fs::symlink_status(aside, error))) {
      fs::rename(file, aside);
      return;
    }
  }
  throw fileError("cannot keep the damaged file aside", file, EEXIST);
}

} // namespace AtomicFile
