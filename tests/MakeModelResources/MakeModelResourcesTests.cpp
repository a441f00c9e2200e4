#include "tools/make-model-resources/ModelResourceMaker.h"

#include "TalvoroCore/Foundation/InMemoryDefaults.h"
#include "TalvoroCore/Foundation/Sha256.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const QwenModelIntegrityProfile base = QwenModelIntegrityProfile::base;
const QwenModelIntegrityProfile voiceDesign = QwenModelIntegrityProfile::voiceDesign;

struct HostedFile {
  std::string content;
  bool large = false; // listed with its digest, as the server does for large-file storage
};
using HostedRevision = std::map<std::string, HostedFile>;

std::string repositoryKey(QwenModelIntegrityProfile profile) {
  return std::string(profile.repository()) + "@" + std::string(profile.revision());
}

std::string bytesOf(std::size_t size, unsigned seed) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    content[i] = char((i * 2654435761u + seed) >> 13);
  }
  return content;
}

// A small model as the server hosts it: configuration, large weights, the tokenizer sources
// and the repository's own files.
HostedRevision generatedModel(unsigned seed) {
  return {
      {".gitattributes", {"*.safetensors filter=lfs diff=lfs merge=lfs -text\n"}},
      {"README.md", {"# model " + std::to_string(seed) + "\n"}},
      {"config.json", {R"({"tts_model_type":")" + std::to_string(seed) + R"("})"}},
      {"model.safetensors", {bytesOf(3000, seed), true}},
      {"speech_tokenizer/config.json", {R"({"decoder_config":{}})"}},
      {"speech_tokenizer/model.safetensors", {bytesOf(2000, seed + 1), true}},
      {"tokenizer_config.json",
       {R"({"tokenizer_class":"Qwen2Tokenizer","model_max_length":32768,"added_tokens_decoder":{)"
        R"("151644":{"content":"<|im_start|>","lstrip":false,"normalized":false,"rstrip":false,"single_word":false,"special":true},)"
        R"("151643":{"content":"<|endoftext|>","special":true}}})"}},
      {"vocab.json", {R"({"a":0,"b":1,"ab":2,"Ġ":3,"Ġab":4})"}},
      {"merges.txt", {"#version: 0.2\na b\nĠ ab\n"}},
  };
}

// The model server on 127.0.0.1: a paged file list per revision and every file's content.
class FakeModelHub {
public:
  FakeModelHub() {
    revisions[repositoryKey(base)] = generatedModel(1);
    revisions[repositoryKey(voiceDesign)] = generatedModel(2);
    server_.Get(R"(/api/models/(.+)/tree/([0-9a-f]+))",
                [this](const httplib::Request &request, httplib::Response &response) {
                  answer(request, response, [&] { list(request, response); });
                });
    server_.Get(R"(/(.+)/resolve/([0-9a-f]+)/(.+))",
                [this](const httplib::Request &request, httplib::Response &response) {
                  answer(request, response, [&] { serve(request, response); });
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("the test server cannot listen on 127.0.0.1");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost, and the thread would never end.
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~FakeModelHub() {
    server_.stop();
    thread_.join();
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int downloads(const std::string &path) {
    std::lock_guard lock(mutex_);
    return downloads_[path];
  }

  std::map<std::string, HostedRevision> revisions;
  // Faults: may rewrite a whole file list, or answer a request itself.
  std::function<void(json &listing)> editListing;
  std::function<bool(const httplib::Request &, httplib::Response &)> intercept;
  std::string nextPageAddress; // when set, the first page points there instead

private:
  void answer(const httplib::Request &request, httplib::Response &response,
              const std::function<void()> &normally) {
    if (!intercept || !intercept(request, response)) {
      normally();
    }
  }

  void list(const httplib::Request &request, httplib::Response &response) {
    const std::string key = request.matches[1].str() + "@" + request.matches[2].str();
    const auto found = revisions.find(key);
    if (found == revisions.end()) {
      response.status = 404;
      return;
    }
    json listing = json::array();
    listing.push_back({{"type", "directory"}, {"path", "speech_tokenizer"}, {"size", 0}});
    for (const auto &[path, file] : found->second) {
      json entry = {{"type", "file"},
                    {"path", path},
                    {"size", file.content.size()},
                    {"oid", "a-version-control-digest"}};
      if (file.large) {
        entry["lfs"] = {{"oid", Sha256::hexDigest(file.content)},
                        {"size", file.content.size()},
                        {"pointerSize", 134}};
      }
      listing.push_back(entry);
    }
    if (editListing) {
      editListing(listing);
    }
    // Pages of four entries, linked as the server links them.
    const std::size_t first =
        request.has_param("cursor") ? std::stoul(request.get_param_value("cursor")) : 0;
    json page = json::array();
    for (std::size_t i = first; i < std::min(listing.size(), first + 4); ++i) {
      page.push_back(listing[i]);
    }
    if (first + 4 < listing.size()) {
      const std::string next =
          nextPageAddress.empty()
              ? address() + request.path + "?recursive=true&cursor=" + std::to_string(first + 4)
              : nextPageAddress;
      response.set_header("Link", "<" + next + ">; rel=\"next\"");
    }
    response.set_content(page.dump(), "application/json");
  }

  void serve(const httplib::Request &request, httplib::Response &response) {
    const std::string key = request.matches[1].str() + "@" + request.matches[2].str();
    const std::string path = request.matches[3].str();
    {
      std::lock_guard lock(mutex_);
      ++downloads_[path];
    }
    const auto revision = revisions.find(key);
    const auto file = revision == revisions.end() ? HostedRevision::const_iterator()
                                                  : revision->second.find(path);
    if (revision == revisions.end() || file == revision->second.end()) {
      response.status = 404;
      return;
    }
    response.set_content(file->second.content, "application/octet-stream");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> downloads_;
};

class MakeModelResourcesTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvoro-resources-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    unsetenv(QwenModelIntegrity::unverifiedModelVariable);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string make() {
    return makeFailure([&] { makeModelResources(ModelServer(hub.address())); });
  }

  static std::string makeFailure(const std::function<void()> &call) {
    try {
      call();
      return "";
    } catch (const std::exception &error) {
      return error.what();
    }
  }

  static std::string readFile(const fs::path &file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  }

  // The hosted revision as a model folder on disk, as a download would leave it.
  fs::path writeFolder(QwenModelIntegrityProfile profile) {
    const fs::path folder = root_ / "models" / std::string(profile.revision());
    for (const auto &[path, file] : hub.revisions[repositoryKey(profile)]) {
      fs::create_directories((folder / path).parent_path());
      std::ofstream(folder / path, std::ios::binary) << file.content;
    }
    return folder;
  }

  fs::path root_;
  FakeModelHub hub;
};

TEST_F(MakeModelResourcesTest, WritesLocksManifestAndTokenizerThatTheApplicationAccepts) {
  const fs::path output = root_ / "Resources" / "Model";
  writeModelResources(makeModelResources(ModelServer(hub.address())), output);

  const std::string tokenizer = readFile(output / "QwenTokenizer.json");
  for (const auto profile : {base, voiceDesign}) {
    QwenModelIntegrity::Lock expected{
        1, std::string(profile.repository()), std::string(profile.revision()), {}};
    for (const auto &[path, file] : hub.revisions[repositoryKey(profile)]) {
      expected.files.push_back(
          {path, std::int64_t(file.content.size()), Sha256::hexDigest(file.content)});
    }
    expected.files.push_back({"__bundled__/QwenTokenizer.json", std::int64_t(tokenizer.size()),
                              Sha256::hexDigest(tokenizer)});
    const auto lockFile = output / (std::string(profile.lockResource()) + ".json");
    EXPECT_EQ(QwenModelIntegrity::decodeLock(readFile(lockFile)), expected);

    // A folder holding exactly the revision's files passes verification with these resources.
    InMemoryDefaults defaults;
    EXPECT_NO_THROW(QwenModelIntegrity::validate(writeFolder(profile), profile,
                                                 ModelResources(root_ / "Resources"), defaults));
  }
  // Large files carry their digest in the list and are never fetched.
  EXPECT_EQ(hub.downloads("model.safetensors"), 0);
  EXPECT_EQ(hub.downloads("speech_tokenizer/model.safetensors"), 0);
  EXPECT_EQ(hub.downloads("config.json"), 2);

  const auto sizes = [&](QwenModelIntegrityProfile profile) {
    std::int64_t total = 0;
    for (const auto &[path, file] : hub.revisions[repositoryKey(profile)]) {
      total += std::int64_t(file.content.size());
    }
    return total;
  };
  const json expectedManifest = {
      {"schemaVersion", 1},
      {"models",
       {{{"id", "base"},
         {"required", true},
         {"lockResource", "ModelLock"},
         {"remoteDirectory", "base/" + std::string(base.revision())},
         {"totalBytes", sizes(base)}},
        {{"id", "voice-design"},
         {"required", false},
         {"lockResource", "VoiceDesignModelLock"},
         {"remoteDirectory", "voice-design/" + std::string(voiceDesign.revision())},
         {"totalBytes", sizes(voiceDesign)}}}}};
  EXPECT_EQ(json::parse(readFile(output / "ModelDeliveryManifest.json")), expectedManifest);

  const json definition = json::parse(tokenizer);
  EXPECT_EQ(definition["model"]["type"], "BPE");
  EXPECT_EQ(definition["model"]["vocab"], json::parse(R"({"a":0,"b":1,"ab":2,"Ġ":3,"Ġab":4})"));
  EXPECT_EQ(definition["model"]["merges"], json::parse(R"([["a","b"],["Ġ","ab"]])"));
  EXPECT_EQ(definition["added_tokens"][0]["id"], 151643); // in id order
  EXPECT_EQ(definition["added_tokens"][0]["content"], "<|endoftext|>");
  EXPECT_EQ(definition["added_tokens"][0]["lstrip"], false);
  EXPECT_EQ(definition["added_tokens"][1]["content"], "<|im_start|>");
  EXPECT_EQ(definition["normalizer"]["type"], "NFC");
  EXPECT_EQ(definition["pre_tokenizer"]["pretokenizers"][0]["type"], "Split");
  EXPECT_EQ(definition["pre_tokenizer"]["pretokenizers"][1]["type"], "ByteLevel");
  EXPECT_EQ(definition["decoder"]["type"], "ByteLevel");
  for (const auto &entry : fs::directory_iterator(output)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(MakeModelResourcesTest, RefusesRevisionsThatCannotMakeValidResources) {
  const auto onRevision = [](QwenModelIntegrityProfile profile,
                             std::function<void(HostedRevision &)> change) {
    return [profile, change](FakeModelHub &hub) { change(hub.revisions[repositoryKey(profile)]); };
  };
  const auto onRequest = [](std::string part, std::function<void(httplib::Response &)> answer) {
    return [part, answer](FakeModelHub &hub) {
      hub.intercept = [part, answer](const httplib::Request &request, httplib::Response &response) {
        if (request.path.find(part) == std::string::npos) {
          return false;
        }
        answer(response);
        return true;
      };
    };
  };
  struct Case {
    const char *name;
    std::function<void(FakeModelHub &)> fault;
    std::string expected;
  };
  const Case cases[] = {
      {"file list not found", onRequest("/tree/", [](auto &r) { r.status = 404; }), "HTTP 404"},
      {"file list not JSON",
       onRequest("/tree/", [](auto &r) { r.set_content("<html>", "text/html"); }), "not JSON"},
      {"unsafe path", onRevision(base, [](auto &files) { files["../escape"] = {"x"}; }),
       "unsafe path"},
      {"path of the bundled tokenizer",
       onRevision(base, [](auto &files) { files["__bundled__/QwenTokenizer.json"] = {"x"}; }),
       "unsafe path"},
      {"empty file", onRevision(base, [](auto &files) { files["empty.txt"] = {""}; }), "is empty"},
      {"small file sent short",
       onRequest("/resolve/" + std::string(base.revision()) + "/config.json",
                 [](auto &r) { r.set_content("{}", "application/json"); }),
       "the server sent 2 bytes of config.json"},
      {"small file sent long",
       onRequest("/resolve/" + std::string(base.revision()) + "/README.md",
                 [](auto &r) { r.set_content(std::string(4096, 'x'), "text/plain"); }),
       "longer than"},
      {"file not served",
       onRequest("/resolve/" + std::string(base.revision()) + "/README.md",
                 [](auto &r) { r.status = 500; }),
       "HTTP 500"},
      {"malformed large-file digest",
       [](FakeModelHub &hub) {
         hub.editListing = [](json &listing) {
           for (json &entry : listing) {
             if (entry.contains("lfs")) {
               entry["lfs"]["oid"] = "ABC";
             }
           }
         };
       },
       "not 64 lower-case hexadecimal digits"},
      {"large tokenizer source, fetched anyway",
       onRevision(base, [](auto &files) { files["vocab.json"].large = true; }), ""},
      {"tokenizer source unlike its listed digest",
       [](FakeModelHub &hub) {
         hub.editListing = [](json &listing) {
           for (json &entry : listing) {
             if (entry["path"] == "vocab.json") {
               entry["lfs"] = {{"oid", Sha256::hexDigest("other")}, {"size", entry["size"]}};
             }
           }
         };
       },
       "vocab.json does not match its listed digest"},
      {"revision without codec weights",
       onRevision(voiceDesign,
                  [](auto &files) { files.erase("speech_tokenizer/model.safetensors"); }),
       "no speech_tokenizer/model.safetensors"},
      {"revision without vocabulary",
       onRevision(base, [](auto &files) { files.erase("vocab.json"); }), "no vocab.json"},
      {"tokenizers of the two revisions differ",
       onRevision(voiceDesign, [](auto &files) { files["merges.txt"] = {"a b\n"}; }), "differ"},
      {"another tokenizer family",
       onRevision(base,
                  [](auto &files) {
                    files["tokenizer_config.json"] = {R"({"tokenizer_class":"LlamaTokenizer"})"};
                  }),
       "tokenizer_class"},
      {"malformed merges",
       onRevision(base, [](auto &files) { files["merges.txt"] = {"#version: 0.2\na b c\n"}; }),
       "merges.txt: line 2 is not two tokens"},
      {"vocabulary id given twice",
       onRevision(base, [](auto &files) { files["vocab.json"] = {R"({"a":0,"b":0})"}; }),
       "vocab.json: the id 0 is given to two tokens"},
      {"next page on another server",
       [](FakeModelHub &hub) { hub.nextPageAddress = "http://127.0.0.2:1/next"; },
       "another server"},
  };
  for (const auto &c : cases) {
    hub.revisions[repositoryKey(base)] = generatedModel(1);
    hub.revisions[repositoryKey(voiceDesign)] = generatedModel(2);
    hub.editListing = nullptr;
    hub.intercept = nullptr;
    hub.nextPageAddress.clear();
    c.fault(hub);
    const std::string failure = make();
    if (c.expected.empty()) {
      EXPECT_EQ(failure, "") << c.name;
    } else {
      EXPECT_NE(failure.find(c.expected), std::string::npos) << c.name << ": " << failure;
    }
  }
}

TEST_F(MakeModelResourcesTest, ServerAddressMustBeHttpsOrThisMachine) {
  struct Case {
    const char *address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://models.example", true},
      {"https://models.example/mirror/", true},
      {"HTTPS://models.example", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080", true},
      {"http://models.example", false},
      {"ftp://models.example", false},
      {"https://user:secret@models.example", false},
      {"https://models.example/?token=1", false},
      {"https://models.example/#top", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto &c : cases) {
    const std::string failure = makeFailure([&] { ModelServer server(c.address); });
    EXPECT_EQ(failure.empty(), c.accepted) << c.address << ": " << failure;
  }
}

} // namespace
