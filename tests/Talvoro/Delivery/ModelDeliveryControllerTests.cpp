/*
 * Drives the delivery controller against a real service whose downloads come from a fake, and
 * checks the phases it shows, the folders it hands to the application model and the path it stores
 * in the defaults. Downloads run on worker threads that post progress and results to the main
 * thread, so what they report shows only once the test delivers those events. Tests steer the
 * workers through onCall and holds, set before the install, and choose a wait: waitUntil() runs
 * the event loop, while waitQueuingUntil() leaves posted results queued to set up a race.
 */
#include "Talvoro/Delivery/ModelDeliveryController.h"

#include "TalvoroCore/Foundation/InMemoryDefaults.h"
#include "TalvoroCore/ModelStorage/CancellationError.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"
#include "TalvoroCore/ModelStorage/ModelDownloadTransportError.h"

#include "tests/Support/DeliveryResources.h"
#include "tests/Support/FakeAppModelFolders.h"
#include "tests/Support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using Phase = ModelDeliveryController::Phase;
using DeliveryResources::baseRevision;
using DeliveryResources::designRevision;

namespace {

const DeliveryResources::Files baseFiles = {{"model.safetensors", std::string(1000, 'm')}};
const DeliveryResources::Files designFiles = {{"model.safetensors", std::string(500, 'd')}};
constexpr std::int64_t baseTotal = 1000;
constexpr std::int64_t designTotal = 500;
const std::string unavailable = "Model delivery is unavailable in this build.";

// Serves the test files. Each call first runs the test's `onCall` (which may fail, wait or
// report); downloads that hold wait for release() or their stop.
class FakeDownloader final : public ModelRangeDownloading {
public:
  void download(const ModelDownloadRequest &request, const fs::path &partialFile,
                std::int64_t expectedSize, std::int64_t resumeOffset,
                const std::function<void(std::int64_t)> &progress, std::stop_token stop) override {
    // Registered before anything can throw, so that failed and cancelled workers count as ended
    // too.
    noteThreadEnd();
    int call = 0;
    {
      const std::lock_guard lock(mutex_);
      // The number is taken under the lock, but onCall runs outside it, so a slow or throwing hook
      // does not block waiting() or release() on the test's thread.
      call = calls_++;
    }
    if (onCall) {
      onCall(call, progress);
    }
    if (holds(call)) {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      // The wait returns the value of released_: false means a stop came first, and the worker
      // ends as cancelled without writing a file. If both have happened, the download goes on.
      if (!changed_.wait(lock, stop, [&] { return released_; })) {
        throw CancellationError();
      }
    }
    const bool voiceDesign = request.url.find("/voice-design/") != std::string::npos;
    const std::string &bytes = (voiceDesign ? designFiles : baseFiles).at("model.safetensors");
    EXPECT_EQ(std::int64_t(bytes.size()), expectedSize);
    // Appends only what lies past the offset: at 400 of 1000 bytes, the last 600. The temporary
    // stream closes at the end of this statement, so the bytes are written before the full size is
    // reported.
    std::ofstream(partialFile, std::ios::binary | std::ios::app) << bytes.substr(resumeOffset);
    progress(expectedSize);
  }

  void release() {
    const std::lock_guard lock(mutex_);
    // Never reset, so downloads that hold after this call pass straight through.
    released_ = true;
    changed_.notify_all();
  }
  int waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }
  // The worker threads that downloaded and have ended since: a worker posts its result to the
  // main thread before it ends.
  int endedWorkers() const { return endedWorkers_->load(); }

  // Runs on the downloading thread without the lock, so it must be set before a download starts.
  std::function<void(int call, const std::function<void(std::int64_t)> &progress)> onCall;
  std::function<bool(int call)> holds = [](int) { return false; };

private:
  // Counts the calling thread in endedWorkers() once it ends. The count outlives the downloader,
  // as the test's own thread (which may download too) ends only with the process.
  void noteThreadEnd() {
    struct End {
      std::shared_ptr<std::atomic<int>> count;
      ~End() { ++*count; }
    };
    // Built on a thread's first download and destroyed when that thread exits, which raises the
    // count once however many files it downloaded. It owns a share of the counter, not of the
    // downloader.
    thread_local End end{endedWorkers_};
  }

  std::mutex mutex_;
  // The plain std::condition_variable has no wait that takes a stop token; with this one a stop
  // wakes the waiting worker without a notify.
  std::condition_variable_any changed_;
  const std::shared_ptr<std::atomic<int>> endedWorkers_ = std::make_shared<std::atomic<int>>(0);
  int calls_ = 0;
  int waiting_ = 0;
  bool released_ = false;
};

class NoPauses final : public MonotonicClock {
public:
  // Returns at once for any duration, with false only if a stop was requested, so pauses take no
  // real time.
  bool sleep(std::chrono::milliseconds, std::stop_token stop) override {
    return !stop.stop_requested();
  }
};

class ModelDeliveryControllerTest : public ::testing::Test {
protected:
  void SetUp() override {
    DeliveryResources::write(folder_.path() / "Resources", baseFiles, designFiles);
    service_ = std::make_shared<ModelDeliveryService>(
        ModelDeliveryCatalog::bundled(ModelResources(folder_.path() / "Resources")), storage(),
        "https://models.test/v1", downloader_, std::make_shared<Capacity>(), 3,
        std::make_shared<NoPauses>());
  }

  fs::path storage() const { return folder_.path() / "Models"; }
  fs::path baseFolder() const { return storage() / "base" / baseRevision; }
  fs::path designFolder() const { return storage() / "voice-design" / designRevision; }

  std::unique_ptr<ModelDeliveryController> controller(bool withService = true) {
    auto made =
        std::make_unique<ModelDeliveryController>(withService ? service_ : nullptr, defaults_);
    QObject::connect(made.get(), &ModelDeliveryController::basePhaseChanged,
                     [this, made = made.get()] { baseChanges_.push_back(made->basePhase()); });
    return made;
  }

  // Runs the event loop until `done` holds; fails after ten seconds.
  static void waitUntil(const std::function<bool()> &done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      // ASSERT_LT needs a void function and leaves only this helper: after a timeout the test goes
      // on to its next line with the failure noted.
      ASSERT_LT(timer.elapsed(), 10'000) << "timed out";
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

  // Waits until `done` holds without running the event loop, so that what the workers post
  // stays queued; fails after ten seconds.
  static void waitQueuingUntil(const std::function<bool()> &done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      ASSERT_LT(timer.elapsed(), 10'000) << "timed out";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Waits until `workers` workers have ended, then delivers everything they posted.
  void deliverResultsOf(int workers) {
    // The count runs from the start of the test and must match exactly, so pass the number of all
    // workers ended so far and not just the new ones. Sending the posted events then delivers
    // their results on this thread.
    waitQueuingUntil([&] { return downloader_->endedWorkers() == workers; });
    QCoreApplication::sendPostedEvents();
  }

  static void refresh(ModelDeliveryController &controller, FakeAppModel &model) {
    bool done = false;
    controller.refresh(model, [&] { done = true; });
    waitUntil([&] { return done; });
  }

  struct Capacity final : ModelDiskCapacityProviding {
    std::int64_t availableCapacity(const fs::path &) const override { return INT64_MAX; }
  };

  int argc_ = 1;
  char name_[16] = "tests";
  char *argv_[1] = {name_};
  // Built before the members below and destroyed after them, so it outlives the service and the
  // downloader that the fixture holds. argc_ and argv_ come first, as it keeps references to them.
  QCoreApplication application_{argc_, argv_};
  TemporaryFolder folder_;
  std::shared_ptr<FakeDownloader> downloader_ = std::make_shared<FakeDownloader>();
  std::shared_ptr<ModelDeliveryService> service_;
  InMemoryDefaults defaults_;
  FakeAppModel model_;
  std::vector<Phase> baseChanges_;
};

TEST_F(ModelDeliveryControllerTest, WithoutAServiceEveryModelIsUnavailable) {
  const auto delivery = controller(false);
  EXPECT_EQ(delivery->basePhase(), Phase::checking());
  EXPECT_EQ(delivery->voiceDesignPhase(), Phase::checking());
  EXPECT_EQ(delivery->configurationError(), unavailable);

  delivery->installBase(model_);
  // Set within the call, with a total of 0 as no service supplies the size; the other model is
  // left alone.
  EXPECT_EQ(delivery->basePhase(), Phase::failed(unavailable, 0));
  EXPECT_EQ(delivery->voiceDesignPhase(), Phase::checking());

  refresh(*delivery, model_);
  EXPECT_EQ(delivery->phase(ModelDeliveryKind::base), Phase::failed(unavailable, 0));
  EXPECT_EQ(delivery->phase(ModelDeliveryKind::voiceDesign), Phase::failed(unavailable, 0));
  delivery->cancel(ModelDeliveryKind::voiceDesign);
  EXPECT_EQ(delivery->voiceDesignPhase(), Phase::notInstalled(0));
}

// A folder chosen by hand or found in the shared cache works without any delivery.
TEST_F(ModelDeliveryControllerTest, WithoutAServiceAFolderInUseIsShownInstalled) {
  const auto delivery = controller(false);
  model_.setModelURL("/chosen/base");
  refresh(*delivery, model_);
  EXPECT_EQ(delivery->basePhase(), Phase::installed("/chosen/base"));
  // Each model is judged by itself: a held base folder does not hide the failure of the other.
  EXPECT_EQ(delivery->voiceDesignPhase(), Phase::failed(unavailable, 0));
}

TEST_F(ModelDeliveryControllerTest, ALookupShowsDeliveredThenHeldFoldersThenTheTotals) {
  const auto delivery = controller();
  refresh(*delivery, model_);
  EXPECT_EQ(delivery->basePhase(), Phase::notInstalled(baseTotal));
  EXPECT_EQ(delivery->voiceDesignPhase(), Phase::notInstalled(designTotal));

  // Folders the application model already holds, chosen by the user or found at start.
  model_.setModelURL("/chosen/base");
  model_.setVoiceDesignModelURL("/chosen/design");
  refresh(*delivery, model_);
  EXPECT_EQ(delivery->basePhase(), Phase::installed("/chosen/base"));
  EXPECT_EQ(delivery->voiceDesignPhase(), Phase::installed("/chosen/design"));
  EXPECT_EQ(defaults_.string(voiceDesignModelPathKey), std::nullopt);

  // Delivered folders replace them.
  service_->install(ModelDeliveryKind::base, [](const ModelDeliveryProgress &) {});
  service_->install(ModelDeliveryKind::voiceDesign, [](const ModelDeliveryProgress &) {});
  // The installs ran on this thread and went past the controller, so only this lookup can bring
  // their folders to the phases, the model and the defaults.
  refresh(*delivery, model_);
  EXPECT_EQ(delivery->basePhase(), Phase::installed(baseFolder()));
  EXPECT_EQ(delivery->voiceDesignPhase(), Phase::installed(designFolder()));
  EXPECT_EQ(model_.modelURL(), baseFolder());
  EXPECT_EQ(model_.voiceDesignModelURL(), designFolder());
  EXPECT_EQ(defaults_.string(voiceDesignModelPathKey), designFolder().string());
}

TEST_F(ModelDeliveryControllerTest, ADownloadGoesFromZeroToItsFolder) {
  const auto delivery = controller();
  delivery->installBase(model_);
  // Checked before the event loop has run, so the install call sets this phase itself; the file
  // name is empty until a download reports.
  EXPECT_EQ(delivery->basePhase(), Phase::downloading({ModelDeliveryKind::base, 0, baseTotal, ""}));
  waitUntil([&] { return delivery->basePhase().value == Phase::Case::installed; });
  EXPECT_EQ(delivery->basePhase(), Phase::installed(baseFolder()));
  EXPECT_EQ(model_.modelURL(), baseFolder());
  EXPECT_EQ(defaults_.string(voiceDesignModelPathKey), std::nullopt);
  for (const Phase &phase : baseChanges_) {
    EXPECT_TRUE(phase.value == Phase::Case::downloading || phase == baseChanges_.back());
  }

  delivery->installVoiceDesign(model_);
  waitUntil([&] { return delivery->voiceDesignPhase().value == Phase::Case::installed; });
  EXPECT_EQ(model_.voiceDesignModelURL(), designFolder());
  EXPECT_EQ(defaults_.string(voiceDesignModelPathKey), designFolder().string());
}

TEST_F(ModelDeliveryControllerTest, AFailedDownloadShowsItsMessageAndTotal) {
  // Thrown on the worker before any bytes are written; the failure has to cross to the main thread
  // as a phase that keeps the model's total of 500.
  downloader_->onCall = [](int, const auto &) { throw ModelDeliveryError::serverStatus(503); };
  const auto delivery = controller();
  delivery->installVoiceDesign(model_);
  waitUntil([&] { return delivery->voiceDesignPhase().value == Phase::Case::failed; });
  EXPECT_EQ(delivery->voiceDesignPhase(),
            Phase::failed("The model server returned HTTP 503.", designTotal));
  EXPECT_EQ(model_.voiceDesignModelURL(), std::nullopt);
}

// The HTTP client's and the file system's own texts never reach the phase: each kind of failure
// shows the application's text.
TEST_F(ModelDeliveryControllerTest, TransportAndDiskFailuresShowTheApplicationsText) {
  using Transport = ModelDownloadTransportError;
  const auto diskError = [](int code) {
    return std::make_exception_ptr(
        fs::filesystem_error("cannot write the partial file", "/models/model.safetensors.partial",
                             std::error_code(code, std::generic_category())));
  };
  // The raw texts differ from the shown ones, so a raw text that leaks through fails the
  // comparison. The kind or the error code picks the message; Kind::other gets the general one.
  const struct {
    const char *name;
    std::exception_ptr failure;
    std::string shown;
  } cases[] = {
      {"no connection",
       std::make_exception_ptr(Transport(Transport::Kind::noConnection, 7,
                                         "Failed to connect to models.test port 443")),
       "The model server could not be reached. Check the network connection and try again."},
      {"the server's certificate",
       std::make_exception_ptr(
           Transport(Transport::Kind::serverCertificate, 35,
                     "OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number")),
       "Talvoro could not make a secure connection to the model server: its certificate was "
       "not accepted."},
      {"a proxy refusal",
       std::make_exception_ptr(
           Transport(Transport::Kind::proxyRefusal, 56, "CONNECT tunnel failed, response 407")),
       "The proxy refused the connection to the model server. Check the proxy settings."},
      {"too slow",
       std::make_exception_ptr(Transport(Transport::Kind::tooSlow, 28,
                                         "Operation too slow. Less than 1 bytes/sec transferred")),
       "The download from the model server was too slow and was stopped. Try again later."},
      {"redirects",
       std::make_exception_ptr(
           Transport(Transport::Kind::other, 47, "Maximum (5) redirects followed")),
       "The download from the model server failed. Try again later."},
      {"no space", diskError(ENOSPC),
       "There is not enough free space on the disk. Free some space and try again."},
      {"a read-only disk", diskError(EROFS),
       "This disk is read-only, so Talvoro cannot write there. Choose a place on another disk, "
       "or make this one writable."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    downloader_->onCall = [&](int, const auto &) { std::rethrow_exception(c.failure); };
    // A new controller starts at checking; a reused one would still show the last row's failure
    // and could end the wait too early.
    const auto delivery = controller();
    delivery->installVoiceDesign(model_);
    waitUntil([&] { return delivery->voiceDesignPhase().value == Phase::Case::failed; });
    EXPECT_EQ(delivery->voiceDesignPhase(), Phase::failed(c.shown, designTotal));
  }
}

TEST_F(ModelDeliveryControllerTest, CancellingShowsNotInstalledAtOnceAndAdoptsNothingLate) {
  downloader_->holds = [](int call) { return call == 0; };
  const auto delivery = controller();
  delivery->installBase(model_);
  waitUntil([&] { return downloader_->waiting() == 1; });
  delivery->cancel(ModelDeliveryKind::base);
  EXPECT_EQ(delivery->basePhase(), Phase::notInstalled(baseTotal));

  // A download that completes just before its cancellation takes effect: its result is queued
  // but not yet applied.
  delivery->installBase(model_);
  // The marker file shows that the second install is done on disk. Waiting with waitUntil() here
  // could apply its result before the cancel and lose the race under test.
  waitQueuingUntil([&] { return fs::exists(baseFolder() / ".installed.json"); });
  delivery->cancel(ModelDeliveryKind::base);
  // Both workers, the cancelled one and the one that completed, have answered.
  deliverResultsOf(2);
  // Neither the late cancellation nor the late success may change the phase or hand over the
  // folder, though its files are on disk.
  EXPECT_EQ(delivery->basePhase(), Phase::notInstalled(baseTotal));
  EXPECT_EQ(model_.modelURL(), std::nullopt);
}

TEST_F(ModelDeliveryControllerTest, ARestartCancelsTheRunningDownloadAndShowsTheNewOne) {
  downloader_->holds = [](int call) { return call == 0; };
  const auto delivery = controller();
  delivery->installBase(model_);
  waitUntil([&] { return downloader_->waiting() == 1; });
  baseChanges_.clear();
  delivery->installBase(model_);
  EXPECT_EQ(delivery->basePhase(), Phase::downloading({ModelDeliveryKind::base, 0, baseTotal, ""}));
  waitUntil([&] { return delivery->basePhase().value == Phase::Case::installed; });
  // The cancelled worker still ends while the new download runs; if its end were taken for the
  // current one, notInstalled would show over the new progress.
  for (const Phase &phase : baseChanges_) {
    EXPECT_NE(phase.value, Phase::Case::notInstalled) << "the first download's end showed";
  }
  EXPECT_EQ(delivery->basePhase(), Phase::installed(baseFolder()));
}

TEST_F(ModelDeliveryControllerTest, AFloodOfProgressReachesThePhaseCoalesced) {
  constexpr int reports = 20'000;
  downloader_->holds = [](int) { return true; };
  downloader_->onCall = [](int, const std::function<void(std::int64_t)> &progress) {
    for (int i = 1; i <= reports; ++i) {
      // The value climbs from 0 to half of the total: the last report gives 20'000 × 1000 / 20'000
      // / 2 = 500. The product is 64 bits wide, as baseTotal is.
      progress(i * baseTotal / reports / 2);
    }
  };
  const auto delivery = controller();
  delivery->installBase(model_);
  const Phase newest =
      Phase::downloading({ModelDeliveryKind::base, baseTotal / 2, baseTotal, "model.safetensors"});
  // The held download keeps this phase on show; otherwise installed could replace it before the
  // check. The last value must arrive even though reports are merged.
  waitUntil([&] { return downloader_->waiting() == 1 && delivery->basePhase() == newest; });
  // Fewer than 1000 changes for 20'000 reports.
  EXPECT_LT(baseChanges_.size(), std::size_t(reports / 20));

  downloader_->release();
  waitUntil([&] { return delivery->basePhase().value == Phase::Case::installed; });
}

TEST_F(ModelDeliveryControllerTest, ADownloadWhoseApplicationModelIsGoneChangesNothing) {
  downloader_->holds = [](int) { return true; };
  const auto delivery = controller();
  // A separate model and not the fixture's, so that it can be destroyed while the download is
  // held.
  auto model = std::make_unique<FakeAppModel>();
  delivery->installBase(*model);
  waitUntil([&] { return downloader_->waiting() == 1; });
  model.reset();
  downloader_->release();
  deliverResultsOf(1);
  EXPECT_TRUE(fs::exists(baseFolder() / ".installed.json"));
  // The delivery finished on disk, but with the model gone its result is not applied, so the phase
  // stays where it was even after the worker's posts are delivered.
  EXPECT_EQ(delivery->basePhase().value, Phase::Case::downloading);
}

} // namespace
