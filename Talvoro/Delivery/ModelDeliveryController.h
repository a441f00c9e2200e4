#pragma once

#include "TalvoroCore/Foundation/Defaults.h"
#include "TalvoroCore/Foundation/UUID.h"
#include "TalvoroCore/ModelStorage/AppModelFolders.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryKind.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryProgress.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryService.h"

#include <QObject>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

// What the interface sees of model delivery: one phase per model kind, and the operations that
// look models up, download them and cancel a download. Lives on the main thread, where every
// call is made and every phase changes; the service's work runs on worker threads whose results
// come back as queued calls.
//
// The application model passed in must be a QObject as well: a running download holds it only
// weakly and ends without any change when it is gone.
class ModelDeliveryController : public QObject {
  Q_OBJECT

public:
  // The delivery phase of one model.
  struct Phase {
    enum class Case { checking, notInstalled, downloading, installed, failed };

    Case value = Case::checking;
    std::int64_t totalBytes = 0;    // notInstalled, failed
    ModelDeliveryProgress progress; // downloading
    std::filesystem::path folder;   // installed
    std::string message;            // failed, translated when the phase was set
    std::exception_ptr cause;       // failed: the error, when there is one

    static Phase checking() { return {}; }
    static Phase notInstalled(std::int64_t totalBytes);
    static Phase downloading(ModelDeliveryProgress progress);
    static Phase installed(std::filesystem::path folder);
    static Phase failed(std::string message, std::int64_t totalBytes);
    // The error's message, told again in the interface language whenever it is shown.
    static Phase failed(std::exception_ptr cause, std::int64_t totalBytes);

    // The message in the interface language current now.
    std::string shownMessage() const;

    bool operator==(const Phase &other) const {
      return value == other.value && totalBytes == other.totalBytes && progress == other.progress &&
             folder == other.folder && message == other.message;
    }
  };

  // Progress reports reach the phases at most this often; the newest one always does.
  static constexpr std::chrono::milliseconds progressInterval{50};

  // Without a service every lookup and download start shows the unavailable message. `defaults`
  // receives the voice-design folder's path and must outlive the controller.
  ModelDeliveryController(std::shared_ptr<ModelDeliveryService> service, Defaults &defaults,
                          QObject *parent = nullptr);
  // Stops every download and waits for the workers to return.
  ~ModelDeliveryController() override;

  const Phase &basePhase() const { return basePhase_; }
  const Phase &voiceDesignPhase() const { return voiceDesignPhase_; }
  const Phase &phase(ModelDeliveryKind kind) const;
  // The localized unavailable message when there is no service.
  std::optional<std::string> configurationError() const;

  // Sets both phases from what is installed, writing delivered folders into `model`, then calls
  // `completion` on the main thread.
  void refresh(AppModelFolders &model, std::function<void()> completion = {});
  // Start a download of the kind, replacing a running one of the same kind; return at once.
  void installBase(AppModelFolders &model);
  void installVoiceDesign(AppModelFolders &model);
  // Stops the kind's download and shows it as not installed.
  void cancel(ModelDeliveryKind kind);

signals:
  void basePhaseChanged();
  void voiceDesignPhaseChanged();

private:
  struct ProgressRelay;
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // An answer of installedURL(for:): a folder, none, or the error it threw.
  struct Lookup {
    std::optional<std::filesystem::path> folder;
    std::exception_ptr error;
  };

  void start(ModelDeliveryKind kind, AppModelFolders &model);
  void applyLookups(AppModelFolders &model, const Lookup &base, const Lookup &voiceDesign);
  void adopt(ModelDeliveryKind kind, AppModelFolders &model, const std::filesystem::path &folder);
  void finishDownload(ModelDeliveryKind kind, const UUID &operationID, AppModelFolders &model,
                      const std::optional<std::filesystem::path> &folder,
                      const std::exception_ptr &error);
  // Applies the relay's newest report now, or once progressInterval has passed since the last.
  void deliverProgress(ModelDeliveryKind kind, const UUID &operationID,
                       const std::shared_ptr<ProgressRelay> &relay);
  void applyProgress(ModelDeliveryKind kind, const UUID &operationID, ProgressRelay &relay);

  void setPhase(const Phase &phase, ModelDeliveryKind kind);
  std::int64_t totalBytes(ModelDeliveryKind kind) const;
  static std::exception_ptr unavailable();
  void clearTask(ModelDeliveryKind kind, const UUID &operationID);
  void cancelTaskOnly(ModelDeliveryKind kind);
  // Runs `work` on a worker thread of its own, kept until it has returned.
  std::stop_source spawn(std::function<void(std::stop_token)> work);

  Phase basePhase_;
  Phase voiceDesignPhase_;
  std::shared_ptr<ModelDeliveryService> service_;
  Defaults &defaults_;
  std::array<std::optional<std::stop_source>, 2> tasks_;
  std::array<std::optional<UUID>, 2> operationIDs_;
  std::array<std::chrono::steady_clock::time_point, 2> lastProgress_;
  std::list<Worker> workers_;
};
