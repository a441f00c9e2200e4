/*
 * Builds model locks and the delivery manifest from in-memory file contents and writes them as
 * JSON below a resources folder. Sizes, digests and totals are computed from the same contents, so
 * the three files agree unless a test alters a lock before writing it.
 */
#pragma once

#include "TalvoroCore/Foundation/Sha256.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// A delivery manifest and the two integrity locks it names, written for the test's own model
// files. Each lock also lists a file that travels with the resources, as the real ones do.
namespace DeliveryResources {

// The parentheses matter: with braces the string would hold two characters instead of forty.
inline const std::string baseRevision(40, 'a');
inline const std::string designRevision(40, 'b');

// Lock path → file content.
using Files = std::map<std::string, std::string>;

inline nlohmann::json integrityLock(const std::string &repository, const std::string &revision,
                                    const Files &files) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto &[path, bytes] : files) {
    entries.push_back(
        {{"path", path}, {"bytes", bytes.size()}, {"sha256", Sha256::hexDigest(bytes)}});
  }
  // Its size and digest are placeholders, which totalOf passes over.
  entries.push_back({{"path", "__bundled__/QwenTokenizer.json"}, {"bytes", 1}, {"sha256", "-"}});
  return {
      {"schemaVersion", 1}, {"repository", repository}, {"revision", revision}, {"files", entries}};
}

// Adds up what has to be downloaded: files of 10 and 20 bytes give 30, the bundled entry's single
// byte being left out.
inline std::int64_t totalOf(const nlohmann::json &lock) {
  std::int64_t total = 0;
  for (const auto &file : lock["files"]) {
    if (!file["path"].get<std::string>().starts_with("__bundled__/")) {
      total += file["bytes"].get<std::int64_t>();
    }
  }
  return total;
}

// Creates missing parent folders and replaces an existing file.
inline void writeJson(const std::filesystem::path &file, const nlohmann::json &json) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << json.dump();
}

// Writes Model/ModelDeliveryManifest.json, Model/ModelLock.json and
// Model/VoiceDesignModelLock.json into `resources`.
inline void write(const std::filesystem::path &resources, const nlohmann::json &baseLock,
                  const nlohmann::json &designLock) {
  // Revisions and totals are read from the locks passed in, so a lock changed by a test changes
  // the manifest with it.
  const nlohmann::json manifest = {
      {"schemaVersion", 1},
      {"models",
       {{{"id", "base"},
         {"required", true},
         {"lockResource", "ModelLock"},
         {"remoteDirectory", "base/" + baseLock["revision"].get<std::string>()},
         {"totalBytes", totalOf(baseLock)}},
        {{"id", "voice-design"},
         {"required", false},
         {"lockResource", "VoiceDesignModelLock"},
         {"remoteDirectory", "voice-design/" + designLock["revision"].get<std::string>()},
         {"totalBytes", totalOf(designLock)}}}}};
  writeJson(resources / "Model" / "ModelDeliveryManifest.json", manifest);
  writeJson(resources / "Model" / "ModelLock.json", baseLock);
  writeJson(resources / "Model" / "VoiceDesignModelLock.json", designLock);
}

// The usual way in: hashes the given contents into two locks, then hands them to the overload
// above.
inline void write(const std::filesystem::path &resources, const Files &baseFiles,
                  const Files &designFiles) {
  write(resources, integrityLock("owner/base", baseRevision, baseFiles),
        integrityLock("owner/design", designRevision, designFiles));
}

} // namespace DeliveryResources
