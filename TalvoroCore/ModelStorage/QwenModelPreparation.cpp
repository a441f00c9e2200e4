#include "TalvoroCore/ModelStorage/QwenModelPreparation.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparationError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace QwenModelPreparation {
namespace {

constexpr const char *tokenizerFileName = "tokenizer.json";

bool pathExists(const fs::path &path) {
  std::error_code error;
  return fs::exists(path, error);
}

[[noreturn]] void throwErrno(const char *what, const fs::path &path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

bool isHidden(const fs::path &entry) {
  return entry.filename().string().starts_with('.');
}

// The folders being mirrored, from the top down to the current one, on both sides.
struct MirrorPath {
  std::vector<fs::path> sources;
  std::vector<fs::path> destinations;

  bool contains(const fs::path &directory) const {
    return std::find(sources.begin(), sources.end(), directory) != sources.end() ||
           std::find(destinations.begin(), destinations.end(), directory) != destinations.end();
  }
};

void mirror(const fs::path &source, const fs::path &destination, MirrorPath &path) {
  path.sources.push_back(fs::canonical(source));
  path.destinations.push_back(fs::canonical(destination));
  for (const fs::directory_entry &entry : fs::directory_iterator(source)) {
    const fs::path name = entry.path().filename();
    if (isHidden(name) || name == tokenizerFileName) {
      continue;
    }
    // A dangling link resolves as far as it goes and is mirrored as a link to itself.
    const fs::path resolved = fs::weakly_canonical(entry.path());
    const fs::path target = destination / name;
    std::error_code error;
    const fs::file_status status = fs::status(resolved, error);
    if (error && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("cannot read the attributes of a model entry", resolved, error);
    }
    if (status.type() == fs::file_type::directory) {
      // A link back to a folder on the way down would mirror it forever.
      if (path.contains(resolved)) {
        throw fs::filesystem_error("cannot mirror a folder that contains itself", resolved,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
      }
      fs::create_directories(target);
      mirror(resolved, target, path);
    } else if (!pathExists(target)) {
      fs::create_symlink(resolved, target);
    }
  }
  path.sources.pop_back();
  path.destinations.pop_back();
}

// Closes the descriptor it holds on every way out.
struct Descriptor {
  int value = -1;
  ~Descriptor() {
    if (value >= 0) {
      ::close(value);
    }
  }
};

void writeAll(int output, const char *data, std::size_t size, const fs::path &path) {
  while (size > 0) {
    const ssize_t written = ::write(output, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      throwErrno("cannot write the tokenizer", path);
    }
    data += written;
    size -= std::size_t(written);
  }
}

void copyContents(const fs::path &resource, int output, const fs::path &outputPath) {
  const Descriptor input{::open(resource.c_str(), O_RDONLY | O_CLOEXEC)};
  if (input.value < 0) {
    throwErrno("cannot open the tokenizer resource", resource);
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t count = ::read(input.value, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      throwErrno("cannot read the tokenizer resource", resource);
    }
    if (count == 0) {
      return;
    }
    writeAll(output, buffer.data(), std::size_t(count), outputPath);
  }
}

// Copies the tokenizer resource under a temporary name and renames it into place, so that a
// crash or a full disk never leaves a truncated tokenizer.json that later calls would trust.
// The rename replaces whatever another preparation of the same folder put there meanwhile:
// both copies are the same resource.
void installTokenizer(const fs::path &resource, const fs::path &overlay) {
  std::string temporaryName = (overlay / ".tokenizer.json-XXXXXX").string();
  Descriptor output{::mkstemp(temporaryName.data())};
  if (output.value < 0) {
    throwErrno("cannot create a temporary file", temporaryName);
  }
  const fs::path temporary = temporaryName;
  try {
    copyContents(resource, output.value, temporary);
    if (::fsync(output.value) != 0) {
      throwErrno("cannot write the tokenizer", temporary);
    }
    if (::close(std::exchange(output.value, -1)) != 0) {
      throwErrno("cannot write the tokenizer", temporary);
    }
    fs::rename(temporary, overlay / tokenizerFileName);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

} // namespace

fs::path prepare(const fs::path &folder, QwenModelIntegrityProfile profile,
                 const ModelResources &resources, Defaults &defaults) {
  QwenModelIntegrity::validate(folder, profile, resources, defaults);
  if (pathExists(folder / tokenizerFileName)) {
    return folder;
  }
  const fs::path overlay = overlayDirectory(folder);
  if (pathExists(overlay / tokenizerFileName)) {
    return overlay;
  }
  fs::create_directories(overlay);
  mirrorDirectory(folder, overlay);
  const auto tokenizer = resources.find(QwenModelIntegrity::tokenizerResource);
  if (!tokenizer) {
    throw QwenModelPreparationError::missingBundledTokenizer();
  }
  installTokenizer(*tokenizer, overlay);
  return overlay;
}

fs::path overlayDirectory(const fs::path &folder) {
  return ApplicationFolders::createdApplicationFolder() / "Models" /
         ("qwen-" + stableIdentifier(folder));
}

void mirrorDirectory(const fs::path &source, const fs::path &destination) {
  MirrorPath path;
  mirror(source, destination, path);
}

std::string stableIdentifier(const fs::path &folder) {
  return QwenModelIntegrity::stableIdentifier(
      QwenModelIntegrity::standardizedPath(folder).string());
}

} // namespace QwenModelPreparation
