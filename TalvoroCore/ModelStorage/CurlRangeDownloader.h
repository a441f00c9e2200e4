#pragma once

#include "TalvoroCore/ModelStorage/ModelRangeDownloading.h"

#include <chrono>

// The range download over libcurl, on the caller's thread; each chunk goes straight into the
// partial file. Only https with peer and host verification, redirects only to https and at most
// five, no content decoding, response headers capped at 64 KiB. A proxy that the environment
// names (https_proxy, all_proxy, no_proxy, as curl reads them) is used; https goes through its
// tunnel.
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
  // Through a proxy, plain http is then sent to the proxy as it stands, or, with
  // `throughProxyTunnel`, through a tunnel as https is.
  struct AllowLoopbackHTTP {
    bool throughProxyTunnel = false;
  };

  CurlRangeDownloader();
  explicit CurlRangeDownloader(Configuration configuration);
  CurlRangeDownloader(Configuration configuration, AllowLoopbackHTTP);

  void download(const ModelDownloadRequest &request, const std::filesystem::path &partialFile,
                std::int64_t expectedSize, std::int64_t resumeOffset,
                const std::function<void(std::int64_t)> &progress, std::stop_token stop) override;

private:
  Configuration configuration_;
  bool allowsLoopbackHTTP_ = false;
  bool tunnelsLoopbackHTTP_ = false;
};
