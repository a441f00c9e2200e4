/*
 * Brings a model's files from the server into its folder and decides whether a folder counts as
 * installed. An install reserves its kind, takes the turn, and returns early when receipt and
 * sizes match; otherwise it checks the disk space and delivers the files one by one. Each file
 * grows as a ".partial" neighbour and is renamed into place once size and digest fit, so an
 * interrupted run can go on from what is on disk. The mutex turn_ guards the file work and is
 * given up during transfers and pauses, while installing_ keeps its kind reserved throughout.
 */
#include "TalvoroCore/ModelStorage/ModelDeliveryService.h"

#include "Array/JSONText.h"
#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/Foundation/AtomicFile.h"
#include "TalvoroCore/Foundation/Date.h"
#include "TalvoroCore/ModelStorage/CancellationError.h"
#include "TalvoroCore/ModelStorage/CurlRangeDownloader.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"
#include "TalvoroCore/ModelStorage/SystemModelDiskCapacityProvider.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using Model = ModelDeliveryCatalog::Model;
using File = ModelDeliveryCatalog::Model::File;

namespace {

// The pause grows with the attempts: with three attempts it is 250 ms after the first failure and
// 500 ms after the second.
constexpr std::chrono::milliseconds pauseStep{250};
// A receipt is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t largestReceipt = 64 * 1024;

// A missing or unreadable file counts as 0 bytes, so callers can use the result directly as a
// resume offset.
std::int64_t fileSize(const fs::path &file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error || size > std::uintmax_t(INT64_MAX) ? 0 : std::int64_t(size);
}

// The suffix is added to the whole name, not put in place of the extension, so "a.json" and
// "a.bin" get separate partial files.
fs::path partialURL(const fs::path &file) {
  fs::path partial = file;
  partial += ".partial";
  return partial;
}

// The size is compared first, so a file of the wrong length is rejected without being hashed.
bool validate(const fs::path &file, const File &entry) {
  return fileSize(file) == entry.bytes && QwenModelIntegrity::sha256(file) == entry.sha256;
}

// The server's answer to a range it will not serve: 416, or a 206 that starts elsewhere.
bool isRefusedResume(const ModelDeliveryError &error) {
  return error.kind() == ModelDeliveryError::Kind::invalidRange ||
         (error.kind() == ModelDeliveryError::Kind::serverStatus && error.statusCode() == 416);
}

// A file that is already gone counts as removed; any other failure throws.
void removeFile(const fs::path &file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    throw fs::filesystem_error("cannot remove the file", file,
                               std::error_code(errno, std::generic_category()));
  }
}

// rename() replaces the destination in one step, so there is never a moment without a file there.
void commit(const fs::path &partial, const fs::path &destination) {
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    throw fs::filesystem_error("cannot move the downloaded file into place", partial, destination,
                               std::error_code(errno, std::generic_category()));
  }
}

// Encodes byte by byte, so a space becomes "%20" and a two-byte UTF-8 "é" becomes "%C3%A9". A
// slash is encoded too, so the caller has to split a path before calling this.
std::string percentEncodedComponent(std::string_view component) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char character : component) {
    // Where char is signed, a byte above 127 would be negative and byte >> 4 would index outside
    // hex.
    const auto byte = static_cast<unsigned char>(character);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      encoded += character;
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 15];
    }
  }
  return encoded;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  // For "  a b " the first kept index is 2 and the last is 4, so the length is 4 - 2 + 1 = 3 and
  // "a b" remains.
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// The address in curl's normal form when it is https with a host and nothing that names a user
// or changes the request beyond its path.
std::string validatedBaseURL(const std::string &address) {
  // curl reads "https:///v1" as the host "v1"; an empty authority names no host.
  const auto authority = address.find("://");
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // The npos test has to come first: only a found "://" guarantees that authority + 3 lies within
  // the string, as compare() requires.
  if (authority == std::string::npos || address.compare(authority + 3, 1, "/") == 0 || !url ||
      curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    throw ModelDeliveryError::invalidManifest("invalid base URL");
  }
  // Reads one part of the parsed address, none when it is absent. curl allocates the text, so it
  // is copied and then released with curl_free.
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char *value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
      return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  if (!scheme || *scheme != "https" || !host || host->empty() || part(CURLUPART_USER) ||
      part(CURLUPART_PASSWORD) || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT) ||
      !part(CURLUPART_URL)) {
    throw ModelDeliveryError::invalidManifest("invalid base URL");
  }
  return *part(CURLUPART_URL);
}

// Releases the service's turn while the caller waits, and takes it back afterwards, also when the
// wait ends with an error.
class Unlocked {
public:
  // The caller must hold `turn`. Other calls may run and change files while this object lives, so
  // facts read from disk before it should be read again afterwards.
  explicit Unlocked(std::unique_lock<std::mutex> &turn)
      : turn_(turn) {
    turn_.unlock();
  }
  // Runs during unwinding as well, so an exception from a download reaches the handlers in
  // deliverFile with the turn held again. It may block until another call gives the turn up.
  ~Unlocked() { turn_.lock(); }
  Unlocked(const Unlocked &) = delete;
  Unlocked &operator=(const Unlocked &) = delete;

private:
  std::unique_lock<std::mutex> &turn_;
};

} // namespace

// Marks a kind as being installed for the reservation's lifetime, after waiting for the previous
// install of that kind to return.
class ModelDeliveryService::KindReservation {
public:
  KindReservation(ModelDeliveryService &service, ModelDeliveryKind kind, std::stop_token stop)
      : service_(service)
      , kind_(kind) {
    std::unique_lock lock(service_.installingMutex_);
    ++service_.waitingInstalls_;
    // The wait returns the predicate's value, so it is false only when stop was requested while
    // the kind was still being installed. A free kind is reserved even if stop was already
    // requested; installFiles checks for that later.
    const bool turn = service_.installingChanged_.wait(
        lock, stop, [&] { return !service_.installing_.contains(kind_); });
    --service_.waitingInstalls_;
    if (!turn) {
      // Thrown from the constructor, so the destructor does not run and the entry of the install
      // still in progress stays in installing_.
      throw CancellationError();
    }
    service_.installing_.insert(kind_);
  }
  ~KindReservation() {
    {
      // The inner block releases the mutex before the notification, so woken waiters need not
      // queue behind this thread.
      const std::lock_guard lock(service_.installingMutex_);
      service_.installing_.erase(kind_);
    }
    // Waiters for different kinds share this condition. Waking just one could pick a waiter whose
    // kind is still busy and leave the right one asleep.
    service_.installingChanged_.notify_all();
  }
  KindReservation(const KindReservation &) = delete;
  KindReservation &operator=(const KindReservation &) = delete;

private:
  ModelDeliveryService &service_;
  ModelDeliveryKind::Case kind_;
};

int ModelDeliveryService::waitingInstalls() {
  const std::lock_guard lock(installingMutex_);
  return waitingInstalls_;
}

std::string ModelDeliveryService::Receipt::encoded() const {
  return json{{"schemaVersion", schemaVersion},
              {"modelID", modelID},
              {"repository", repository},
              {"revision", revision},
              {"installedAt", installedAt}}
      .dump();
}

std::optional<ModelDeliveryService::Receipt>
ModelDeliveryService::Receipt::decoded(std::string_view text) {
  const json document = nd::parseJSONOrDiscarded(text);
  if (!document.is_object()) {
    return std::nullopt;
  }
  // Looks a key up without requiring it: operator[] on a const object must not be used with a
  // missing key.
  const auto member = [&](const char *key) -> const json * {
    const auto found = document.find(key);
    return found == document.end() ? nullptr : &*found;
  };
  const json *schemaVersion = member("schemaVersion");
  const json *modelID = member("modelID");
  const json *repository = member("repository");
  const json *revision = member("revision");
  const json *installedAt = member("installedAt");
  // schemaVersion has to be an integer, so 1.0 is refused, while installedAt may be any JSON
  // number. Additional keys are ignored.
  if (!schemaVersion || !schemaVersion->is_number_integer() || !modelID || !modelID->is_string() ||
      !repository || !repository->is_string() || !revision || !revision->is_string() ||
      !installedAt || !installedAt->is_number()) {
    return std::nullopt;
  }
  return Receipt{schemaVersion->get<std::int64_t>(), modelID->get<std::string>(),
                 repository->get<std::string>(), revision->get<std::string>(),
                 installedAt->get<double>()};
}

ModelDeliveryService::ModelDeliveryService(
    ModelDeliveryCatalog catalog, fs::path storageRoot, std::string baseURL,
    std::shared_ptr<ModelRangeDownloading> downloader,
    std::shared_ptr<ModelDiskCapacityProviding> capacityProvider, int maximumAttempts,
    std::shared_ptr<MonotonicClock> clock)
    : catalog_(std::move(catalog))
    , storageRoot_(std::move(storageRoot))
    , baseURL_(std::move(baseURL))
    , downloader_(std::move(downloader))
    , capacityProvider_(std::move(capacityProvider))
    , maximumAttempts_(maximumAttempts)
    , clock_(std::move(clock)) {}

std::unique_ptr<ModelDeliveryService>
ModelDeliveryService::live(const ModelResources &resourceBundle,
                           const std::optional<std::string> &configuredBaseURL) {
  auto catalog = ModelDeliveryCatalog::bundled(resourceBundle);
  auto storageRoot = defaultStorageRoot();
  std::string address = configuredBaseURL ? trimmed(*configuredBaseURL) : std::string();
  if (address.empty()) {
    address = defaultBaseURL;
  }
  return std::make_unique<ModelDeliveryService>(
      std::move(catalog), std::move(storageRoot), validatedBaseURL(address),
      std::make_shared<CurlRangeDownloader>(), std::make_shared<SystemModelDiskCapacityProvider>(),
      3);
}

fs::path ModelDeliveryService::defaultStorageRoot() {
  const auto support = ApplicationFolders::applicationSupport();
  if (!support) {
    throw fs::filesystem_error("the system names no application-support folder",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Only the application-support folder is created here; "Talvoro/Models" below it is made by the
  // first install that needs it.
  ApplicationFolders::create(*support);
  return *support / "Talvoro" / "Models";
}

// The revision is part of the path, so a catalog with a new revision uses a fresh folder and never
// mixes its files with those of the old one.
fs::path ModelDeliveryService::modelDirectory(const Model &model) const {
  return storageRoot_ / std::string(model.kind.rawValue()) / model.revision;
}

// Joins the parts with single slashes: a base ending in "/v1/", the remote folder "base/r1" and
// the file "a b.json" end in "/v1/base/r1/a%20b.json".
std::string ModelDeliveryService::remoteURL(const Model &model, const File &file) const {
  std::string url = baseURL_;
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  const std::string path = model.remoteDirectory + "/" + file.path;
  std::size_t start = 0;
  while (start <= path.size()) {
    // min() turns npos into the end of the path for the last component; start then becomes size +
    // 1 and ends the loop. Empty components are skipped, so doubled slashes collapse.
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) {
      url += "/" + percentEncodedComponent(std::string_view(path).substr(start, end - start));
    }
    start = end + 1;
  }
  return url;
}

std::optional<fs::path> ModelDeliveryService::installedURL(ModelDeliveryKind kind) const {
  const Model &model = catalog_.model(kind);
  // Waits while another call is hashing or moving files. The overload called below takes no lock
  // itself, because install() calls it with the turn already held.
  const std::lock_guard turn(turn_);
  return installedURL(model);
}

std::optional<fs::path> ModelDeliveryService::installedURL(const Model &model) const {
  const fs::path directory = modelDirectory(model);
  const fs::path receiptFile = directory / receiptName;
  std::error_code error;
  // When the size cannot be read, file_size returns the largest uintmax_t, which also exceeds the
  // limit, so that case ends as not installed.
  if (!fs::is_regular_file(receiptFile, error) ||
      fs::file_size(receiptFile, error) > largestReceipt) {
    return std::nullopt;
  }
  const auto text = AtomicFile::read(receiptFile);
  const auto receipt = text ? Receipt::decoded(*text) : std::nullopt;
  // The 1 has to match the schema version that installFiles writes; changing only one of them
  // would make each new receipt unrecognised.
  if (!receipt || receipt->schemaVersion != 1 || receipt->modelID != model.kind.rawValue() ||
      receipt->repository != model.repository || receipt->revision != model.revision) {
    return std::nullopt;
  }
  for (const File &file : model.files) {
    if (fileSize(directory / file.path) != file.bytes) {
      return std::nullopt;
    }
  }
  return directory;
}

fs::path ModelDeliveryService::install(ModelDeliveryKind kind, const ProgressHandler &progress,
                                       std::stop_token stop) {
  const Model &model = catalog_.model(kind);
  // The reservation must come before the turn. Waiting for it with the turn held would block the
  // earlier install, which needs the turn to finish. On return the turn is released first, then
  // the reservation.
  const KindReservation reservation(*this, kind, stop);
  std::unique_lock turn(turn_);
  // Checked after the wait, so an install that queued behind a successful one of the same kind
  // finds its result and downloads nothing.
  if (auto folder = installedURL(model)) {
    // The handler runs here with the turn held, so it must not call install() or installedURL() of
    // this service on the same thread.
    progress({kind, model.totalBytes, model.totalBytes, ""});
    return *folder;
  }
  return installFiles(model, progress, stop, turn);
}

fs::path ModelDeliveryService::installFiles(const Model &model, const ProgressHandler &progress,
                                            std::stop_token stop,
                                            std::unique_lock<std::mutex> &turn) {
  const fs::path directory = modelDirectory(model);
  ApplicationFolders::create(storageRoot_);
  ApplicationFolders::create(directory);
  requireSpace(model, directory);

  // Sum of the files already finished, used as the base for progress: after a file of 10 bytes,
  // the next one reports 10 plus its own received bytes.
  std::int64_t completed = 0;
  for (const File &file : model.files) {
    if (stop.stop_requested()) {
      throw CancellationError();
    }
    // A file that was already valid caused no transfer and so no reports; its bytes are reported
    // here at once.
    if (!deliverFile(model, file, directory, completed, progress, stop, turn)) {
      progress({model.kind, completed + file.bytes, model.totalBytes, file.path});
    }
    completed += file.bytes;
  }

  // The turn was given up during the downloads, so files checked earlier may have changed since.
  // The receipt vouches for the whole folder, hence one more check of every file before it is
  // written.
  for (const File &file : model.files) {
    if (!validate(directory / file.path, file)) {
      throw ModelDeliveryError::checksumMismatch(file.path);
    }
  }
  const Receipt receipt{1, std::string(model.kind.rawValue()), model.repository, model.revision,
                        Date::now().timeIntervalSinceReferenceDate()};
  AtomicFile::write(directory / receiptName, receipt.encoded());
  progress({model.kind, model.totalBytes, model.totalBytes, ""});
  return directory;
}

void ModelDeliveryService::requireSpace(const Model &model, const fs::path &directory) const {
  std::int64_t missing = 0;
  for (const File &file : model.files) {
    const fs::path final = directory / file.path;
    // The cap keeps an oversized file from offsetting others: for a 100-byte entry with a 130-byte
    // partial, present is 100 and missing grows by 0, not by -30.
    const std::int64_t present =
        std::min(std::max(fileSize(final), fileSize(partialURL(final))), file.bytes);
    missing += file.bytes - present;
  }
  std::int64_t required = 0;
  // With 1,000,000,000 bytes missing, 1,536,870,912 are required. A sum beyond the 64-bit range
  // becomes INT64_MAX instead of wrapping to a negative number that any disk would satisfy.
  if (__builtin_add_overflow(missing, diskMargin, &required)) {
    required = INT64_MAX;
  }
  const std::int64_t available = capacityProvider_->availableCapacity(storageRoot_);
  if (available < required) {
    throw ModelDeliveryError::insufficientDisk(required, available);
  }
}

void ModelDeliveryService::download(const Model &model, const File &file, const fs::path &partial,
                                    std::int64_t offset, std::int64_t completed,
                                    const ProgressHandler &progress, std::stop_token stop,
                                    std::unique_lock<std::mutex> &turn) {
  const ModelDownloadRequest request{remoteURL(model, file), std::chrono::seconds(60)};
  // From here to the end of the method the turn is free, so progress reports of a transfer may
  // overlap with work on the other model.
  const Unlocked waiting(turn);
  downloader_->download(
      request, partial, file.bytes, offset,
      [&](std::int64_t received) {
        // Capped at the model's total, so a server that sends too much cannot push the report past
        // it.
        progress({model.kind, std::min(completed + received, model.totalBytes), model.totalBytes,
                  file.path});
      },
      stop);
}

bool ModelDeliveryService::deliverFile(const Model &model, const File &file,
                                       const fs::path &directory, std::int64_t completed,
                                       const ProgressHandler &progress, std::stop_token stop,
                                       std::unique_lock<std::mutex> &turn) {
  const fs::path final = directory / file.path;
  const fs::path partial = partialURL(final);
  // A lock path may contain folders of its own, which have to exist before the partial file can be
  // written beside the final one.
  fs::create_directories(final.parent_path());
  if (validate(final, file)) {
    return false;
  }
  removeFile(final);

  // Rethrown as it is only when maximumAttempts_ is below 1; otherwise each failed attempt
  // replaces it with its own error.
  std::exception_ptr failure = std::make_exception_ptr(ModelDeliveryError::unavailable());
  bool restarted = false;
  for (int attempt = 0; attempt < maximumAttempts_; ++attempt) {
    if (stop.stop_requested()) {
      throw CancellationError();
    }
    // Longer than the file, it cannot be resumed: before the first attempt, and after one whose
    // server sent more than the file.
    if (fileSize(partial) > file.bytes) {
      removeFile(partial);
    }
    // A complete partial file from an earlier run needs no request; its errors are not retried.
    if (fileSize(partial) == file.bytes) {
      if (validate(partial, file)) {
        commit(partial, final);
        return true;
      }
      removeFile(partial);
    }
    try {
      // Read anew in each attempt, so bytes kept from a broken transfer count: if 70 of 100 bytes
      // are in the partial file, the next request starts at 70.
      const std::int64_t offset = fileSize(partial);
      try {
        download(model, file, partial, offset, completed, progress, stop, turn);
      } catch (const ModelDeliveryError &error) {
        // A server that will not resume this partial file refuses the same range every time:
        // start the file again from its beginning, once per install.
        if (offset == 0 || restarted || !isRefusedResume(error)) {
          throw;
        }
        restarted = true;
        removeFile(partial);
        // Takes the reported bytes back to the start of this file, since the discarded ones no
        // longer count. The restart belongs to the same attempt and is not preceded by a pause.
        progress({model.kind, completed, model.totalBytes, file.path});
        download(model, file, partial, 0, completed, progress, stop, turn);
      }
      if (!validate(partial, file)) {
        // Bytes that failed the check must not be resumed, so the next attempt begins at 0.
        removeFile(partial);
        throw ModelDeliveryError::checksumMismatch(file.path);
      }
      commit(partial, final);
      return true;
    } catch (const CancellationError &) {
      throw;
    } catch (const std::exception &) {
      // A transfer broken off by the stop request may surface as some other error; the caller
      // still gets a CancellationError.
      if (stop.stop_requested()) {
        throw CancellationError();
      }
      failure = std::current_exception();
    }
    // No pause follows the last attempt, as nothing is left to wait for.
    if (attempt + 1 < maximumAttempts_) {
      const Unlocked waiting(turn);
      // A stop during the pause ends the install but leaves the partial file, so a later install
      // can continue from it.
      if (!clock_->sleep(pauseStep * (attempt + 1), stop)) {
        throw CancellationError();
      }
    }
  }
  std::rethrow_exception(failure);
}
