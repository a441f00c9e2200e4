#include "TalvoroCore/ModelStorage/ModelDeliveryService.h"

#include "TalvoroCore/Foundation/Date.h"
#include "TalvoroCore/ModelStorage/CancellationError.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"

#include "tests/Support/DeliveryResources.h"
#include "tests/Support/TemporaryFolder.h"
#include "tests/TalvoroCore/TemporaryHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = ModelDeliveryError::Kind;

namespace {

using DeliveryResources::baseRevision;
using DeliveryResources::designRevision;
const std::string server = "https://models.test/v1";

// The files of the two test models, as the server holds them.
const std::map<std::string, std::string> baseFiles = {
    {"config.json", std::string(100, 'c')},
    {"model.safetensors", std::string(4000, 'm')},
    {"speech_tokenizer/model.safetensors", std::string(2000, 's')},
};
const std::map<std::string, std::string> designFiles = {
    {"model.safetensors", std::string(300, 'd')}};

std::string remoteFor(const std::string &kind, const std::string &revision,
                      const std::string &path) {
  return server + "/" + kind + "/" + revision + "/" + path;
}

// A model server in memory: serves each file in four chunks, or does what the test scripted for
// the next requests. Every request is recorded.
class FakeDownloader final : public ModelRangeDownloading {
public:
  enum class Action { serve, corrupt, fail, block, halfThenFail, onRequest, overrun };

  struct Request {
    std::string url;
    std::int64_t offset;
  };

  FakeDownloader() {
    for (const auto &[path, bytes] : baseFiles) {
      content[remoteFor("base", baseRevision, path)] = bytes;
    }
    for (const auto &[path, bytes] : designFiles) {
      content[remoteFor("voice-design", designRevision, path)] = bytes;
    }
  }

  void download(const ModelDownloadRequest &request, const fs::path &partialFile,
                std::int64_t expectedSize, std::int64_t resumeOffset,
                const std::function<void(std::int64_t)> &progress, std::stop_token stop) override {
    Action action = Action::serve;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back({request.url, resumeOffset});
      if (!script.empty()) {
        action = script.front();
        script.erase(script.begin());
      }
    }
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    const std::string &bytes = content.at(request.url);
    EXPECT_EQ(std::int64_t(bytes.size()), expectedSize);
    switch (action) {
    case Action::fail:
      throw ModelDeliveryError::serverStatus(500 + int(requests().size()));
    case Action::block:
      waitForStop(stop);
      throw CancellationError();
    case Action::onRequest:
      hook();
      break;
    default:
      break;
    }
    std::string body = bytes;
    if (action == Action::corrupt) {
      body[body.size() / 2] ^= 1;
    }
    if (action == Action::overrun) { // a downloader that let a too-long reply through
      body += "!";
    }
    const std::int64_t end = action == Action::halfThenFail ? expectedSize / 2
                             : action == Action::overrun    ? expectedSize + 1
                                                            : expectedSize;
    std::fstream file(partialFile,
                      std::ios::binary | std::ios::in | std::ios::out |
                          (fs::exists(partialFile) ? std::ios::openmode() : std::ios::trunc));
    file.seekp(resumeOffset);
    const std::int64_t chunk = std::max<std::int64_t>(1, expectedSize / 4);
    for (std::int64_t at = resumeOffset; at < end; at += chunk) {
      const std::int64_t count = std::min(chunk, end - at);
      file.write(body.data() + at, count);
      file.flush();
      progress(at + count);
    }
    if (action == Action::halfThenFail) {
      throw ModelDeliveryError::incompleteFile(partialFile.filename().string());
    }
    if (action == Action::overrun) {
      throw ModelDeliveryError::invalidResponse();
    }
  }

  std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until a request is blocked (Action::block).
  void waitUntilBlocked(int count = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocked_ >= count; });
  }

  std::map<std::string, std::string> content;
  std::vector<Action> script;
  std::function<void()> hook;

private:
  void waitForStop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, stop, [] { return false; });
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Request> requests_;
  int blocked_ = 0;
};

class FakeCapacity final : public ModelDiskCapacityProviding {
public:
  std::int64_t availableCapacity(const fs::path &folder) const override {
    asked.push_back(folder);
    return available;
  }
  std::int64_t available = INT64_MAX;
  mutable std::vector<fs::path> asked;
};

// Records each pause; a stop requested before or during one ends it.
class FakeClock final : public MonotonicClock {
public:
  bool sleep(std::chrono::milliseconds duration, std::stop_token stop) override {
    pauses.push_back(duration.count());
    if (onPause) {
      onPause();
    }
    return !stop.stop_requested();
  }
  std::vector<std::int64_t> pauses;
  std::function<void()> onPause;
};

std::int64_t totalOf(const std::map<std::string, std::string> &files) {
  std::int64_t total = 0;
  for (const auto &entry : files) {
    total += std::int64_t(entry.second.size());
  }
  return total;
}

void writeResources(const fs::path &folder) {
  DeliveryResources::write(folder, baseFiles, designFiles);
}

class ModelDeliveryServiceTest : public TemporaryHomeTest {
protected:
  void SetUp() override {
    TemporaryHomeTest::SetUp();
    writeResources(resources());
    service_ = makeService();
  }

  fs::path resources() const { return home() / "Resources"; }
  fs::path storage() const { return home() / "Models"; }
  fs::path baseFolder() const { return storage() / "base" / baseRevision; }

  std::unique_ptr<ModelDeliveryService> makeService() {
    return std::make_unique<ModelDeliveryService>(
        ModelDeliveryCatalog::bundled(ModelResources(resources())), storage(), server, downloader_,
        capacity_, 3, clock_);
  }

  // Installs `kind`, keeping every report; the error's kind or "ok".
  std::string install(ModelDeliveryKind kind = ModelDeliveryKind::base, std::stop_token stop = {}) {
    try {
      const fs::path folder = service_->install(
          kind,
          [&](const ModelDeliveryProgress &report) {
            const std::lock_guard lock(reportsMutex_);
            reports_.push_back(report);
          },
          stop);
      EXPECT_EQ(folder, kind == ModelDeliveryKind::base
                            ? baseFolder()
                            : storage() / "voice-design" / designRevision);
      return "ok";
    } catch (const ModelDeliveryError &error) {
      lastError_ = error;
      return error.what();
    } catch (const CancellationError &) {
      return "cancelled";
    }
  }

  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> paths;
    for (const auto &request : downloader_->requests()) {
      paths.push_back(request.url.substr(remoteFor("base", baseRevision, "").size()));
    }
    return paths;
  }

  json receipt() const { return json::parse(readText(baseFolder() / ".installed.json")); }

  std::shared_ptr<FakeDownloader> downloader_ = std::make_shared<FakeDownloader>();
  std::shared_ptr<FakeCapacity> capacity_ = std::make_shared<FakeCapacity>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<ModelDeliveryService> service_;
  std::mutex reportsMutex_;
  std::vector<ModelDeliveryProgress> reports_;
  std::optional<ModelDeliveryError> lastError_;
};

const std::int64_t baseTotal = totalOf(baseFiles);

TEST_F(ModelDeliveryServiceTest, InstallsEveryFileThenTheReceiptAndRecognisesItWithoutHashing) {
  EXPECT_EQ(service_->installedURL(ModelDeliveryKind::base), std::nullopt);
  ASSERT_EQ(install(), "ok");

  EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"config.json", "model.safetensors",
                                                        "speech_tokenizer/model.safetensors"}));
  for (const auto &[path, bytes] : baseFiles) {
    EXPECT_EQ(readText(baseFolder() / path), bytes) << path;
    EXPECT_FALSE(fs::exists(baseFolder() / (path + ".partial"))) << path;
  }
  EXPECT_EQ(capacity_->asked, std::vector<fs::path>{storage()});

  // Chunk reports count the files before; the last one closes the install.
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front(),
            (ModelDeliveryProgress{ModelDeliveryKind::base, 25, baseTotal, "config.json"}));
  EXPECT_EQ(reports_.back(),
            (ModelDeliveryProgress{ModelDeliveryKind::base, baseTotal, baseTotal, ""}));
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    EXPECT_LE(reports_[i - 1].receivedBytes, reports_[i].receivedBytes);
  }

  const std::string text = readText(baseFolder() / ".installed.json");
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  const json written = json::parse(text);
  EXPECT_EQ(written.size(), 5u);
  EXPECT_EQ(written["schemaVersion"], 1);
  EXPECT_EQ(written["modelID"], "base");
  EXPECT_EQ(written["repository"], "owner/base");
  EXPECT_EQ(written["revision"], baseRevision);
  const double now = Date::now().timeIntervalSinceReferenceDate();
  EXPECT_NEAR(written["installedAt"].get<double>(), now, 60);

  // Same sizes, other bytes: recognised from the receipt and the sizes alone.
  writeText(baseFolder() / "model.safetensors", std::string(4000, 'x'));
  reports_.clear();
  EXPECT_EQ(service_->installedURL(ModelDeliveryKind::base), baseFolder());
  ASSERT_EQ(install(), "ok");
  EXPECT_EQ(downloader_->requests().size(), 3u);
  EXPECT_EQ(reports_, (std::vector<ModelDeliveryProgress>{
                          {ModelDeliveryKind::base, baseTotal, baseTotal, ""}}));
}

TEST_F(ModelDeliveryServiceTest, AReceiptThatDoesNotMatchCountsAsNotInstalled) {
  ASSERT_EQ(install(), "ok");
  const std::string good = readText(baseFolder() / ".installed.json");
  const auto rewrite = [&](const char *key, json value) {
    return [this, key, value] {
      json changed = receipt();
      value.is_null() ? (void)changed.erase(key) : (void)(changed[key] = value);
      writeText(baseFolder() / ".installed.json", changed.dump());
    };
  };
  const auto write = [&](std::string text) {
    return [this, text] { writeText(baseFolder() / ".installed.json", text); };
  };
  const struct {
    const char *what;
    std::function<void()> change;
  } cases[] = {
      {"schema 2", rewrite("schemaVersion", 2)},
      {"other model", rewrite("modelID", "voice-design")},
      {"other revision", rewrite("revision", designRevision)},
      {"other repository", rewrite("repository", "owner/other")},
      {"no date", rewrite("installedAt", nullptr)},
      {"date as text", rewrite("installedAt", "today")},
      {"schema as text", rewrite("schemaVersion", "1")},
      {"empty", write("")},
      {"not JSON", write("{schemaVersion: 1")},
      {"an array", write("[1]")},
      {"a folder",
       [&] {
         fs::remove(baseFolder() / ".installed.json");
         fs::create_directory(baseFolder() / ".installed.json");
       }},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.what);
    std::error_code ignored;
    fs::remove_all(baseFolder() / ".installed.json", ignored);
    writeText(baseFolder() / ".installed.json", good);
    row.change();
    EXPECT_EQ(service_->installedURL(ModelDeliveryKind::base), std::nullopt);
    if (!fs::is_directory(baseFolder() / ".installed.json")) {
      // The valid files are kept and a fresh receipt written.
      ASSERT_EQ(install(), "ok");
      EXPECT_EQ(downloader_->requests().size(), 3u);
      EXPECT_EQ(service_->installedURL(ModelDeliveryKind::base), baseFolder());
    }
  }

  fs::remove_all(baseFolder() / ".installed.json");
  writeText(baseFolder() / ".installed.json", good);
  for (const char *change : {"shorter", "missing"}) {
    SCOPED_TRACE(change);
    const std::string original = readText(baseFolder() / "config.json");
    std::string(change) == "missing" ? (void)fs::remove(baseFolder() / "config.json")
                                     : writeText(baseFolder() / "config.json", "{}");
    EXPECT_EQ(service_->installedURL(ModelDeliveryKind::base), std::nullopt);
    writeText(baseFolder() / "config.json", original);
    EXPECT_EQ(service_->installedURL(ModelDeliveryKind::base), baseFolder());
  }
}

TEST_F(ModelDeliveryServiceTest, RefusesTooLittleSpaceBeforeAnyDownload) {
  // A lock of one large file: the catalog only needs its size and digest.
  json lock = DeliveryResources::integrityLock("owner/base", baseRevision, {});
  lock["files"].push_back(
      {{"path", "model.safetensors"}, {"bytes", 1'000'000'000}, {"sha256", std::string(64, 'a')}});
  DeliveryResources::write(
      resources(), lock,
      DeliveryResources::integrityLock("owner/design", designRevision, designFiles));
  service_ = makeService();
  capacity_->available = 1'400'000'000;
  ASSERT_EQ(install(), "Not enough free space. Talvoro needs 1.54 GB; 1.4 GB is available.");
  EXPECT_EQ(lastError_->kind(), Kind::insufficientDisk);
  EXPECT_EQ(lastError_->required(), 1'000'000'000 + 536'870'912);
  EXPECT_EQ(lastError_->available(), 1'400'000'000);
  EXPECT_TRUE(downloader_->requests().empty());
  EXPECT_TRUE(reports_.empty());

  // Bytes already in a partial file are not missing.
  writeText(baseFolder() / "model.safetensors.partial", std::string(400'000, 'm'));
  capacity_->available = 1'000'000'000 - 400'000 + 536'870'912 - 1;
  lastError_.reset();
  EXPECT_NE(install(), "ok");
  ASSERT_TRUE(lastError_);
  EXPECT_EQ(lastError_->required(), 1'000'000'000 - 400'000 + 536'870'912);
}

TEST_F(ModelDeliveryServiceTest, RetriesAfterPausesOfAQuarterSecondMore) {
  using Action = FakeDownloader::Action;
  downloader_->script = {Action::fail, Action::fail};
  ASSERT_EQ(install(), "ok");
  EXPECT_EQ(clock_->pauses, (std::vector<std::int64_t>{250, 500}));
  EXPECT_EQ(requestedPaths().size(), 5u);

  fs::remove_all(storage());
  clock_->pauses.clear();
  downloader_->script = {Action::fail, Action::fail, Action::fail};
  EXPECT_EQ(install(), "The model server returned HTTP 508.");
  EXPECT_EQ(clock_->pauses, (std::vector<std::int64_t>{250, 500}));
  EXPECT_FALSE(fs::exists(baseFolder() / ".installed.json"));
}

TEST_F(ModelDeliveryServiceTest, ABadDownloadIsRemovedAndFetchedAgain) {
  using Action = FakeDownloader::Action;
  downloader_->script = {Action::corrupt};
  ASSERT_EQ(install(), "ok");
  EXPECT_EQ(requestedPaths(),
            (std::vector<std::string>{"config.json", "config.json", "model.safetensors",
                                      "speech_tokenizer/model.safetensors"}));
  EXPECT_EQ(downloader_->requests()[1].offset, 0);

  fs::remove_all(storage());
  downloader_->script = {Action::corrupt, Action::corrupt, Action::corrupt};
  EXPECT_EQ(install(), "The downloaded model file config.json did not pass validation.");
  EXPECT_FALSE(fs::exists(baseFolder() / "config.json.partial"));
}

TEST_F(ModelDeliveryServiceTest, APartialFileLeftLongerThanTheFileIsFetchedAgainFromItsStart) {
  using Action = FakeDownloader::Action;
  downloader_->script = {Action::overrun, Action::overrun, Action::overrun};
  EXPECT_EQ(install(), "The model server returned an invalid response.");
  const auto requests = downloader_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto &request : requests) {
    EXPECT_EQ(request.offset, 0);
  }

  downloader_->script = {Action::overrun};
  ASSERT_EQ(install(), "ok");
  EXPECT_EQ(readText(baseFolder() / "config.json"), baseFiles.at("config.json"));
}

TEST_F(ModelDeliveryServiceTest, UsesWhatEarlierRunsLeftOnDisk) {
  const std::string model = baseFiles.at("model.safetensors");
  const std::string config = baseFiles.at("config.json");
  // A complete partial, a half partial, and a final file of the right size but wrong bytes.
  writeText(baseFolder() / "config.json.partial", config);
  writeText(baseFolder() / "model.safetensors.partial", model.substr(0, 1000));
  writeText(baseFolder() / "speech_tokenizer/model.safetensors", std::string(2000, '?'));
  writeText(baseFolder() / "speech_tokenizer/model.safetensors.partial", std::string(2001, 's'));
  ASSERT_EQ(install(), "ok");
  const auto requests = downloader_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requestedPaths()[0], "model.safetensors");
  EXPECT_EQ(requests[0].offset, 1000);
  EXPECT_EQ(requestedPaths()[1], "speech_tokenizer/model.safetensors");
  EXPECT_EQ(requests[1].offset, 0);
  for (const auto &[path, bytes] : baseFiles) {
    EXPECT_EQ(readText(baseFolder() / path), bytes) << path;
  }
  // The committed partial makes no report of its own; its bytes show in the next one.
  EXPECT_EQ(reports_.front(), (ModelDeliveryProgress{ModelDeliveryKind::base, 100 + 2000, baseTotal,
                                                     "model.safetensors"}));
}

TEST_F(ModelDeliveryServiceTest, AFileChangedBeforeTheFinalCheckLeavesNoReceipt) {
  downloader_->script = {FakeDownloader::Action::serve, FakeDownloader::Action::onRequest};
  downloader_->hook = [&] { writeText(baseFolder() / "config.json", std::string(100, '!')); };
  EXPECT_EQ(install(), "The downloaded model file config.json did not pass validation.");
  EXPECT_FALSE(fs::exists(baseFolder() / ".installed.json"));
}

TEST_F(ModelDeliveryServiceTest, CancellingEndsAtOnceAndKeepsThePartialBytes) {
  using Action = FakeDownloader::Action;
  {
    std::stop_source stop;
    downloader_->script = {Action::halfThenFail};
    clock_->onPause = [&] { stop.request_stop(); };
    EXPECT_EQ(install(ModelDeliveryKind::base, stop.get_token()), "cancelled");
    EXPECT_EQ(downloader_->requests().size(), 1u);
    EXPECT_EQ(fs::file_size(baseFolder() / "config.json.partial"), 50u);
    clock_->onPause = nullptr;
  }
  {
    std::stop_source stop;
    downloader_->script = {Action::block};
    std::thread canceller([&] {
      downloader_->waitUntilBlocked();
      stop.request_stop();
    });
    EXPECT_EQ(install(ModelDeliveryKind::base, stop.get_token()), "cancelled");
    canceller.join();
    EXPECT_EQ(downloader_->requests().size(), 2u);
    EXPECT_TRUE(clock_->pauses.size() == 1u);
  }
  ASSERT_EQ(install(), "ok");
  EXPECT_EQ(downloader_->requests()[2].offset, 50);
}

TEST_F(ModelDeliveryServiceTest, InstallsOfOneKindTakeTurnsWhileTheOtherKindGoesOn) {
  downloader_->script = {FakeDownloader::Action::block};
  std::stop_source firstStop;
  std::string first;
  std::thread firstInstall(
      [&] { first = install(ModelDeliveryKind::base, firstStop.get_token()); });
  downloader_->waitUntilBlocked();

  // While the base download waits, the other model installs and a lookup answers.
  EXPECT_EQ(install(ModelDeliveryKind::voiceDesign), "ok");
  EXPECT_EQ(service_->installedURL(ModelDeliveryKind::base), std::nullopt);

  std::string second;
  std::thread secondInstall([&] { second = install(ModelDeliveryKind::base); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service_->waitingInstalls() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(service_->waitingInstalls(), 1);
  EXPECT_EQ(downloader_->requests().size(), 2u); // the blocked one and the voice-design file
  firstStop.request_stop();
  firstInstall.join();
  secondInstall.join();
  EXPECT_EQ(first, "cancelled");
  EXPECT_EQ(second, "ok");
  EXPECT_EQ(service_->installedURL(ModelDeliveryKind::base), baseFolder());
}

TEST(ModelDeliveryServiceURLTest, JoinsTheBaseTheRemoteFolderAndEachPathComponent) {
  const struct {
    const char *base;
    const char *path;
    const char *url;
  } cases[] = {
      {"https://h.test/v1", "speech_tokenizer/model.safetensors",
       "https://h.test/v1/base/r1/speech_tokenizer/model.safetensors"},
      {"https://h.test/v1/", "config.json", "https://h.test/v1/base/r1/config.json"},
      {"https://h.test", "config.json", "https://h.test/base/r1/config.json"},
      {"https://h.test/v1", "a b/c#d?.json", "https://h.test/v1/base/r1/a%20b/c%23d%3F.json"},
  };
  const TemporaryFolder folder;
  writeResources(folder.path());
  for (const auto &row : cases) {
    const ModelDeliveryService service(ModelDeliveryCatalog::bundled(ModelResources(folder.path())),
                                       folder.path(), row.base, nullptr, nullptr, 3);
    ModelDeliveryCatalog::Model model;
    model.remoteDirectory = "base/r1";
    EXPECT_EQ(service.remoteURL(model, {row.path, 1, ""}), row.url);
  }
}

class ModelDeliveryServiceLiveTest : public TemporaryHomeTest {};

TEST_F(ModelDeliveryServiceLiveTest, TakesTheConfiguredAddressOnlyWhenItIsASafeHttpsOne) {
  writeResources(home() / "Resources");
  const struct {
    std::optional<std::string> configured;
    const char *baseURL; // none: refused
  } cases[] = {
      {std::nullopt, "https://models.talvoro.app/v1"},
      {"   \n\t", "https://models.talvoro.app/v1"},
      {" https://mirror.test/v1\n", "https://mirror.test/v1"},
      {"HTTPS://mirror.test:8443/models", "https://mirror.test:8443/models"},
      {"https://mirror.test", "https://mirror.test/"},
      {"http://mirror.test/v1", nullptr},
      {"https:///v1", nullptr},
      {"https://mirror.test/v1?x=1", nullptr},
      {"https://mirror.test/v1#top", nullptr},
      {"https://user@mirror.test/v1", nullptr},
      {"https://user:secret@mirror.test/v1", nullptr},
      {"mirror.test/v1", nullptr},
      {"https://mirror .test/v1", nullptr},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.configured.value_or("(none)"));
    if (row.baseURL) {
      const auto service =
          ModelDeliveryService::live(ModelResources(home() / "Resources"), row.configured);
      EXPECT_EQ(service->baseURL(), row.baseURL);
      EXPECT_EQ(service->storageRoot(), home() / "data" / "Talvoro" / "Models");
    } else {
      try {
        ModelDeliveryService::live(ModelResources(home() / "Resources"), row.configured);
        ADD_FAILURE() << "accepted";
      } catch (const ModelDeliveryError &error) {
        EXPECT_STREQ(error.what(), "The model download manifest is invalid: invalid base URL");
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(home() / "data"));

  fs::remove_all(home() / "Resources");
  try {
    ModelDeliveryService::live(ModelResources(home() / "Resources"), std::nullopt);
    ADD_FAILURE() << "built without a manifest";
  } catch (const ModelDeliveryError &error) {
    EXPECT_EQ(error.kind(), Kind::missingManifest);
  }
}

} // namespace
