#include "Platform/SecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace {

// Secrets are short; a larger file is not one of ours.
constexpr std::size_t maximumSize = 4096;

bool isOwnedBy(const struct stat &status) {
  return status.st_uid == ::geteuid();
}

// The folder exists as a real folder of the user's with mode 0700, made when missing.
bool preparePrivateFolder(const std::filesystem::path &folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return false;
  }
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !isOwnedBy(status)) {
    return false;
  }
  return (status.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

bool writeAll(int descriptor, std::string_view data) {
  while (!data.empty()) {
    const auto written = ::write(descriptor, data.data(), data.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A file written by hand (`echo TOKEN > file`) ends in a line break that is not part of the secret.
std::string withoutTrailingLineBreak(std::string data) {
  if (data.ends_with('\n')) {
    data.pop_back();
    if (data.ends_with('\r')) {
      data.pop_back();
    }
  }
  return data;
}

} // namespace

SecretFile::SecretFile(std::filesystem::path file)
    : file_(std::move(file)) {}

std::optional<std::string> SecretFile::read() {
  const int descriptor = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return std::nullopt;
  }
  struct stat status {};
  std::optional<std::string> secret;
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && isOwnedBy(status) &&
      static_cast<std::size_t>(status.st_size) <= maximumSize) {
    std::string data(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < data.size()) {
      const auto count = ::read(descriptor, data.data() + filled, data.size() - filled);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        break;
      }
      filled += static_cast<std::size_t>(count);
    }
    // A file that others can read is made private again before its secret is used.
    const bool isPrivate = (status.st_mode & 077) == 0 || ::fchmod(descriptor, 0600) == 0;
    if (filled == data.size() && isPrivate) {
      secret = withoutTrailingLineBreak(std::move(data));
    }
  }
  ::close(descriptor);
  return secret;
}

bool SecretFile::write(std::string_view secret) {
  if (!preparePrivateFolder(file_.parent_path())) {
    return false;
  }
  std::string temporary =
      (file_.parent_path() / ("." + file_.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file with mode 0600 whatever the umask.
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  const bool written = writeAll(descriptor, secret) && ::fsync(descriptor) == 0;
  const bool closed = ::close(descriptor) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool SecretFile::remove() {
  return ::unlink(file_.c_str()) == 0 || errno == ENOENT;
}
