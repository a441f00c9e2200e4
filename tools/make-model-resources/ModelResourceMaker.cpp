/*
 * Turns the two pinned model revisions into the texts of four resource files, and writes such a
 * set to a folder. For each revision the server's listing is checked, sorted by path and walked
 * once; that walk settles a digest for every file and keeps the tokenizer sources, from which the
 * tokenizer text is built. The two tokenizer texts must be equal before any lock is made. Locks,
 * manifest entries and fetched results are matched by their index in one table, so its order ties
 * the steps together. Writing is a separate step that works only from the finished texts.
 */
#include "tools/make-model-resources/ModelResourceMaker.h"

#include "tools/make-model-resources/QwenTokenizerBuilder.h"

#include "TalvoroCore/Foundation/Sha256.h"
#include "TalvoroCore/ModelStorage/ModelLocator.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrityProfile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using QwenModelIntegrity::Lock;
using QwenModelIntegrity::LockedFile;

namespace {

// Far above any tokenizer source or small configuration file.
constexpr std::int64_t maximumSmallFileBytes = 64 << 20;
// These files are downloaded even when the listing already gives their digest, because their
// content is needed to build the tokenizer.
constexpr std::string_view tokenizerSources[] = {"vocab.json", "merges.txt",
                                                 "tokenizer_config.json"};

// Joins what the integrity profile knows of a model with what only the delivery manifest says
// about it.
struct ModelRevision {
  QwenModelIntegrityProfile profile;
  std::string deliveryKind; // the model's id in the delivery manifest
  bool required;
};

// The order is a contract: makeModelResources encodes index 0 as the model lock and index 1 as the
// voice design lock, and manifestText pairs locks[i] with revisions[i]. Reordering the rows would
// swap the contents of the two lock files.
const ModelRevision revisions[] = {
    {QwenModelIntegrityProfile::base, "base", true},
    {QwenModelIntegrityProfile::voiceDesign, "voice-design", false},
};

// Upper-case digits are refused because digests are compared as plain strings, and the locally
// computed one has to match character by character.
bool isLowerHexDigest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One revision's result: the files in path order, still without the tokenizer entry, and the
// tokenizer text built from its sources.
struct RevisionFiles {
  std::vector<LockedFile> files;
  std::string tokenizer;
};

// Checks what the application and the delivery catalog will demand of each listed file.
void checkListing(const std::vector<RemoteFile> &listing, const std::string &name) {
  // The set holds views into the strings of the listing, which must stay unchanged while the check
  // runs.
  std::set<std::string_view> paths;
  for (const RemoteFile &file : listing) {
    // The bundled prefix is kept for the tokenizer entry that makeModelResources appends to each
    // lock. A server file under it would be mistaken for a bundled one and left out of the
    // manifest's total.
    if (!QwenModelIntegrity::isSafeRelativePath(file.path) ||
        file.path.starts_with(QwenModelIntegrity::bundledPrefix)) {
      throw ModelResourceError(name + ": the server lists the unsafe path \"" + file.path + "\"");
    }
    if (!paths.insert(file.path).second) {
      throw ModelResourceError(name + ": the server lists " + file.path + " twice");
    }
    if (file.bytes <= 0) {
      throw ModelResourceError(name + ": " + file.path +
                               " is empty, and a delivered model holds no empty file");
    }
    if (file.sha256 && !isLowerHexDigest(*file.sha256)) {
      throw ModelResourceError(name + ": " + file.path + " is listed with the digest \"" +
                               *file.sha256 + "\", not 64 lower-case hexadecimal digits");
    }
  }
  // This runs after the loop because a required entry may stand anywhere in the listing.
  for (std::string_view required : ModelLocator::requiredEntries) {
    if (!paths.contains(required)) {
      throw ModelResourceError(name + ": the revision has no " + std::string(required) +
                               ", which every usable model folder holds");
    }
  }
}

// Checks and sorts one revision's listing, settles a digest for each file and builds the tokenizer
// text. Any failure throws, so no partial result is returned.
RevisionFiles fetchRevision(const ModelServer &server, QwenModelIntegrityProfile profile) {
  const std::string repository(profile.repository());
  const std::string revision(profile.revision());
  const std::string name = repository + "@" + revision;
  std::vector<RemoteFile> listing = server.listFiles(repository, revision);
  checkListing(listing, name);
  // Sorting makes the lock independent of the order in which the server lists its files.
  std::sort(listing.begin(), listing.end(),
            [](const RemoteFile &a, const RemoteFile &b) { return a.path < b.path; });

  RevisionFiles result;
  std::map<std::string, std::string, std::less<>> sources;
  for (const RemoteFile &file : listing) {
    const bool isSource = std::find(std::begin(tokenizerSources), std::end(tokenizerSources),
                                    file.path) != std::end(tokenizerSources);
    std::string digest = file.sha256.value_or("");
    // A file with a listed digest that is no tokenizer source skips this block and is locked with
    // the listed digest, without a download. The size limit therefore applies only to files that
    // are really fetched.
    if (!file.sha256 || isSource) {
      if (file.bytes > maximumSmallFileBytes) {
        throw ModelResourceError(name + ": " + file.path + " is too large to fetch (" +
                                 std::to_string(file.bytes) + " bytes)");
      }
      // The listed size is also the download limit, so a longer answer already fails inside the
      // server class. The comparison below catches a shorter one.
      std::string content = server.download(repository, revision, file.path, file.bytes);
      if (std::int64_t(content.size()) != file.bytes) {
        throw ModelResourceError(name + ": the server sent " + std::to_string(content.size()) +
                                 " bytes of " + file.path + ", listed with " +
                                 std::to_string(file.bytes));
      }
      // The hash must be taken before the content is moved into the sources further down.
      const std::string fetched = Sha256::hexDigest(content);
      if (file.sha256 && fetched != *file.sha256) {
        throw ModelResourceError(name + ": " + file.path + " does not match its listed digest");
      }
      digest = fetched;
      if (isSource) {
        sources.emplace(file.path, std::move(content));
      }
    }
    result.files.push_back({file.path, file.bytes, digest});
  }
  // Without this check the lookups below would dereference the end of the map when a source is
  // absent from the listing.
  for (std::string_view source : tokenizerSources) {
    if (!sources.contains(source)) {
      throw ModelResourceError(name + ": the revision has no " + std::string(source) +
                               ", from which the tokenizer is built");
    }
  }
  try {
    result.tokenizer =
        buildQwenTokenizer(sources.find("vocab.json")->second, sources.find("merges.txt")->second,
                           sources.find("tokenizer_config.json")->second);
  } catch (const TokenizerSourceError &error) {
    // The error is thrown anew under the same type with the revision in front, since the builder
    // knows only the file names.
    throw TokenizerSourceError(name + ": " + error.what());
  }
  return result;
}

// Expects the locks in the order of the revisions table, and no more of them than it has rows.
std::string manifestText(const std::vector<Lock> &locks) {
  json models = json::array();
  for (std::size_t i = 0; i < locks.size(); ++i) {
    std::int64_t totalBytes = 0;
    for (const LockedFile &file : locks[i].files) {
      // Only bytes that come from the server count. With files of 100 and 50 bytes and a bundled
      // tokenizer of 30, the total is 150.
      if (!file.path.starts_with(QwenModelIntegrity::bundledPrefix)) {
        totalBytes += file.bytes;
      }
    }
    const ModelRevision &model = revisions[i];
    models.push_back({{"id", model.deliveryKind},
                      {"required", model.required},
                      {"lockResource", std::string(model.profile.lockResource())},
                      {"remoteDirectory", model.deliveryKind + "/" + locks[i].revision},
                      {"totalBytes", totalBytes}});
  }
  return json{{"schemaVersion", 1}, {"models", models}}.dump(2) + "\n";
}

void writeFile(const fs::path &file, const std::string &content) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << content;
  // Closing first flushes the buffer, so an error that shows only then, such as a full disk, is
  // still seen by the test below.
  stream.close();
  if (!stream) {
    throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
  }
}

} // namespace

ModelResourceFiles makeModelResources(const ModelServer &server) {
  std::vector<RevisionFiles> fetched;
  for (const ModelRevision &model : revisions) {
    fetched.push_back(fetchRevision(server, model.profile));
  }
  // One tokenizer resource serves both models, so both revisions must define the same one.
  if (fetched[0].tokenizer != fetched[1].tokenizer) {
    throw ModelResourceError("the tokenizer sources of the two revisions differ; one tokenizer "
                             "resource cannot serve both models");
  }
  const std::string &tokenizer = fetched[0].tokenizer;
  // Both locks get this same entry. Its size and digest are those of the exact text returned as
  // the tokenizer resource, so that text must not be changed afterwards.
  const LockedFile tokenizerEntry{std::string(QwenModelIntegrity::bundledPrefix) +
                                      std::string(QwenModelIntegrity::tokenizerResource) + ".json",
                                  std::int64_t(tokenizer.size()), Sha256::hexDigest(tokenizer)};
  std::vector<Lock> locks;
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    const QwenModelIntegrityProfile profile = revisions[i].profile;
    Lock lock{1, std::string(profile.repository()), std::string(profile.revision()),
              fetched[i].files};
    lock.files.push_back(tokenizerEntry);
    locks.push_back(std::move(lock));
  }
  return {QwenModelIntegrity::encodeLock(locks[0]), QwenModelIntegrity::encodeLock(locks[1]),
          manifestText(locks), tokenizer};
}

void writeModelResources(const ModelResourceFiles &files, const fs::path &folder) {
  // The contents are pointers into the caller's struct, which avoids copying the texts.
  const std::pair<std::string, const std::string *> outputs[] = {
      {std::string(QwenModelIntegrityProfile(QwenModelIntegrityProfile::base).lockResource()) +
           ".json",
       &files.modelLock},
      {std::string(
           QwenModelIntegrityProfile(QwenModelIntegrityProfile::voiceDesign).lockResource()) +
           ".json",
       &files.voiceDesignModelLock},
      {"ModelDeliveryManifest.json", &files.deliveryManifest},
      {std::string(QwenModelIntegrity::tokenizerResource) + ".json", &files.tokenizer},
  };
  // The temporary file lies in the target folder itself, so the later rename stays within one
  // directory.
  const auto temporary = [&](const std::string &name) {
    return folder / ("." + name + ".partial");
  };
  fs::create_directories(folder);
  try {
    for (const auto &[name, content] : outputs) {
      writeFile(temporary(name), *content);
    }
  } catch (...) {
    // All four names are tried, written or not. The error code overload keeps a failed removal
    // from throwing and so replacing the exception that is passed on below.
    for (const auto &[name, content] : outputs) {
      std::error_code ignored;
      fs::remove(temporary(name), ignored);
    }
    throw;
  }
  // Renaming starts only once all four temporary files have been written and closed without error.
  for (const auto &[name, content] : outputs) {
    fs::rename(temporary(name), folder / name);
  }
}
