#include "TalvoroCore/ModelStorage/CancellationError.h"
#include "TalvoroCore/ModelStorage/CurlRangeDownloader.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryService.h"
#include "TalvoroCore/ModelStorage/SystemModelDiskCapacityProvider.h"

#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestModelFolder.h"

#include "tests/Support/DeliveryResources.h"
#include "tests/Support/TemporaryFolder.h"
#include "tests/TalvoroCore/ModelStorage/LoopbackModelServers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;
using DeliveryResources::baseRevision;
using DeliveryResources::designRevision;

namespace {

std::string readFile(const fs::path &file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Every file below `folder`, by its path relative to it.
DeliveryResources::Files filesBelow(const fs::path &folder) {
  DeliveryResources::Files files;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).generic_string()] = readFile(entry.path());
    }
  }
  return files;
}

// The loopback downloader, noting where each request to each address started.
class RecordingDownloader final : public ModelRangeDownloading {
public:
  void download(const ModelDownloadRequest &request, const fs::path &partialFile,
                std::int64_t expectedSize, std::int64_t resumeOffset,
                const std::function<void(std::int64_t)> &progress, std::stop_token stop) override {
    offsets[request.url].push_back(resumeOffset);
    curl_.download(request, partialFile, expectedSize, resumeOffset, progress, stop);
  }

  std::map<std::string, std::vector<std::int64_t>> offsets;

private:
  CurlRangeDownloader curl_{{1, std::chrono::milliseconds(0)},
                            CurlRangeDownloader::AllowLoopbackHTTP{}};
};

TEST(ModelDeliveryEndToEnd, AGeneratedModelInstallsFromNginxResumesAndLoads) {
  const TemporaryFolder folder;
  const fs::path published = folder.path() / "www" / "v1" / "base" / baseRevision;
  talvoro::testmodels::writeTestModelFolder(published, {});
  talvoro::testmodels::writeTestCodec(published, talvoro::testmodels::smallCodecConfig(), 5);
  const DeliveryResources::Files files = filesBelow(published);
  ASSERT_TRUE(files.contains("speech_tokenizer/model.safetensors"));
  const DeliveryResources::Files design = {{"model.safetensors", "unused"}};
  DeliveryResources::write(folder.path() / "Resources", files, design);

  const NginxModelServer server(folder.path() / "www");
  const auto downloader = std::make_shared<RecordingDownloader>();
  ModelDeliveryService service(
      ModelDeliveryCatalog::bundled(ModelResources(folder.path() / "Resources")),
      folder.path() / "Models", server.address() + "/v1", downloader,
      std::make_shared<SystemModelDiskCapacityProvider>(), 3);
  const fs::path installed = folder.path() / "Models" / "base" / baseRevision;

  // Interrupted halfway through the main weights.
  const std::int64_t before = std::int64_t(files.at("config.json").size());
  const std::int64_t weights = std::int64_t(files.at("model.safetensors").size());
  std::stop_source stop;
  EXPECT_THROW(service.install(
                   ModelDeliveryKind::base,
                   [&](const ModelDeliveryProgress &report) {
                     if (report.currentFile == "model.safetensors" &&
                         report.receivedBytes - before >= weights / 2) {
                       stop.request_stop();
                     }
                   },
                   stop.get_token()),
               CancellationError);
  const auto partialSize = fs::file_size(installed / "model.safetensors.partial");
  EXPECT_GT(partialSize, 0u);
  EXPECT_LT(partialSize, std::uintmax_t(weights));
  EXPECT_EQ(service.installedURL(ModelDeliveryKind::base), std::nullopt);

  std::vector<ModelDeliveryProgress> reports;
  EXPECT_EQ(
      service.install(ModelDeliveryKind::base,
                      [&](const ModelDeliveryProgress &report) { reports.push_back(report); }),
      installed);
  const auto &weightsOffsets =
      downloader->offsets[server.address() + "/v1/base/" + baseRevision + "/model.safetensors"];
  EXPECT_EQ(weightsOffsets, (std::vector<std::int64_t>{0, std::int64_t(partialSize)}));
  EXPECT_EQ(reports.back().receivedBytes, reports.back().totalBytes);
  EXPECT_EQ(filesBelow(installed).size(), files.size() + 1); // and the receipt
  const auto receipt = nlohmann::json::parse(readFile(installed / ".installed.json"));
  EXPECT_EQ(receipt["modelID"], "base");
  EXPECT_EQ(receipt["revision"], baseRevision);
  EXPECT_EQ(service.installedURL(ModelDeliveryKind::base), installed);

  testing::internal::CaptureStdout(); // the loading notices
  std::shared_ptr<qwen3tts::Qwen3TTSModel> model;
  EXPECT_NO_THROW(model = qwen3tts::Qwen3TTSModel::fromPretrained(installed));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->speechTokenizer);
}

// A server that will not resume a partial file refuses the same range on every attempt: the
// file starts again from its beginning instead, within the same install.
TEST(ModelDeliveryEndToEnd, APartialTheServerWillNotResumeIsFetchedAgainFromItsBeginning) {
  std::string weights(4000, '\0');
  for (std::size_t index = 0; index < weights.size(); ++index) {
    weights[index] = char('a' + index % 26);
  }
  const struct {
    const char *name;
    ScriptedModelServer::Reply refusal;
  } cases[] = {
      {"416", ScriptedModelServer::reply(416, {"Content-Range: bytes */4000"}, "")},
      {"206 from the start",
       ScriptedModelServer::reply(206, {"Content-Range: bytes 0-3999/4000"}, weights)},
      {"206 from further on",
       ScriptedModelServer::reply(206, {"Content-Range: bytes 2000-3999/4000"},
                                  weights.substr(2000))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryFolder folder;
    DeliveryResources::write(folder.path() / "Resources",
                             DeliveryResources::Files{{"model.safetensors", weights}},
                             DeliveryResources::Files{{"model.safetensors", "unused"}});
    const ScriptedModelServer server([&](const std::string &head) {
      return headerValue(head, "Range").empty() ? ScriptedModelServer::reply(200, {}, weights)
                                                : c.refusal;
    });
    ModelDeliveryService service(
        ModelDeliveryCatalog::bundled(ModelResources(folder.path() / "Resources")),
        folder.path() / "Models", server.address() + "/v1",
        std::make_shared<CurlRangeDownloader>(
            CurlRangeDownloader::Configuration{1, std::chrono::milliseconds(0)},
            CurlRangeDownloader::AllowLoopbackHTTP{}),
        std::make_shared<SystemModelDiskCapacityProvider>(), 3);
    const fs::path installed = folder.path() / "Models" / "base" / baseRevision;
    fs::create_directories(installed);
    std::ofstream(installed / "model.safetensors.partial", std::ios::binary) << "stale";

    EXPECT_EQ(service.install(ModelDeliveryKind::base, [](const ModelDeliveryProgress &) {}),
              installed);
    EXPECT_EQ(readFile(installed / "model.safetensors"), weights);
    std::vector<std::string> ranges;
    for (const std::string &head : server.requests()) {
      ranges.push_back(headerValue(head, "Range"));
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=5-", ""}));
  }
}

} // namespace
