#pragma once

#include "TalvoroCore/ModelStorage/ModelDownloadTransportError.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

// The GET of one model file.
struct ModelDownloadRequest {
  std::string url;
  // A connection that cannot be made, or that brings no byte, for this long fails.
  std::chrono::seconds timeout{60};
};

// Downloads one model file into its partial file, continuing after the bytes already there.
class ModelRangeDownloading {
public:
  virtual ~ModelRangeDownloading() = default;

  // Returns once `partialFile` holds exactly `expectedSize` bytes, fetched from `resumeOffset`
  // (its current size, 0 ≤ offset < expected size) on. `progress` is told the number of the
  // file's bytes now in the partial file. Throws ModelDeliveryError, ModelDownloadTransportError,
  // the file system's error, or CancellationError once `stop` is requested. Whatever was
  // written stays in the partial file.
  virtual void download(const ModelDownloadRequest &request,
                        const std::filesystem::path &partialFile, std::int64_t expectedSize,
                        std::int64_t resumeOffset,
                        const std::function<void(std::int64_t)> &progress,
                        std::stop_token stop) = 0;
};
