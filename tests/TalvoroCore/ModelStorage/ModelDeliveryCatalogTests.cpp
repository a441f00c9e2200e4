#include "TalvoroCore/ModelStorage/DeliveryManifest.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryCatalog.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string baseRevision(40, 'a');
const std::string designRevision(40, 'b');
const std::string digest = std::string(32, 'A') + std::string(32, '0');

json lockFile(const std::string &path, std::int64_t bytes, const std::string &sha256 = digest) {
  return {{"path", path}, {"bytes", bytes}, {"sha256", sha256}};
}

// A valid manifest and its two locks, changed by each case before they are written.
struct Resources {
  json manifest = {{"schemaVersion", 1},
                   {"models",
                    {{{"id", "base"},
                      {"required", true},
                      {"lockResource", "ModelLock"},
                      {"remoteDirectory", "base/" + baseRevision},
                      {"totalBytes", 300}},
                     {{"id", "voice-design"},
                      {"required", false},
                      {"lockResource", "VoiceDesignModelLock"},
                      {"remoteDirectory", "voice-design/" + designRevision},
                      {"totalBytes", 7}}}}};
  json baseLock = {
      {"schemaVersion", 1},
      {"repository", "owner/base"},
      {"revision", baseRevision},
      {"files",
       {lockFile("config.json", 100), lockFile("speech_tokenizer/model.safetensors", 200),
        lockFile("__bundled__/QwenTokenizer.json", 0, "not a digest")}}};
  json designLock = {{"schemaVersion", 1},
                     {"repository", "owner/design"},
                     {"revision", designRevision},
                     {"files", {lockFile("model.safetensors", 7)}}};
  bool writesManifest = true;
  std::string manifestFolder = "Model";

  json &baseEntry() { return manifest["models"][0]; }
  json &baseFiles() { return baseLock["files"]; }
};

class ModelDeliveryCatalogTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvoro-catalog-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  ModelDeliveryCatalog build(const Resources &resources) {
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "Model");
    if (resources.writesManifest) {
      fs::create_directories(folder_ / resources.manifestFolder);
      std::ofstream(folder_ / resources.manifestFolder / "ModelDeliveryManifest.json")
          << resources.manifest.dump();
    }
    std::ofstream(folder_ / "Model" / "ModelLock.json") << resources.baseLock.dump();
    std::ofstream(folder_ / "VoiceDesignModelLock.json") << resources.designLock.dump();
    return ModelDeliveryCatalog::bundled(ModelResources(folder_));
  }

  // The English message of the failure of building from `resources`, or "built".
  std::string failure(const Resources &resources) {
    try {
      build(resources);
      return "built";
    } catch (const DeliveryManifestDecodingError &) {
      return "undecodable manifest";
    } catch (const std::exception &error) {
      return error.what();
    }
  }

  fs::path folder_;
};

TEST_F(ModelDeliveryCatalogTest, BuildsBothModelsWithoutBundledFiles) {
  Resources resources;
  resources.manifestFolder = "."; // found at the top when the Model folder lacks it
  const ModelDeliveryCatalog catalog = build(resources);
  const auto &base = catalog.model(ModelDeliveryKind::base);
  EXPECT_EQ(base.kind, ModelDeliveryKind::base);
  EXPECT_TRUE(base.required);
  EXPECT_EQ(base.repository, "owner/base");
  EXPECT_EQ(base.revision, baseRevision);
  EXPECT_EQ(base.remoteDirectory, "base/" + baseRevision);
  EXPECT_EQ(base.totalBytes, 300);
  const std::string lowerDigest = std::string(32, 'a') + std::string(32, '0');
  EXPECT_EQ(base.files, (std::vector<ModelDeliveryCatalog::Model::File>{
                            {"config.json", 100, lowerDigest},
                            {"speech_tokenizer/model.safetensors", 200, lowerDigest}}));
  const auto &design = catalog.model(ModelDeliveryKind::voiceDesign);
  EXPECT_FALSE(design.required);
  EXPECT_EQ(design.totalBytes, 7);
  EXPECT_EQ(catalog.schemaVersion(), 1);
}

TEST_F(ModelDeliveryCatalogTest, AllBundledLockGivesAnEmptyModel) {
  Resources resources;
  resources.designLock["files"] = {lockFile("__bundled__/QwenTokenizer.json", 5)};
  resources.manifest["models"][1]["totalBytes"] = 0;
  const ModelDeliveryCatalog catalog = build(resources);
  const auto &design = catalog.model(ModelDeliveryKind::voiceDesign);
  EXPECT_TRUE(design.files.empty());
  EXPECT_EQ(design.totalBytes, 0);
}

TEST_F(ModelDeliveryCatalogTest, RefusesEachFaultWithItsMessage) {
  const std::string invalid = "The model download manifest is invalid: ";
  const struct {
    const char *name;
    std::function<void(Resources &)> change;
    std::string failure;
  } cases[] = {
      {"no manifest", [](Resources &r) { r.writesManifest = false; },
       "The model download manifest is missing. Reinstall Talvoro."},
      {"manifest not JSON", [](Resources &r) { r.manifest = "{"; }, "undecodable manifest"},
      {"required missing", [](Resources &r) { r.baseEntry().erase("required"); },
       "undecodable manifest"},
      {"total as text", [](Resources &r) { r.baseEntry()["totalBytes"] = "300"; },
       "undecodable manifest"},
      {"schema 2 before any lock",
       [](Resources &r) {
         r.manifest["schemaVersion"] = 2;
         r.baseEntry()["lockResource"] = "NoSuchLock";
       },
       invalid + "unsupported schema"},
      {"id in other case", [](Resources &r) { r.baseEntry()["id"] = "Base"; },
       invalid + "unknown or duplicate model id"},
      {"base twice", [](Resources &r) { r.manifest["models"][1] = r.baseEntry(); },
       invalid + "unknown or duplicate model id"},
      {"lock resource absent", [](Resources &r) { r.baseEntry()["lockResource"] = "NoSuchLock"; },
       invalid + "missing NoSuchLock.json"},
      {"lock schema 2", [](Resources &r) { r.baseLock["schemaVersion"] = 2; },
       invalid + "invalid ModelLock.json"},
      {"empty repository", [](Resources &r) { r.baseLock["repository"] = ""; },
       invalid + "invalid ModelLock.json"},
      {"empty revision", [](Resources &r) { r.designLock["revision"] = ""; },
       invalid + "invalid VoiceDesignModelLock.json"},
      {"remote folder with trailing slash",
       [](Resources &r) { r.baseEntry()["remoteDirectory"] = "base/" + baseRevision + "/"; },
       invalid + "remote directory is not pinned"},
      {"remote folder of another revision",
       [](Resources &r) { r.baseEntry()["remoteDirectory"] = "base/" + designRevision; },
       invalid + "remote directory is not pinned"},
      {"zero bytes", [](Resources &r) { r.baseFiles()[0]["bytes"] = 0; },
       invalid + "invalid file config.json"},
      {"negative bytes", [](Resources &r) { r.baseFiles()[0]["bytes"] = -1; },
       invalid + "invalid file config.json"},
      {"digest of 63", [](Resources &r) { r.baseFiles()[0]["sha256"] = std::string(63, 'a'); },
       invalid + "invalid file config.json"},
      {"digest of 65", [](Resources &r) { r.baseFiles()[0]["sha256"] = std::string(65, 'a'); },
       invalid + "invalid file config.json"},
      {"digest with g",
       [](Resources &r) { r.baseFiles()[0]["sha256"] = "g" + std::string(63, 'a'); },
       invalid + "invalid file config.json"},
      {"bundled without slash",
       [](Resources &r) {
         r.baseFiles()[0]["path"] = "__bundled__";
         r.baseFiles()[0]["bytes"] = 0;
       },
       invalid + "invalid file __bundled__"},
      {"path twice", [](Resources &r) { r.baseFiles()[1]["path"] = "config.json"; },
       invalid + "invalid file config.json"},
      {"receipt name", [](Resources &r) { r.baseFiles()[0]["path"] = ".installed.json"; },
       invalid + "invalid file .installed.json"},
      {"receipt name in a folder",
       [](Resources &r) { r.baseFiles()[0]["path"] = "a/.installed.json/b"; },
       invalid + "invalid file a/.installed.json/b"},
      {"partial file name",
       [](Resources &r) { r.baseFiles()[0]["path"] = "model.safetensors.partial"; },
       invalid + "invalid file model.safetensors.partial"},
      // The lock reader refuses a path that leaves the model folder before the catalog sees it.
      {"unsafe path", [](Resources &r) { r.baseFiles()[0]["path"] = "a/../b"; },
       "Talvoro's model integrity manifest is missing. Reinstall the application."},
      {"total without bundled", [](Resources &r) { r.baseEntry()["totalBytes"] = 301; },
       invalid + "incorrect total for base"},
      {"total beyond 64 bits",
       [](Resources &r) {
         r.baseFiles()[0]["bytes"] = INT64_MAX;
         r.baseEntry()["totalBytes"] = INT64_MAX;
       },
       invalid + "incorrect total for base"},
      {"only base", [](Resources &r) { r.manifest["models"].erase(1); },
       invalid + "required model policy"},
      {"voice design required", [](Resources &r) { r.manifest["models"][1]["required"] = true; },
       invalid + "required model policy"},
      {"base optional", [](Resources &r) { r.baseEntry()["required"] = false; },
       invalid + "required model policy"},
  };
  for (const auto &row : cases) {
    Resources resources;
    row.change(resources);
    EXPECT_EQ(failure(resources), row.failure) << row.name;
  }
}

} // namespace
