#pragma once

#include "TalvoroCore/ModelStorage/ModelRangeDownloading.h"

#include <chrono>

// The range download over libcurl, on the caller's thread; each chunk goes straight into the
// partial file. Only https with peer and host verification, redirects only to https and at most
// five, no content decoding, response headers capped at 64 KiB.
class CurlRangeDownloader final : public ModelRangeDownloading {
public:
  struct Configuration {
    // A server that cannot be reached at all (no network yet, name not resolved, connection
    // refused) is tried this often in all, with this pause between tries, before the download
    // fails with the client's error.
    int connectionAttempts = 6;
    std::chrono::milliseconds connectionRetryPause{5000};
  };

  // Marks the constructor that also accepts plain http to 127.0.0.1, for a local test server.
  struct AllowLoopbackHTTP {};

  CurlRangeDownloader();
  explicit CurlRangeDownloader(Configuration configuration);
  CurlRangeDownloader(Configuration configuration, AllowLoopbackHTTP);

  void download(const ModelDownloadRequest &request, const std::filesystem::path &partialFile,
                std::int64_t expectedSize, std::int64_t resumeOffset,
                const std::function<void(std::int64_t)> &progress, std::stop_token stop) override;

private:
  Configuration configuration_;
  bool allowsLoopbackHTTP_ = false;
};
