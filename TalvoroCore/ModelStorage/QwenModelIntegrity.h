#pragma once

#include "TalvoroCore/Foundation/Defaults.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrityProfile.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparationError.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Verification of a model folder against its model's integrity lock, a resource that pins the
// repository, the revision and every file with its size and SHA-256 digest. After a full
// verification the folder's fingerprint (the pins plus each file's size and modification time)
// is kept in the user's defaults, so an unchanged folder is verified again without reading any
// file content. Used by model preparation.
namespace QwenModelIntegrity {

// One file of a lock: its path relative to the model folder ("speech_tokenizer/config.json"),
// or, under "__bundled__/", the tokenizer resource that travels with the application.
struct LockedFile {
  std::string path;
  std::int64_t bytes = 0;
  std::string sha256; // 64 lower-case hexadecimal digits

  bool operator==(const LockedFile &) const = default;
};

struct Lock {
  std::int64_t schemaVersion = 0;
  std::string repository;
  std::string revision;
  std::vector<LockedFile> files;

  bool operator==(const Lock &) const = default;
};

inline constexpr std::string_view bundledPrefix = "__bundled__/";
inline constexpr std::string_view tokenizerResource = "QwenTokenizer";
// Set to exactly "1", verification is skipped: for a folder the user trusts.
inline constexpr const char *unverifiedModelVariable = "TALVORO_ALLOW_UNVERIFIED_MODEL";

// Whether the variable asks for verification to be skipped.
bool isVerificationSkipped();

// Verifies `folder` against the lock of `profile`, reading the lock and the tokenizer from
// `resources` and the cached fingerprint from `defaults`. Throws QwenModelPreparationError, or
// the file system's error when a locked file cannot be measured (a missing file, for one).
void validate(const std::filesystem::path &folder, QwenModelIntegrityProfile profile,
              const ModelResources &resources, Defaults &defaults);

// The profile's lock; throws missingModelLock when it is absent, unreadable or not a lock.
Lock loadLock(QwenModelIntegrityProfile profile, const ModelResources &resources);

// A lock from its JSON text: every key required and of its type, other keys ignored, every path
// a safe relative path. Throws missingModelLock otherwise.
Lock decodeLock(std::string_view json);

// The JSON text of a lock, keys sorted, as the resources hold it.
std::string encodeLock(const Lock &lock);

// The fingerprint of the folder's current state: the FNV-1a hash of the revision and, for each
// model file and then the tokenizer entry, "path:bytes:sha256:size:modification time", joined
// by "|". Throws the file system's error when a file cannot be measured.
std::string validationFingerprint(const std::filesystem::path &sourceURL,
                                  const std::vector<LockedFile> &modelFiles,
                                  const std::optional<LockedFile> &bundledFile,
                                  const std::optional<std::filesystem::path> &bundledURL,
                                  std::string_view revision);

// Verifies one file's size and then its digest; throws damagedModelFile with the entry's path.
// A file of the wrong size is not read.
void validate(const std::filesystem::path &file, const LockedFile &entry);

// The SHA-256 digest of the file's content, read in pieces of 8 MiB. Throws the file system's
// error when the file cannot be opened or read.
std::string sha256(const std::filesystem::path &file);

// The FNV-1a hash of the text, as unpadded lower-case hexadecimal.
std::string stableIdentifier(std::string_view text);

// True for a non-empty relative path whose "/"-separated components are all non-empty, neither
// "." nor "..", and which holds no backslash.
bool isSafeRelativePath(std::string_view path);

// The folder as an absolute path with "." and ".." components removed and no trailing
// separator; symbolic links are not resolved.
std::filesystem::path standardizedPath(const std::filesystem::path &folder);

} // namespace QwenModelIntegrity
