/*
 * Builds the catalog of deliverable models from the manifest and one integrity lock per entry.
 * bundled() decodes the manifest and checks its schema and ids, and catalogModel() compares each
 * entry with its lock and collects the files. The first contradiction throws, so a catalog exists
 * only if all its entries passed.
 */
#include "TalvoroCore/ModelStorage/ModelDeliveryCatalog.h"

#include "TalvoroCore/ModelStorage/DeliveryManifest.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

using Model = ModelDeliveryCatalog::Model;

// A file that did not open yields no characters, so the check can follow the read. An empty file
// is no error here and returns empty text.
std::string readResource(const fs::path &file) {
  std::ifstream stream(file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  if (!stream.is_open() || stream.bad()) {
    throw fs::filesystem_error("cannot read resource", file,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  return text;
}

// Accepts digits of either case; catalogModel() stores them in lower case.
bool isDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// Beyond being safe, a path must not be one of the delivery's own files in the model folder (the
// install receipt, a partial download) nor another file's path again: either would make one file
// overwrite another.
bool isDeliverablePath(std::string_view path, const std::set<std::string, std::less<>> &taken) {
  // The transparent std::less<> lets the set be searched with a string_view, without building a
  // string.
  if (!QwenModelIntegrity::isSafeRelativePath(path) || taken.contains(path) ||
      path.ends_with(".partial")) {
    return false;
  }
  std::string_view rest = path;
  // Compares each component between slashes, so "a/.installed.json/b" is refused as well as the
  // plain name. At the last component `slash` is npos and substr takes all that is left.
  for (auto slash = rest.find('/');; slash = rest.find('/')) {
    if (rest.substr(0, slash) == ".installed.json") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

Model catalogModel(ModelDeliveryKind kind, const DeliveryManifest::Entry &entry,
                   const ModelResources &resources) {
  const auto lockFile = resources.find(entry.lockResource);
  if (!lockFile) {
    throw ModelDeliveryError::invalidManifest("missing " + entry.lockResource + ".json");
  }
  const QwenModelIntegrity::Lock lock = QwenModelIntegrity::decodeLock(readResource(*lockFile));
  if (lock.schemaVersion != 1 || lock.repository.empty() || lock.revision.empty()) {
    throw ModelDeliveryError::invalidManifest("invalid " + entry.lockResource + ".json");
  }
  // The folder must be the kind's raw value, a slash and the lock's revision. Changing the
  // revision in only one of the two resources therefore fails here.
  if (entry.remoteDirectory != std::string(kind.rawValue()) + "/" + lock.revision) {
    throw ModelDeliveryError::invalidManifest("remote directory is not pinned");
  }
  Model model{kind, entry.required, lock.repository, lock.revision, entry.remoteDirectory, 0, {}};
  std::set<std::string, std::less<>> taken;
  bool overflowed = false;
  for (const QwenModelIntegrity::LockedFile &file : lock.files) {
    // Skipped before any check: these files are not downloaded, so they neither appear in `files`
    // nor count towards the total.
    if (file.path.starts_with(QwenModelIntegrity::bundledPrefix)) {
      continue;
    }
    if (!isDeliverablePath(file.path, taken) || file.bytes <= 0 || !isDigest(file.sha256)) {
      throw ModelDeliveryError::invalidManifest("invalid file " + file.path);
    }
    taken.insert(file.path);
    // Once set, the flag stays set and the short circuit stops further adding, so a wrapped sum
    // cannot pass by chance. Files of 600 and 400 bytes need a manifest total of exactly 1000.
    overflowed =
        overflowed || __builtin_add_overflow(model.totalBytes, file.bytes, &model.totalBytes);
    model.files.push_back({file.path, file.bytes, lowercased(file.sha256)});
  }
  // A sum that does not fit 64 bits can equal no manifest total.
  if (overflowed || model.totalBytes != entry.totalBytes) {
    throw ModelDeliveryError::invalidManifest("incorrect total for " + entry.id);
  }
  return model;
}

} // namespace

ModelDeliveryCatalog ModelDeliveryCatalog::bundled(const ModelResources &resources) {
  const auto manifestFile = resources.find("ModelDeliveryManifest");
  if (!manifestFile) {
    throw ModelDeliveryError::missingManifest();
  }
  const DeliveryManifest manifest = DeliveryManifest::decode(readResource(*manifestFile));
  if (manifest.schemaVersion != 1) {
    throw ModelDeliveryError::invalidManifest("unsupported schema");
  }
  std::map<ModelDeliveryKind::Case, Model> models;
  for (const DeliveryManifest::Entry &entry : manifest.models) {
    const auto kind = ModelDeliveryKind::fromRawValue(entry.id);
    // Checked before the lock is read. Without the duplicate test, emplace would silently keep the
    // first entry.
    if (!kind || models.contains(*kind)) {
      throw ModelDeliveryError::invalidManifest("unknown or duplicate model id");
    }
    models.emplace(*kind, catalogModel(*kind, entry, resources));
  }
  const auto base = models.find(ModelDeliveryKind::base);
  const auto voiceDesign = models.find(ModelDeliveryKind::voiceDesign);
  // Both models must be listed, base as required and voiceDesign as optional; a manifest that
  // swaps the flags is rejected.
  if (base == models.end() || !base->second.required || voiceDesign == models.end() ||
      voiceDesign->second.required) {
    throw ModelDeliveryError::invalidManifest("required model policy");
  }
  return ModelDeliveryCatalog(std::move(models));
}

// The returned reference points into the catalog's map and is valid only as long as the catalog.
const Model &ModelDeliveryCatalog::model(ModelDeliveryKind kind) const {
  const auto found = models_.find(kind);
  if (found == models_.end()) {
    throw ModelDeliveryError::invalidManifest("missing " + std::string(kind.rawValue()));
  }
  return found->second;
}
