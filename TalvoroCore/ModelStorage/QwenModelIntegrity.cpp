/*
 * Decides whether a model folder matches its pinned lock, and throws when it does not. The lock's
 * pins are compared with the profile first; then the attributes of the listed files are condensed
 * into a fingerprint. When the defaults already hold that fingerprint for this folder, hashing is
 * skipped; otherwise the listed files are hashed and the fingerprint is stored last. The order of
 * these steps matters, because the fingerprint knows nothing of files the lock does not list.
 */
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"

#include "Array/JSONText.h"
#include "TalvoroCore/Foundation/Fnv1a.h"
#include "TalvoroCore/Foundation/Sha256.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace QwenModelIntegrity {
namespace {

constexpr std::size_t digestReadSize = 8 * 1024 * 1024;

// Reads errno itself, so it must be called straight after the failing system call, before another
// call can overwrite it.
[[noreturn]] void throwErrno(const char *what, const fs::path &path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes the descriptor on every way out; an error of closing changes nothing read.
struct FileDescriptor {
  int value;
  // Also runs after a failed open, with -1: close then only reports an error, and throwErrno has
  // captured errno by that time.
  ~FileDescriptor() { ::close(value); }
};

// The result refers into `object` and is valid only as long as that lives. An absent key ends in
// the same error as a malformed lock.
const json &member(const json &object, const char *key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    throw QwenModelPreparationError::missingModelLock();
  }
  return *found;
}

std::string stringMember(const json &object, const char *key) {
  const json &value = member(object, key);
  if (!value.is_string()) {
    throw QwenModelPreparationError::missingModelLock();
  }
  return value.get<std::string>();
}

std::int64_t integerMember(const json &object, const char *key) {
  const json &value = member(object, key);
  // The unsigned case comes first because is_number_integer is true for it too.
  // 9223372036854775807 passes, while one more would turn negative in the conversion and is
  // refused, as is a fraction such as 1.5.
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)
                        : value.is_number_integer();
  if (!fits) {
    throw QwenModelPreparationError::missingModelLock();
  }
  return value.get<std::int64_t>();
}

// The URL's own path text of a folder: absolute, neither standardized nor resolved.
std::string pathText(const fs::path &folder) {
  std::error_code error;
  std::string text = fs::absolute(folder, error).string();
  if (error) {
    text = folder.string();
  }
  // "/m/base" and "/m/base/" thus share one cache key; the size test keeps the root "/" from
  // becoming empty.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

// Seconds since 1970 as the shortest decimal that reads back as the same double, always with a
// fractional part.
std::string timeText(const timespec &time) {
  // 1700000000 s and 500000000 ns give "1700000000.5"; with 0 ns the text has no point and becomes
  // "1700000000.0". A change of this format would make stored fingerprints mismatch and cause a
  // full verification.
  const double seconds = double(time.tv_sec) + double(time.tv_nsec) / 1e9;
  char text[64];
  const auto result =
      std::to_chars(std::begin(text), std::end(text), seconds, std::chars_format::fixed);
  std::string written(text, result.ptr);
  if (written.find('.') == std::string::npos) {
    written += ".0";
  }
  return written;
}

// "path:bytes:sha256:size:modification time" of one entry measured at `file`.
std::string fingerprintItem(const LockedFile &entry, const fs::path &file) {
  struct stat status = {};
  // stat follows links, so a cache snapshot is measured at the blobs behind it. A missing file
  // already fails here, before any hashing.
  if (::stat(file.c_str(), &status) != 0) {
    throwErrno("cannot read the attributes of a model file", file);
  }
  return entry.path + ":" + std::to_string(entry.bytes) + ":" + entry.sha256 + ":" +
         std::to_string(status.st_size) + ":" + timeText(status.st_mtim);
}

// Below a "snapshots" folder of the shared model cache lies one folder per revision: only the
// pinned one is this model.
void checkSnapshotRevision(const fs::path &folder, std::string_view revision) {
  std::vector<std::string> components;
  for (const fs::path &component : standardizedPath(folder).relative_path()) {
    components.push_back(component.string());
  }
  // Searching from the end finds the last "snapshots", and std::prev on the reverse iterator is
  // the component after it: in "/a/snapshots/x/snapshots/r" that is "r". A path without such a
  // folder, or ending in it, is not judged.
  const auto last = std::find(components.rbegin(), components.rend(), "snapshots");
  if (last != components.rend() && last != components.rbegin() && *std::prev(last) != revision) {
    throw QwenModelPreparationError::unreviewedModel();
  }
}

// The loader reads every safetensors file at the top and in speech_tokenizer/, so each of them
// must be a verified one: an unlisted file could override verified weights.
void refuseUnlistedWeights(const fs::path &folder, const std::vector<LockedFile> &modelFiles) {
  std::set<std::string, std::less<>> listed;
  for (const LockedFile &file : modelFiles) {
    listed.insert(file.path);
  }
  for (const std::string prefix : {"", "speech_tokenizer/"}) {
    const fs::path directory = folder / prefix;
    if (!fs::is_directory(directory)) {
      continue;
    }
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the error name the same file each time when
    // several are unlisted.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      if (name.ends_with(".safetensors") && !listed.contains(prefix + name)) {
        throw QwenModelPreparationError::damagedModelFile(prefix + name);
      }
    }
  }
}

} // namespace

bool isVerificationSkipped() {
  const char *value = std::getenv(unverifiedModelVariable);
  return value != nullptr && std::string_view(value) == "1";
}

void validate(const fs::path &folder, QwenModelIntegrityProfile profile,
              const ModelResources &resources, Defaults &defaults) {
  if (isVerificationSkipped()) {
    return;
  }
  const Lock lock = loadLock(profile, resources);
  // The lock's pins must equal those of the profile, so the lock of one model cannot vouch for the
  // other.
  if (lock.schemaVersion != 1 || lock.repository != profile.repository() ||
      lock.revision != profile.revision()) {
    throw QwenModelPreparationError::unreviewedModel();
  }

  std::vector<LockedFile> modelFiles;
  std::optional<LockedFile> bundledFile;
  for (const LockedFile &file : lock.files) {
    // Bundled entries lie among the application's resources, so they are kept apart from the files
    // that are joined to `folder`.
    if (!file.path.starts_with(bundledPrefix)) {
      modelFiles.push_back(file);
    } else if (!bundledFile) {
      bundledFile = file;
    }
  }
  std::optional<fs::path> bundledURL;
  if (bundledFile) {
    bundledURL = resources.find(tokenizerResource);
    if (!bundledURL) {
      throw QwenModelPreparationError::missingBundledTokenizer();
    }
  }
  checkSnapshotRevision(folder, lock.revision);

  // Taken before hashing: if a file is changed while it is being hashed, its new size or time no
  // longer fits the stored fingerprint, and the next call verifies again.
  const std::string fingerprint =
      validationFingerprint(folder, modelFiles, bundledFile, bundledURL, lock.revision);
  // Must stay ahead of the cache lookup: an added weight file does not alter the fingerprint, so a
  // cached result would let it through.
  refuseUnlistedWeights(folder, modelFiles);
  // The key holds revision and path, so each folder has its own entry and a moved folder is hashed
  // anew.
  const std::string cacheKey =
      "validatedModelLock." + lock.revision + "." + stableIdentifier(pathText(folder));
  if (defaults.string(cacheKey) == fingerprint) {
    return;
  }
  for (const LockedFile &file : modelFiles) {
    validate(folder / file.path, file);
  }
  if (bundledFile) {
    validate(*bundledURL, *bundledFile);
  }
  // Reached only when each digest has matched; a failure above leaves the stored value as it was.
  defaults.setString(cacheKey, fingerprint);
}

Lock loadLock(QwenModelIntegrityProfile profile, const ModelResources &resources) {
  const auto resource = resources.find(profile.lockResource());
  if (!resource) {
    // A lock that should be there is told apart from a build that never had one.
    throw resources.shipsModelLocks() ? QwenModelPreparationError::missingModelLock()
                                      : QwenModelPreparationError::unlockedBuild();
  }
  std::ifstream stream(*resource, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  if (!stream.is_open() || stream.bad()) {
    throw QwenModelPreparationError::missingModelLock();
  }
  return decodeLock(text);
}

Lock decodeLock(std::string_view text) {
  json root;
  try {
    root = nd::parseJSON(text);
  } catch (const json::exception &) {
    throw QwenModelPreparationError::missingModelLock();
  }
  if (!root.is_object()) {
    throw QwenModelPreparationError::missingModelLock();
  }
  Lock lock;
  // Only the type is checked here; validate compares the value with 1.
  lock.schemaVersion = integerMember(root, "schemaVersion");
  lock.repository = stringMember(root, "repository");
  lock.revision = stringMember(root, "revision");
  const json &files = member(root, "files");
  if (!files.is_array()) {
    throw QwenModelPreparationError::missingModelLock();
  }
  for (const json &file : files) {
    if (!file.is_object()) {
      throw QwenModelPreparationError::missingModelLock();
    }
    LockedFile entry{stringMember(file, "path"), integerMember(file, "bytes"),
                     stringMember(file, "sha256")};
    // A path that leaves the model folder would verify, and later load, a file outside it.
    if (!isSafeRelativePath(entry.path)) {
      throw QwenModelPreparationError::missingModelLock();
    }
    lock.files.push_back(std::move(entry));
  }
  return lock;
}

std::string encodeLock(const Lock &lock) {
  json files = json::array();
  for (const LockedFile &file : lock.files) {
    // A list of pairs that each start with a string becomes a JSON object, and the library's
    // default object type sorts its keys, whatever the order written here.
    files.push_back({{"path", file.path}, {"bytes", file.bytes}, {"sha256", file.sha256}});
  }
  const json root = {{"schemaVersion", lock.schemaVersion},
                     {"repository", lock.repository},
                     {"revision", lock.revision},
                     {"files", files}};
  return root.dump(2) + "\n";
}

std::string validationFingerprint(const fs::path &sourceURL,
                                  const std::vector<LockedFile> &modelFiles,
                                  const std::optional<LockedFile> &bundledFile,
                                  const std::optional<fs::path> &bundledURL,
                                  std::string_view revision) {
  std::string text(revision);
  // The order of the files counts. Since the lock's size and digest are part of each item, an
  // edited lock also invalidates the cached result.
  for (const LockedFile &file : modelFiles) {
    text += "|" + fingerprintItem(file, sourceURL / file.path);
  }
  if (bundledFile && bundledURL) {
    text += "|" + fingerprintItem(*bundledFile, *bundledURL);
  }
  return stableIdentifier(text);
}

void validate(const fs::path &file, const LockedFile &entry) {
  struct stat status = {};
  // The size is compared first because it costs no reading; a wrong one spares hashing gigabytes.
  if (::stat(file.c_str(), &status) != 0 || status.st_size != entry.bytes) {
    throw QwenModelPreparationError::damagedModelFile(entry.path);
  }
  std::string digest;
  try {
    digest = sha256(file);
  } catch (const std::runtime_error &) {
    throw QwenModelPreparationError::damagedModelFile(entry.path);
  }
  if (digest != entry.sha256) {
    throw QwenModelPreparationError::damagedModelFile(entry.path);
  }
}

std::string sha256(const fs::path &file) {
  const FileDescriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (descriptor.value < 0) {
    throwErrno("cannot open the file to hash it", file);
  }
  // Small files need no full-size buffer.
  struct stat status = {};
  // An empty file gets 4096 bytes, one of 100000 bytes gets 100000, and one of 3 GB gets 8388608.
  // The lower bound matters: a read into an empty buffer returns 0 and would pass for the end of
  // the file.
  const std::size_t bufferSize =
      ::fstat(descriptor.value, &status) == 0 && status.st_size >= 0
          ? std::clamp<std::size_t>(std::size_t(status.st_size), 4096, digestReadSize)
          : digestReadSize;
  std::vector<char> buffer(bufferSize);
  Sha256 hash;
  for (;;) {
    const ssize_t count = ::read(descriptor.value, buffer.data(), buffer.size());
    // A signal interrupted the read before it brought any data, so it is simply repeated.
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      throwErrno("cannot read the file to hash it", file);
    }
    if (count == 0) {
      break;
    }
    hash.update(std::string_view(buffer.data(), std::size_t(count)));
  }
  return hash.hexDigest();
}

// Serves for cache keys, fingerprints and the names of overlay folders; another hash would orphan
// those already stored.
std::string stableIdentifier(std::string_view text) {
  return fnv1aHex(text);
}

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) {
    return false;
  }
  for (;;) {
    const auto slash = path.find('/');
    // Without a further slash, substr takes the whole rest as the last piece. "a/" leaves an empty
    // rest and "a//b" an empty middle piece, so both are refused.
    const std::string_view piece = path.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

fs::path standardizedPath(const fs::path &folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  // Works on the text alone: "/m/x/../base/" becomes "/m/base/", and the loop below drops the last
  // slash. If no absolute path can be formed, the given one is normalized instead.
  std::string text = (error ? folder : absolute).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

} // namespace QwenModelIntegrity
