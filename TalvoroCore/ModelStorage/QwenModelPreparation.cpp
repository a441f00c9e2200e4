#include "TalvoroCore/ModelStorage/QwenModelPreparation.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparationError.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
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

// What of a model folder the overlay holds: the locked files and the folders on their way, or,
// without a list, every entry that is not hidden.
class Selection {
public:
  explicit Selection(const std::optional<std::vector<std::string>> &files) {
    if (!files) {
      return;
    }
    files_.emplace();
    for (const std::string &file : *files) {
      files_->insert(file);
      for (fs::path folder = fs::path(file).parent_path(); !folder.empty();
           folder = folder.parent_path()) {
        folders_.insert(folder.string());
      }
    }
  }

  bool holdsFile(const fs::path &relative) const {
    return !files_ || files_->contains(relative.string());
  }
  bool holdsFolder(const fs::path &relative) const {
    return !files_ || folders_.contains(relative.string());
  }

private:
  std::optional<std::set<std::string>> files_;
  std::set<std::string> folders_;
};

bool isWithin(const fs::path &path, const fs::path &folder) {
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// A model folder holds a few dozen entries and some gigabytes; an overlay far beyond that is a
// folder of another kind, or links that multiply.
constexpr std::size_t maximumOverlayEntries = 10000;
constexpr std::uintmax_t maximumOverlayBytes = std::uintmax_t(64) << 30;

// The shared model cache keeps a snapshot's files as links into the blobs of its repository:
// `<repository>/snapshots/<revision>` links into `<repository>/blobs`.
std::optional<fs::path> cacheBlobs(const fs::path &root) {
  if (root.parent_path().filename() != "snapshots") {
    return std::nullopt;
  }
  return root.parent_path().parent_path() / "blobs";
}

struct Mirroring {
  const Selection &selection;
  fs::path root;                 // the model folder, resolved
  std::optional<fs::path> blobs; // where file links may lead besides the model folder
  // The resolved folders from the top down to the current one, on both sides.
  std::vector<fs::path> chain;
  // Each real folder mirrored so far, with the place of its copy relative to the destination.
  std::map<fs::path, fs::path> copies;
  std::size_t entries = 0;
  std::uintmax_t bytes = 0;

  void count(std::uintmax_t size) {
    bytes += size;
    if (++entries > maximumOverlayEntries || bytes > maximumOverlayBytes) {
      throw QwenModelPreparationError::oversizedModelFolder();
    }
  }
};

void mirror(const fs::path &source, const fs::path &destination, const fs::path &relative,
            Mirroring &mirroring);

void mirrorFolder(const fs::path &link, const fs::path &resolved, const fs::path &target,
                  const fs::path &relative, Mirroring &mirroring) {
  // A folder link may lead anywhere: the overlay stays within the model folder.
  if (!isWithin(resolved, mirroring.root)) {
    throw fs::filesystem_error("a folder link leads outside the model folder", link, resolved,
                               std::make_error_code(std::errc::not_supported));
  }
  // A link back to a folder on the way down would mirror it forever.
  const auto &chain = mirroring.chain;
  if (std::find(chain.begin(), chain.end(), resolved) != chain.end()) {
    throw fs::filesystem_error("cannot mirror a folder that contains itself", resolved,
                               std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  mirroring.count(0);
  // A folder reached again through another link is mirrored once; the other names link to that
  // copy, relatively, since the overlay is built under another name.
  if (const auto copy = mirroring.copies.find(resolved); copy != mirroring.copies.end()) {
    if (!pathExists(target)) {
      fs::create_directory_symlink(copy->second.lexically_relative(relative.parent_path()),
                                   target);
    }
    return;
  }
  mirroring.copies.emplace(resolved, relative);
  fs::create_directories(target);
  mirror(resolved, target, relative, mirroring);
}

void mirrorFile(const fs::path &link, const fs::path &resolved, const fs::path &target,
                Mirroring &mirroring) {
  if (!isWithin(resolved, mirroring.root) &&
      !(mirroring.blobs && isWithin(resolved, *mirroring.blobs))) {
    throw fs::filesystem_error("a file link leads outside the model folder", link, resolved,
                               std::make_error_code(std::errc::not_supported));
  }
  std::error_code error;
  const std::uintmax_t size = fs::file_size(resolved, error);
  mirroring.count(error ? 0 : size);
  if (!pathExists(target)) {
    fs::create_symlink(resolved, target);
  }
}

void mirror(const fs::path &source, const fs::path &destination, const fs::path &relative,
            Mirroring &mirroring) {
  mirroring.chain.push_back(fs::canonical(source));
  mirroring.chain.push_back(fs::canonical(destination));
  for (const fs::directory_entry &entry : fs::directory_iterator(source)) {
    const fs::path name = entry.path().filename();
    if (isHidden(name) || name == tokenizerFileName) {
      continue;
    }
    // A dangling link resolves as far as it goes and is mirrored as a link to itself.
    const fs::path resolved = fs::weakly_canonical(entry.path());
    std::error_code error;
    const fs::file_status status = fs::status(resolved, error);
    if (error && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("cannot read the attributes of a model entry", resolved, error);
    }
    if (status.type() == fs::file_type::directory) {
      if (mirroring.selection.holdsFolder(relative / name)) {
        mirrorFolder(entry.path(), resolved, destination / name, relative / name, mirroring);
      }
    } else if (mirroring.selection.holdsFile(relative / name)) {
      mirrorFile(entry.path(), resolved, destination / name, mirroring);
    }
  }
  mirroring.chain.resize(mirroring.chain.size() - 2);
}

// Closes the descriptor it holds on every way out.
struct Descriptor {
  int value = -1;
  explicit Descriptor(int value)
      : value(value) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    if (value >= 0) {
      ::close(value);
    }
  }
};

// An open descriptor of `folder`, created when missing, held under an exclusive lock that ends
// when the descriptor is closed.
int lockedFolder(const fs::path &folder) {
  fs::create_directories(folder);
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    throwErrno("cannot open the model storage", folder);
  }
  while (::flock(descriptor, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int failure = errno;
      ::close(descriptor);
      errno = failure;
      throwErrno("cannot lock the model storage", folder);
    }
  }
  return descriptor;
}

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

// The model files of the lock the folder was verified against; none for a folder taken
// unverified, whose own tree is mirrored then.
std::optional<std::vector<std::string>> lockedFiles(QwenModelIntegrityProfile profile,
                                                    const ModelResources &resources) {
  if (QwenModelIntegrity::isVerificationSkipped()) {
    return std::nullopt;
  }
  std::vector<std::string> files;
  for (const QwenModelIntegrity::LockedFile &file :
       QwenModelIntegrity::loadLock(profile, resources).files) {
    if (!file.path.starts_with(QwenModelIntegrity::bundledPrefix)) {
      files.push_back(file.path);
    }
  }
  return files;
}

// Builds the overlay under a hidden temporary name beside it and renames it into place, so that
// a failure leaves nothing behind and a half-built overlay is never taken for a finished one.
void buildOverlay(const fs::path &folder, const fs::path &overlay,
                  const std::optional<std::vector<std::string>> &files,
                  const ModelResources &resources) {
  std::string temporaryName =
      (overlay.parent_path() / ("." + overlay.filename().string() + "-XXXXXX")).string();
  if (::mkdtemp(temporaryName.data()) == nullptr) {
    throwErrno("cannot create a temporary folder", temporaryName);
  }
  const fs::path temporary = temporaryName;
  try {
    mirrorDirectory(folder, temporary, files);
    const auto tokenizer = resources.find(QwenModelIntegrity::tokenizerResource);
    if (!tokenizer) {
      throw QwenModelPreparationError::missingBundledTokenizer();
    }
    installTokenizer(*tokenizer, temporary);
    // What lies at the overlay's name has no tokenizer.json (preparations take turns): a partial
    // overlay of an earlier build, which this one replaces.
    fs::remove_all(overlay);
    fs::rename(temporary, overlay);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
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
  // Preparations take turns at building, so that none replaces an overlay that another one has
  // just finished and handed to its caller.
  const Descriptor storage{lockedFolder(overlay.parent_path())};
  if (pathExists(overlay / tokenizerFileName)) {
    return overlay;
  }
  buildOverlay(folder, overlay, lockedFiles(profile, resources), resources);
  return overlay;
}

fs::path overlayDirectory(const fs::path &folder) {
  return ApplicationFolders::createdApplicationFolder() / "Models" /
         ("qwen-" + stableIdentifier(folder));
}

void mirrorDirectory(const fs::path &source, const fs::path &destination,
                     const std::optional<std::vector<std::string>> &files) {
  const Selection selection(files);
  const fs::path root = fs::canonical(source);
  Mirroring mirroring{selection, root, cacheBlobs(root), {}, {}, 0, 0};
  mirror(source, destination, {}, mirroring);
}

std::string stableIdentifier(const fs::path &folder) {
  return QwenModelIntegrity::stableIdentifier(
      QwenModelIntegrity::standardizedPath(folder).string());
}

} // namespace QwenModelPreparation
