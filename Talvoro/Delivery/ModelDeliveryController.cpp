/*
 * Looks up and downloads the two models on worker threads and keeps one phase for each on the main
 * thread. Workers touch neither the phases nor the application model; they post their results to
 * the main thread, which checks that the model still exists. Each download has an operation id,
 * and a result whose id is no longer current is dropped, so a cancelled or replaced download
 * cannot change the phase. Progress passes through a relay that keeps the newest report and limits
 * how often the phase changes.
 */
#include "Talvoro/Delivery/ModelDeliveryController.h"

#include "Talvoro/AppModel/ErrorDescription.h"

#include "TalvoroCore/ModelStorage/CancellationError.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;
using Phase = ModelDeliveryController::Phase;

namespace {

// A weak hold on the application model; read only on the main thread.
using ModelGuard = std::shared_ptr<QPointer<QObject>>;

// QPointer turns null when the object is destroyed. It sits behind a shared_ptr so that worker
// threads copy and release the shared_ptr alone and leave the QPointer itself untouched.
ModelGuard guardOf(AppModelFolders &model) {
  auto *object = dynamic_cast<QObject *>(&model);
  if (object == nullptr) {
    throw std::invalid_argument("the application model must be a QObject");
  }
  return std::make_shared<QPointer<QObject>>(object);
}

// Rethrowing is how the type behind an exception_ptr is found. `error` must not be null, since
// rethrowing a null pointer is undefined.
bool isCancellation(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError &) {
    return true;
  } catch (...) {
    return false;
  }
}

} // namespace

// The newest progress report of one download, waiting to reach the main thread.
struct ModelDeliveryController::ProgressRelay {
  // Keeps `report`; true when no delivery is scheduled yet, so the caller must schedule one.
  bool offer(const ModelDeliveryProgress &report) {
    // Of three reports offered before the main thread runs, the first returns true and the other
    // two replace it, so one delivery is scheduled and it takes the third. Taking empties the
    // slot, and the next offer schedules again.
    const std::lock_guard lock(mutex);
    const bool idle = !pending;
    pending = report;
    return idle;
  }
  std::optional<ModelDeliveryProgress> take() {
    const std::lock_guard lock(mutex);
    return std::exchange(pending, std::nullopt);
  }

  std::mutex mutex;
  std::optional<ModelDeliveryProgress> pending;
};

Phase Phase::notInstalled(std::int64_t totalBytes) {
  Phase phase;
  phase.value = Case::notInstalled;
  phase.totalBytes = totalBytes;
  return phase;
}

Phase Phase::downloading(ModelDeliveryProgress progress) {
  Phase phase;
  phase.value = Case::downloading;
  phase.progress = std::move(progress);
  return phase;
}

Phase Phase::installed(fs::path folder) {
  Phase phase;
  phase.value = Case::installed;
  phase.folder = std::move(folder);
  return phase;
}

Phase Phase::failed(std::string message, std::int64_t totalBytes) {
  Phase phase;
  phase.value = Case::failed;
  phase.message = std::move(message);
  phase.totalBytes = totalBytes;
  return phase;
}

// Logs at every call, so a failure shown in two places should be copied, not made twice. The cause
// is kept beside the message so that shownMessage() can word it again in another language.
Phase Phase::failed(std::exception_ptr cause, std::int64_t totalBytes) {
  logFailureDetail(cause);
  Phase phase = failed(localizedDescription(cause), totalBytes);
  phase.cause = std::move(cause);
  return phase;
}

std::string Phase::shownMessage() const {
  return cause ? localizedDescription(cause) : message;
}

ModelDeliveryController::ModelDeliveryController(std::shared_ptr<ModelDeliveryService> service,
                                                 Defaults &defaults, QObject *parent)
    : QObject(parent)
    , service_(std::move(service))
    , defaults_(defaults) {}

std::optional<std::string> ModelDeliveryController::configurationError() const {
  return service_ ? std::nullopt : std::optional(ModelDeliveryError::unavailable().message());
}

ModelDeliveryController::~ModelDeliveryController() {
  // All workers are asked to stop first, so they wind down together; clearing the list then joins
  // them one by one. They must end here because they use `this` to post their results.
  for (Worker &worker : workers_) {
    worker.thread.request_stop();
  }
  workers_.clear();
}

const Phase &ModelDeliveryController::phase(ModelDeliveryKind kind) const {
  return kind == ModelDeliveryKind::voiceDesign ? voiceDesignPhase_ : basePhase_;
}

void ModelDeliveryController::refresh(AppModelFolders &model, std::function<void()> completion) {
  const auto finish = [&] {
    if (completion) {
      completion();
    }
  };
  if (!service_) {
    // Nothing can be delivered, but a folder the model already uses is shown as in use.
    for (const ModelDeliveryKind kind : ModelDeliveryKind::allCases) {
      const auto held =
          kind == ModelDeliveryKind::base ? model.modelURL() : model.voiceDesignModelURL();
      setPhase(held ? Phase::installed(*held) : Phase::failed(unavailable(), 0), kind);
    }
    return finish();
  }
  // Asked for both models before a worker is started: a catalogue that throws is shown as a
  // failure at once, and the completion still runs.
  try {
    service_->catalog().model(ModelDeliveryKind::base);
    service_->catalog().model(ModelDeliveryKind::voiceDesign);
  } catch (...) {
    applyLookups(model, {{}, std::current_exception()}, {});
    return finish();
  }
  const ModelGuard guard = guardOf(model);
  AppModelFolders *folders = &model;
  // The worker owns a share of the service, but `folders` is a plain pointer that may be followed
  // only on the main thread after the guard has been checked. The lookups take no stop token, so
  // destroying the controller waits for them to end.
  spawn([this, service = service_, guard, folders, completion](std::stop_token) {
    const auto lookup = [&](ModelDeliveryKind kind) {
      try {
        return Lookup{service->installedURL(kind), nullptr};
      } catch (...) {
        return Lookup{std::nullopt, std::current_exception()};
      }
    };
    const Lookup base = lookup(ModelDeliveryKind::base);
    // One failure is told for both models, so after a failed base lookup the second one is
    // skipped.
    const Lookup voiceDesign = base.error ? Lookup{} : lookup(ModelDeliveryKind::voiceDesign);
    QMetaObject::invokeMethod(
        this,
        [this, guard, folders, completion, base, voiceDesign] {
          if (*guard) {
            applyLookups(*folders, base, voiceDesign);
          }
          // Runs even when the model is gone, so the caller is not left waiting.
          if (completion) {
            completion();
          }
        },
        Qt::QueuedConnection);
  });
}

void ModelDeliveryController::applyLookups(AppModelFolders &model, const Lookup &base,
                                           const Lookup &voiceDesign) {
  // A folder found by the lookup wins and is handed to the model; otherwise a folder the model
  // already uses is shown as installed. An error met for the second kind replaces the phase just
  // set for the first, though a folder adopted for it stays adopted.
  for (const ModelDeliveryKind kind : ModelDeliveryKind::allCases) {
    const Lookup &answer = kind == ModelDeliveryKind::base ? base : voiceDesign;
    if (answer.error) {
      // One failure, told on both rows and logged once.
      const Phase forBase = Phase::failed(answer.error, totalBytes(ModelDeliveryKind::base));
      // Copied rather than built anew, because Phase::failed would log the error a second time.
      Phase forVoiceDesign = forBase;
      forVoiceDesign.totalBytes = totalBytes(ModelDeliveryKind::voiceDesign);
      setPhase(forBase, ModelDeliveryKind::base);
      setPhase(forVoiceDesign, ModelDeliveryKind::voiceDesign);
      return;
    }
    const auto held =
        kind == ModelDeliveryKind::base ? model.modelURL() : model.voiceDesignModelURL();
    if (answer.folder) {
      adopt(kind, model, *answer.folder);
      setPhase(Phase::installed(*answer.folder), kind);
    } else if (held) {
      setPhase(Phase::installed(*held), kind);
    } else {
      setPhase(Phase::notInstalled(totalBytes(kind)), kind);
    }
  }
}

void ModelDeliveryController::installBase(AppModelFolders &model) {
  start(ModelDeliveryKind::base, model);
}

void ModelDeliveryController::installVoiceDesign(AppModelFolders &model) {
  start(ModelDeliveryKind::voiceDesign, model);
}

void ModelDeliveryController::start(ModelDeliveryKind kind, AppModelFolders &model) {
  if (!service_) {
    setPhase(Phase::failed(unavailable(), 0), kind);
    return;
  }
  // Taken before anything changes, so a model that is not a QObject throws without disturbing a
  // running download.
  const ModelGuard guard = guardOf(model);
  cancelTaskOnly(kind);
  const UUID operationID = UUID::random();
  // From here on, late results of an earlier download of this kind no longer match and are
  // ignored.
  operationIDs_[kind] = operationID;
  // Shown at 0 bytes straight away, without waiting for the first report.
  setPhase(Phase::downloading({kind, 0, totalBytes(kind), ""}), kind);

  const auto relay = std::make_shared<ProgressRelay>();
  AppModelFolders *folders = &model;
  tasks_[kind] = spawn([this, service = service_, kind, operationID, relay, guard,
                        folders](std::stop_token stop) {
    std::optional<fs::path> folder;
    std::exception_ptr error;
    try {
      folder = service->install(
          kind,
          [this, kind, operationID, relay](const ModelDeliveryProgress &report) {
            // While a delivery is outstanding, further reports just replace the waiting one, so a
            // fast download does not flood the main thread's event queue.
            if (relay->offer(report)) {
              QMetaObject::invokeMethod(
                  this,
                  [this, kind, operationID, relay] { deliverProgress(kind, operationID, relay); },
                  Qt::QueuedConnection);
            }
          },
          stop);
    } catch (...) {
      error = std::current_exception();
    }
    // Posted for success, failure and cancellation alike; the exception travels as a pointer
    // because it must not leave the thread.
    QMetaObject::invokeMethod(
        this,
        [this, kind, operationID, guard, folders, folder, error] {
          if (*guard) {
            finishDownload(kind, operationID, *folders, folder, error);
          } else {
            // The phase stays as it was, as there is no model to take the folder; the task and its
            // id are still released.
            clearTask(kind, operationID);
          }
        },
        Qt::QueuedConnection);
  });
}

void ModelDeliveryController::deliverProgress(ModelDeliveryKind kind, const UUID &operationID,
                                              const std::shared_ptr<ProgressRelay> &relay) {
  // The time left until the next change is due. With an interval of 100 ms, say, and the last
  // report applied 30 ms ago, it is 70 ms. The report stays in the relay meanwhile, so newer ones
  // replace it and no second timer starts.
  const auto wait = lastProgress_[kind] + progressInterval - std::chrono::steady_clock::now();
  if (wait <= wait.zero()) {
    return applyProgress(kind, operationID, *relay);
  }
  // Rounded up to whole milliseconds, since truncating would shorten the interval.
  QTimer::singleShot(
      std::chrono::ceil<std::chrono::milliseconds>(wait), this,
      [this, kind, operationID, relay] { applyProgress(kind, operationID, *relay); });
}

void ModelDeliveryController::applyProgress(ModelDeliveryKind kind, const UUID &operationID,
                                            ProgressRelay &relay) {
  lastProgress_[kind] = std::chrono::steady_clock::now();
  const auto report = relay.take();
  // A delayed report can arrive after its download has finished or been cancelled. The id is then
  // empty or another one, so the report cannot turn the phase back to downloading.
  if (report && operationIDs_[kind] == operationID) {
    setPhase(Phase::downloading(*report), kind);
  }
}

void ModelDeliveryController::finishDownload(ModelDeliveryKind kind, const UUID &operationID,
                                             AppModelFolders &model,
                                             const std::optional<fs::path> &folder,
                                             const std::exception_ptr &error) {
  // A download ended by cancel() stops here, since its id was already cleared. The cancellation
  // case below is for one that came from elsewhere.
  if (operationIDs_[kind] != operationID) {
    return;
  }
  if (folder) {
    adopt(kind, model, *folder);
    setPhase(Phase::installed(*folder), kind);
  } else if (isCancellation(error)) {
    setPhase(Phase::notInstalled(totalBytes(kind)), kind);
  } else {
    setPhase(Phase::failed(error, totalBytes(kind)), kind);
  }
  // Last, and checked by id again: setPhase emits a signal, and a slot may already have started a
  // new download of this kind, whose stop source must be kept.
  clearTask(kind, operationID);
}

void ModelDeliveryController::adopt(ModelDeliveryKind kind, AppModelFolders &model,
                                    const fs::path &folder) {
  if (kind == ModelDeliveryKind::base) {
    model.setModelURL(folder);
  } else {
    model.setVoiceDesignModelURL(folder);
    // The voice design folder is also written to the defaults here; the base folder is handed to
    // the model alone.
    defaults_.setString(voiceDesignModelPathKey, folder.string());
  }
}

void ModelDeliveryController::cancel(ModelDeliveryKind kind) {
  // Cleared before the stop is requested, so whatever the worker still posts is ignored. The phase
  // changes at once, although the worker may run on until it notices the request.
  operationIDs_[kind].reset();
  cancelTaskOnly(kind);
  setPhase(Phase::notInstalled(totalBytes(kind)), kind);
}

void ModelDeliveryController::setPhase(const Phase &phase, ModelDeliveryKind kind) {
  Phase &current = kind == ModelDeliveryKind::voiceDesign ? voiceDesignPhase_ : basePhase_;
  // An equal phase emits nothing. A new one is stored before the signal, so a slot that reads the
  // phase back gets the new value.
  if (current == phase) {
    return;
  }
  current = phase;
  if (kind == ModelDeliveryKind::voiceDesign) {
    emit voiceDesignPhaseChanged();
  } else {
    emit basePhaseChanged();
  }
}

// 0 stands for an unknown size: no service, or a model absent from the catalogue.
std::int64_t ModelDeliveryController::totalBytes(ModelDeliveryKind kind) const {
  if (!service_) {
    return 0;
  }
  const auto &models = service_->catalog().models();
  const auto found = models.find(kind);
  return found == models.end() ? 0 : found->second.totalBytes;
}

std::exception_ptr ModelDeliveryController::unavailable() {
  return std::make_exception_ptr(ModelDeliveryError::unavailable());
}

void ModelDeliveryController::clearTask(ModelDeliveryKind kind, const UUID &operationID) {
  if (operationIDs_[kind] == operationID) {
    tasks_[kind].reset();
    operationIDs_[kind].reset();
  }
}

// Asks the worker to stop without waiting for it. The thread stays in `workers_`, so the main
// thread is not blocked.
void ModelDeliveryController::cancelTaskOnly(ModelDeliveryKind kind) {
  if (tasks_[kind]) {
    tasks_[kind]->request_stop();
    tasks_[kind].reset();
  }
}

std::stop_source ModelDeliveryController::spawn(std::function<void(std::stop_token)> work) {
  // Removing a worker joins its thread. Its flag is set as the thread's last step, so that join is
  // short; workers still busy are left alone.
  workers_.remove_if([](const Worker &worker) { return worker.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // `work` must not throw, as an exception leaving a thread ends the program. The flag is shared
  // because both the thread and the list entry use it.
  workers_.push_back({std::jthread([work = std::move(work), finished](std::stop_token stop) {
                        work(stop);
                        *finished = true;
                      }),
                      finished});
  // The returned source shares its state with the thread's own, so it can still be asked to stop
  // after the list entry is gone, without effect.
  return workers_.back().thread.get_stop_source();
}
