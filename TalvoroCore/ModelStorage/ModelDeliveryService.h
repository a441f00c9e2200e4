#pragma once

#include "TalvoroCore/Foundation/MonotonicClock.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryCatalog.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryKind.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryProgress.h"
#include "TalvoroCore/ModelStorage/ModelDiskCapacityProviding.h"
#include "TalvoroCore/ModelStorage/ModelRangeDownloading.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

// Installs the speech models: each missing file of a model is downloaded from the model server,
// checked by size and digest, and the finished folder marked with an install receipt written last.
//
// Calls run one at a time; a call that waits for a download or for the pause between attempts
// lets the next call in, so both models download together. Hashing and other file work hold the
// turn. Installs of one kind run one after the other: a new one waits until the previous one has
// returned, so two writers never share a partial file.
class ModelDeliveryService {
public:
  using ProgressHandler = std::function<void(const ModelDeliveryProgress &)>;

  // The built-in address of the model server.
  static constexpr std::string_view defaultBaseURL = "https://models.talvoro.app/v1";
  // The key of the application's information that overrides defaultBaseURL.
  static constexpr std::string_view baseURLInformationKey = "TalvoroModelDeliveryBaseURL";
  // The receipt's name in a model folder.
  static constexpr std::string_view receiptName = ".installed.json";
  // Free space kept beyond the bytes still missing.
  static constexpr std::int64_t diskMargin = 536'870'912;

  // The install receipt `.installed.json`.
  struct Receipt {
    std::int64_t schemaVersion = 1;
    std::string modelID;
    std::string repository;
    std::string revision;
    double installedAt = 0; // seconds since 1 January 2001 00:00:00 UTC

    // Compact JSON with the five keys.
    std::string encoded() const;
    // None unless `text` is a JSON object with all five keys of their types.
    static std::optional<Receipt> decoded(std::string_view text);
  };

  // `baseURL` is used as given (live() validates the configured one); `clock` measures the pauses
  // between attempts.
  ModelDeliveryService(ModelDeliveryCatalog catalog, std::filesystem::path storageRoot,
                       std::string baseURL, std::shared_ptr<ModelRangeDownloading> downloader,
                       std::shared_ptr<ModelDiskCapacityProviding> capacityProvider,
                       int maximumAttempts,
                       std::shared_ptr<MonotonicClock> clock = MonotonicClock::system());

  // The service of the application: the catalog from the resources, the storage root under the
  // application-support folder, and the model server's address: `configuredBaseURL` (the
  // information value baseURLInformationKey when it is text) trimmed of white space, or
  // defaultBaseURL when it is absent or blank. The address must be https with a host and without
  // user, password, query or fragment, else invalidManifest "invalid base URL". Three attempts per
  // file through the libcurl downloader. Throws what building the catalog or the storage root
  // throws.
  static std::unique_ptr<ModelDeliveryService>
  live(const ModelResources &resourceBundle, const std::optional<std::string> &configuredBaseURL);

  // "Talvoro/Models" in the user's application-support folder, which is created when missing.
  // Throws std::filesystem::filesystem_error.
  static std::filesystem::path defaultStorageRoot();

  const ModelDeliveryCatalog &catalog() const { return catalog_; }
  const std::filesystem::path &storageRoot() const { return storageRoot_; }
  const std::string &baseURL() const { return baseURL_; }

  // The model folder when its receipt matches the catalog and every file has its size; no file is
  // hashed and nothing changes on disk. Throws invalidManifest "missing <kind>" when the catalog
  // lacks the kind.
  std::optional<std::filesystem::path> installedURL(ModelDeliveryKind kind) const;

  // Installs the model of `kind` and returns its folder; an installed one returns at once.
  // `progress` may be called from any thread. Throws ModelDeliveryError, the downloader's and the
  // file system's errors, or CancellationError once `stop` is requested.
  std::filesystem::path install(ModelDeliveryKind kind, const ProgressHandler &progress,
                                std::stop_token stop = {});

  // How many installs wait for the earlier install of their kind to return (for tests).
  int waitingInstalls();

  // <storage root>/<raw kind>/<revision>.
  std::filesystem::path modelDirectory(const ModelDeliveryCatalog::Model &model) const;
  // The base address followed by the remote folder's and the lock path's components, each
  // percent-encoded as one path component.
  std::string remoteURL(const ModelDeliveryCatalog::Model &model,
                        const ModelDeliveryCatalog::Model::File &file) const;

private:
  class KindReservation;

  std::optional<std::filesystem::path> installedURL(const ModelDeliveryCatalog::Model &model) const;
  std::filesystem::path installFiles(const ModelDeliveryCatalog::Model &model,
                                     const ProgressHandler &progress, std::stop_token stop,
                                     std::unique_lock<std::mutex> &turn);
  void requireSpace(const ModelDeliveryCatalog::Model &model,
                    const std::filesystem::path &directory) const;
  // One download attempt of a file into its partial file from `offset` on, without the turn.
  void download(const ModelDeliveryCatalog::Model &model,
                const ModelDeliveryCatalog::Model::File &file, const std::filesystem::path &partial,
                std::int64_t offset, std::int64_t completed, const ProgressHandler &progress,
                std::stop_token stop, std::unique_lock<std::mutex> &turn);
  // Brings one file into place; false when it is already valid there.
  bool deliverFile(const ModelDeliveryCatalog::Model &model,
                   const ModelDeliveryCatalog::Model::File &file,
                   const std::filesystem::path &directory, std::int64_t completed,
                   const ProgressHandler &progress, std::stop_token stop,
                   std::unique_lock<std::mutex> &turn);

  ModelDeliveryCatalog catalog_;
  std::filesystem::path storageRoot_;
  std::string baseURL_;
  std::shared_ptr<ModelRangeDownloading> downloader_;
  std::shared_ptr<ModelDiskCapacityProviding> capacityProvider_;
  int maximumAttempts_;
  std::shared_ptr<MonotonicClock> clock_;

  mutable std::mutex turn_; // held by the running call, released while it waits
  std::mutex installingMutex_;
  std::condition_variable_any installingChanged_;
  std::set<ModelDeliveryKind::Case> installing_;
  int waitingInstalls_ = 0; // guarded by installingMutex_
};
