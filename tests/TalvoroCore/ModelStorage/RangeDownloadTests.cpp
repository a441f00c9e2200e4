/*
 * Drives a curl-based range downloader against local servers and checks the resulting file, the
 * progress reports and the way each download ended. A fixture makes a fixed pseudo-random model
 * and one partial file; the size of that partial file decides the offset at which the next
 * download resumes. nginx stands for real range handling, scripted servers give exact replies, and
 * a loopback proxy records request lines. Outcomes are flattened to text so that tables of cases
 * can compare them. A short test at the end measures free disk space for a folder.
 */
#include "TalvoroCore/Foundation/Sha256.h"
#include "TalvoroCore/ModelStorage/CancellationError.h"
#include "TalvoroCore/ModelStorage/CurlRangeDownloader.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"
#include "TalvoroCore/ModelStorage/SystemModelDiskCapacityProvider.h"

#include "tests/Support/HeldPort.h"
#include "tests/TalvoroCore/ModelStorage/LoopbackModelServers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Also the expected size passed to each download. Byte positions count from 0, so the last one is
// 4194303, as in the Content-Range texts below.
constexpr std::int64_t fileSize = 4 * 1024 * 1024;
// A quarter of the file: a resumed download has 3,145,728 bytes left to fetch.
constexpr std::int64_t resumeAt = 1'048'576;
using Reply = ScriptedModelServer::Reply;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an exception.
std::string readFile(const fs::path &file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Truncation matters: tests reuse one partial file, and its size is the next resume offset.
// Writing an empty string still creates the file, which differs from removing it.
void writeFile(const fs::path &file, const std::string &bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// How a download ended: "ok", or the error's kind and message.
struct Outcome {
  std::string result;
  // Totals of the file in the order reported, not the sizes of single chunks: a resume at
  // 1,048,576 reports numbers above that.
  std::vector<std::int64_t> reports;
};

// Each test gets its own temporary folder. Only `www` below it is served; the partial file lies
// beside it. Servers declared in a test body are destroyed before TearDown removes the folder they
// read from.
class RangeDownloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvoro-download-XXXXXX").string();
    // mkdtemp replaces the six X's in the string's own buffer, so `pattern` holds the real name
    // only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "www" / "base");
    // The fixed seed gives the same bytes on each run. Random content has no repeating pattern, so
    // a tail written at the wrong position changes the digest.
    std::mt19937 random(19);
    model_.resize(std::size_t(fileSize));
    for (char &byte : model_) {
      byte = char(random());
    }
    writeFile(folder_ / "www" / "base" / "model.safetensors", model_);
    // Shorter than the offset of 2000 asked for in the status test, which makes nginx answer 416.
    writeFile(folder_ / "www" / "base" / "short.bin", model_.substr(0, 1000));
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path partial() const { return folder_ / "model.safetensors.partial"; }

  // Downloads `url` into the partial file from its current size on.
  Outcome download(const std::string &url, std::stop_token stop = {},
                   std::function<void(std::int64_t)> onReport = {}) {
    // `loopback_` is declared further down, which is fine inside a member function body.
    return downloadWith(loopback_, url, stop, std::move(onReport));
  }

  Outcome downloadWith(ModelRangeDownloading &downloader, const std::string &url,
                       std::stop_token stop = {}, std::function<void(std::int64_t)> onReport = {}) {
    // The error_code overload keeps a missing partial file from throwing; it then means offset 0.
    // The size is read before the call because the download changes it.
    std::error_code missing;
    const auto size = fs::file_size(partial(), missing);
    Outcome outcome;
    try {
      downloader.download(
          {url}, partial(), fileSize, missing ? 0 : std::int64_t(size),
          [&](std::int64_t count) {
            // Recorded before the callback runs, so a report that triggers a cancellation is still
            // counted.
            outcome.reports.push_back(count);
            if (onReport) {
              onReport(count);
            }
          },
          stop);
      outcome.result = "ok";
    } catch (const CancellationError &) {
      // The first matching handler wins, so the specific errors must stand before std::exception,
      // or their texts would replace these short forms.
      outcome.result = "cancelled";
    } catch (const ModelDownloadTransportError &error) {
      outcome.result = "transport " + std::to_string(error.code());
    } catch (const std::exception &error) {
      outcome.result = error.what();
    }
    return outcome;
  }

  std::string tail(std::int64_t from) const { return model_.substr(std::size_t(from)); }

  fs::path folder_;
  std::string model_;
  CurlRangeDownloader loopback_{{1, std::chrono::milliseconds(0)},
                                CurlRangeDownloader::AllowLoopbackHTTP{}};
};

TEST_F(RangeDownloadTest, NginxServesTheWholeFileOrTheMissingTail) {
  NginxModelServer server(folder_ / "www");
  // Nothing present, a quarter present, and a single byte missing. At fileSize - 1 the request
  // covers just byte 4194303.
  for (const std::int64_t offset : {std::int64_t(0), resumeAt, fileSize - 1}) {
    writeFile(partial(), model_.substr(0, std::size_t(offset)));
    const Outcome outcome = download(server.address() + "/base/model.safetensors");
    EXPECT_EQ(outcome.result, "ok") << offset;
    EXPECT_EQ(Sha256::hexDigest(readFile(partial())), Sha256::hexDigest(model_)) << offset;
    ASSERT_FALSE(outcome.reports.empty());
    // Reports count the bytes already present, so even the first one lies beyond the offset.
    EXPECT_GT(outcome.reports.front(), offset);
    EXPECT_EQ(outcome.reports.back(), fileSize);
    EXPECT_TRUE(std::is_sorted(outcome.reports.begin(), outcome.reports.end()));
  }
}

TEST_F(RangeDownloadTest, AsksForTheOpenRangeAfterTheBytesPresentAndNoEncoding) {
  ScriptedModelServer server(
      {ScriptedModelServer::reply(200, {}, model_),
       ScriptedModelServer::reply(206, {"Content-Range: bytes 1048576-4194303/4194304"},
                                  tail(resumeAt))});
  // The first request must find no partial file, or it would carry a Range header and not match
  // the scripted 200.
  fs::remove(partial());
  EXPECT_EQ(download(server.address() + "/base/model.safetensors").result, "ok");
  writeFile(partial(), model_.substr(0, resumeAt));
  EXPECT_EQ(download(server.address() + "/base/model.safetensors").result, "ok");
  // The second body holds only the tail, so equality shows that it was appended to the quarter
  // already there.
  EXPECT_EQ(readFile(partial()), model_);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /base/model.safetensors HTTP/1.1\r\n"));
  EXPECT_EQ(headerValue(requests[0], "Range"), "");
  EXPECT_EQ(headerValue(requests[1], "Range"), "bytes=1048576-");
  // Offsets and sizes count the file's own bytes; a compressed body would not line up with them.
  EXPECT_EQ(headerValue(requests[0], "Accept-Encoding"), "identity");
  EXPECT_EQ(headerValue(requests[1], "Accept-Encoding"), "identity");
}

TEST_F(RangeDownloadTest, AcceptsA206OnlyWhenItStartsAtTheOffset) {
  const std::string invalidRange = "The model server could not safely resume the download.";
  // The body starts at `offset` in each row, so the Content-Range header alone decides the result.
  // The unit is matched without regard to case. 10485760 begins with the digits of 1048576, so
  // comparing only a prefix would wrongly accept it. A 206 to a request from 0 is accepted if it
  // starts at 0.
  const struct {
    std::int64_t offset;
    std::optional<std::string> contentRange;
    std::string result;
  } cases[] = {
      {resumeAt, "bytes 1048576-4194303/4194304", "ok"},
      {resumeAt, "Bytes 1048576-4194303/4194304", "ok"},
      {resumeAt, "bytes 0-4194303/4194304", invalidRange},
      {resumeAt, "bytes 10485760-4194303/4194304", invalidRange},
      {resumeAt, std::nullopt, invalidRange},
      {0, "bytes 0-4194303/4194304", "ok"},
      {0, "bytes 1048576-4194303/4194304", invalidRange},
  };
  for (const auto &row : cases) {
    std::vector<std::string> headers;
    if (row.contentRange) {
      headers.push_back("Content-Range: " + *row.contentRange);
    }
    ScriptedModelServer server({ScriptedModelServer::reply(206, headers, tail(row.offset))});
    writeFile(partial(), model_.substr(0, std::size_t(row.offset)));
    EXPECT_EQ(download(server.address() + "/m").result, row.result)
        << row.contentRange.value_or("none");
  }
}

TEST_F(RangeDownloadTest, A200ToAResumedRequestStartsTheFileAgain) {
  ScriptedModelServer server({ScriptedModelServer::reply(200, {}, model_)});
  // Filler that differs from the model: any old byte kept after the restart would make the
  // comparison below fail.
  writeFile(partial(), std::string(std::size_t(resumeAt), 'x'));
  const Outcome outcome = download(server.address() + "/m");
  EXPECT_EQ(outcome.result, "ok");
  EXPECT_EQ(readFile(partial()), model_);
  ASSERT_GE(outcome.reports.size(), 2u);
  // The restart itself is reported as 0, so progress falls back from 1,048,576 before it climbs to
  // the full size.
  EXPECT_EQ(outcome.reports.front(), 0);
  EXPECT_EQ(outcome.reports.back(), fileSize);
}

TEST_F(RangeDownloadTest, RefusesWrongStatusesAndResponses) {
  NginxModelServer nginx(folder_ / "www");
  const std::string invalidResponse = "The model server returned an invalid response.";
  // In each row the partial file must survive the refusal and must not grow past the expected
  // size. The body with one byte too many has 4,194,305 bytes, so the limit has to hold while data
  // is written.
  const struct {
    const char *name;
    std::optional<Reply> reply; // none: nginx
    std::string path;
    std::int64_t offset;
    std::string result;
  } cases[] = {
      {"missing file", std::nullopt, "/base/absent", 0, "The model server returned HTTP 404."},
      {"range beyond the file", std::nullopt, "/base/short.bin", 2000,
       "The model server returned HTTP 416."},
      {"unavailable", ScriptedModelServer::reply(503, {}, "busy"), "/m", 0,
       "The model server returned HTTP 503."},
      {"redirect without target", ScriptedModelServer::reply(302, {}, ""), "/m", 0,
       "The model server returned HTTP 302."},
      {"one byte too many", ScriptedModelServer::reply(200, {}, model_ + "!"), "/m", 0,
       invalidResponse},
      {"not HTTP", Reply{"SSH-2.0-OpenSSH\r\n\r\n"}, "/m", 0, invalidResponse},
      {"headers too large",
       ScriptedModelServer::reply(200, {"X-Padding: " + std::string(70'000, 'p')}, model_), "/m", 0,
       invalidResponse},
  };
  for (const auto &row : cases) {
    fs::remove(partial());
    writeFile(partial(), model_.substr(0, std::size_t(row.offset)));
    // Declared outside the `if` so that the scripted server lives until the download has finished.
    std::optional<ScriptedModelServer> scripted;
    std::string address = nginx.address();
    if (row.reply) {
      scripted.emplace(std::vector<Reply>{*row.reply});
      address = scripted->address();
    }
    EXPECT_EQ(download(address + row.path).result, row.result) << row.name;
    EXPECT_TRUE(fs::exists(partial())) << row.name;
    EXPECT_LE(std::int64_t(fs::file_size(partial())), fileSize) << row.name;
  }
}

TEST_F(RangeDownloadTest, AConnectionClosedAtHalfResumesToTheWholeFile) {
  NginxModelServer nginx(folder_ / "www");
  const std::string half = model_.substr(0, std::size_t(fileSize / 2));
  // With a length announced, the connection itself shows that 2,097,152 bytes are missing. Without
  // one, closing is a regular end of the body, and only the expected size reveals the gap. Both
  // must end with the same message.
  const struct {
    const char *name;
    Reply reply;
  } cases[] = {
      {"length announced", ScriptedModelServer::reply(200, {}, half, fileSize)},
      {"clean close", Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + half}},
  };
  for (const auto &row : cases) {
    fs::remove(partial());
    ScriptedModelServer server({row.reply});
    EXPECT_EQ(download(server.address() + "/m").result,
              "The download of model.safetensors.partial is incomplete.")
        << row.name;
    EXPECT_EQ(fs::file_size(partial()), std::uintmax_t(fileSize / 2)) << row.name;
    // The half left by the failed download is not touched in between: its size becomes the offset
    // of this request to nginx.
    EXPECT_EQ(download(nginx.address() + "/base/model.safetensors").result, "ok") << row.name;
    EXPECT_EQ(Sha256::hexDigest(readFile(partial())), Sha256::hexDigest(model_)) << row.name;
  }
}

TEST_F(RangeDownloadTest, CancellingBeforeMakesNoRequestAndDuringKeepsTheBytes) {
  ScriptedModelServer server({ScriptedModelServer::reply(200, {}, model_)});
  std::stop_source before;
  before.request_stop();
  // A second request on the same stop_source has no effect; the token stays stopped.
  before.request_stop();
  fs::remove(partial());
  EXPECT_EQ(download(server.address() + "/m", before.get_token()).result, "cancelled");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(partial()));

  NginxModelServer nginx(folder_ / "www");
  std::stop_source during;
  // The stop is requested from within the first report, so exactly one report may follow from this
  // download.
  const Outcome outcome = download(nginx.address() + "/base/model.safetensors", during.get_token(),
                                   [&](std::int64_t) { during.request_stop(); });
  EXPECT_EQ(outcome.result, "cancelled");
  EXPECT_EQ(outcome.reports.size(), 1u);
  // Reported bytes are already in the file, and none are written after the cancellation, so the
  // file can be resumed from its size.
  EXPECT_EQ(std::int64_t(fs::file_size(partial())), outcome.reports.front());
  EXPECT_EQ(readFile(partial()), model_.substr(0, std::size_t(outcome.reports.front())));
}

TEST_F(RangeDownloadTest, RefusesPlainHttpAndRedirectsAwayFromHttps) {
  ScriptedModelServer server(
      {ScriptedModelServer::reply(302, {"Location: http://127.0.0.1:1/elsewhere"}, "")});
  // The same code is expected for all three refusals. An attempt to reach the redirect's target
  // would instead end in a connection error such as 7.
  const int refused = 1; // CURLE_UNSUPPORTED_PROTOCOL
  const std::string expected = "transport " + std::to_string(refused);
  // Without the loopback allowance only https is fetched.
  CurlRangeDownloader httpsOnly;
  EXPECT_EQ(downloadWith(httpsOnly, server.address() + "/m").result, expected);
  // With it, only 127.0.0.1 itself.
  const std::string port = server.address().substr(server.address().rfind(':'));
  EXPECT_EQ(download("http://localhost" + port + "/m").result, expected);
  // Both refusals came before any request, so the single scripted reply is still there for the
  // next download.
  EXPECT_TRUE(server.requests().empty());
  // The request itself is allowed, but its redirect to plain HTTP is not followed, although the
  // target is 127.0.0.1.
  EXPECT_EQ(download(server.address() + "/m").result, expected);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RangeDownloadTest, AnUnreachableServerFailsAfterItsConnectionAttempts) {
  const loopback::HeldPort closed;
  // Port 0 would mean that no port was obtained, and the address below would be meaningless.
  ASSERT_NE(closed.port(), 0);
  CurlRangeDownloader downloader({3, std::chrono::milliseconds(1)},
                                 CurlRangeDownloader::AllowLoopbackHTTP{});
  EXPECT_EQ(
      downloadWith(downloader, "http://127.0.0.1:" + std::to_string(closed.port()) + "/m").result,
      "transport 7"); // CURLE_COULDNT_CONNECT
}

// Sets the proxy variables as a user's shell would, and puts them back at the end.
class ProxyEnvironment {
public:
  // `variable` must be one of `names`, because the destructor clears only those. All of them are
  // cleared first, so a no_proxy from the surrounding shell cannot bypass the test's proxy.
  explicit ProxyEnvironment(const std::string &proxy, const char *variable = "http_proxy") {
    for (const char *name : names) {
      if (const char *value = std::getenv(name)) {
        // Stored as strings, since the pointer from getenv may become invalid once the variable is
        // unset.
        saved_.emplace_back(name, value);
      }
      ::unsetenv(name);
    }
    ::setenv(variable, proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char *name : names) {
      ::unsetenv(name);
    }
    // Variables that were not set before have no entry here and stay unset.
    for (const auto &[name, value] : saved_) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

private:
  // The upper-case HTTP_PROXY is absent because curl does not read it.
  static constexpr const char *names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                          "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(RangeDownloadTest, ResumesThroughTheProxyTheEnvironmentNames) {
  NginxModelServer nginx(folder_ / "www");
  LoopbackProxy proxy;
  // The environment belongs to the whole process; this object must outlive the downloads of both
  // rows.
  const ProxyEnvironment environment(proxy.address());
  const struct {
    const char *name;
    bool tunnel;
    std::string requestLine;
  } cases[] = {
      {"tunnel", true, "CONNECT " + nginx.address().substr(7) + " HTTP/1.1"},
      {"plain", false, "GET " + nginx.address() + "/base/model.safetensors HTTP/1.1"},
  };
  for (const auto &row : cases) {
    writeFile(partial(), model_.substr(0, std::size_t(resumeAt)));
    CurlRangeDownloader downloader({1, std::chrono::milliseconds(0)},
                                   CurlRangeDownloader::AllowLoopbackHTTP{row.tunnel});
    EXPECT_EQ(downloadWith(downloader, nginx.address() + "/base/model.safetensors").result, "ok")
        << row.name;
    EXPECT_EQ(Sha256::hexDigest(readFile(partial())), Sha256::hexDigest(model_)) << row.name;
    ASSERT_FALSE(proxy.requestLines().empty()) << row.name;
    // The proxy serves both rows and keeps its list, so the last line is the one of this row.
    EXPECT_EQ(proxy.requestLines().back(), row.requestLine) << row.name;
  }
}

// Each way the client fails is told by its kind, for the application's own text; the client's
// text stays as the detail.
TEST_F(RangeDownloadTest, TransportFailuresAreToldByTheirKind) {
  using Kind = ModelDownloadTransportError::Kind;
  const loopback::HeldPort closed;
  ASSERT_NE(closed.port(), 0);
  const NginxModelServer plain(folder_ / "www"); // answers a TLS greeting in plain HTTP
  // A function as script answers each request in the same way, here refusing the CONNECT by asking
  // for credentials.
  const ScriptedModelServer refusingProxy([](const std::string &) {
    return ScriptedModelServer::reply(407, {"Proxy-Authenticate: Basic realm=\"proxy\""}, "");
  });
  const ScriptedModelServer stalling([this](const std::string &) {
    // Longer than the one-second deadline of the "too slow" row, and no byte is sent before it
    // passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return ScriptedModelServer::reply(200, {}, model_);
  });
  const struct {
    const char *name;
    std::string url;
    // Null leaves the refusing proxy out of the row.
    const char *proxy; // for https addresses
    Kind kind;
    // Short only where the kind is that of the deadline: a TLS handshake under load may take
    // longer than a second.
    std::chrono::seconds deadline = ModelDownloadRequest{}.timeout;
  } cases[] = {
      {"no connection", "http://127.0.0.1:" + std::to_string(closed.port()) + "/m", nullptr,
       Kind::noConnection},
      {"TLS to a plain server", "https" + plain.address().substr(4) + "/m", nullptr,
       Kind::serverCertificate},
      {"proxy refusal", "https://models.test/m", "refusing", Kind::proxyRefusal},
      {"too slow", stalling.address() + "/m", nullptr, Kind::tooSlow, std::chrono::seconds(1)},
      {"refused address", "http://localhost:1/m", nullptr, Kind::other},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyEnvironment environment(c.proxy ? refusingProxy.address() : "", "https_proxy");
    fs::remove(partial());
    try {
      // Called directly, since the `download` helper flattens the error to its code and would lose
      // the kind.
      loopback_.download({c.url, c.deadline}, partial(), fileSize, 0, [](std::int64_t) {}, {});
      ADD_FAILURE() << "downloaded";
    } catch (const ModelDownloadTransportError &error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
      EXPECT_NE(error.message(), error.what());
    }
  }
}

TEST(SystemModelDiskCapacityProviderTest, MeasuresAnExistingFolderOnly) {
  const SystemModelDiskCapacityProvider provider;
  EXPECT_GT(provider.availableCapacity(fs::temp_directory_path()), 0);
  // A folder that does not exist is an error, not a capacity of 0, so a caller has to pass one
  // that exists.
  EXPECT_THROW(provider.availableCapacity(fs::temp_directory_path() / "talvoro-no-such-folder"),
               fs::filesystem_error);
}

} // namespace
