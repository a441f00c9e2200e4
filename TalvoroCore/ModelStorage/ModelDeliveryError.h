#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Why a model could not be delivered. what() is the English message; message() is the text to
// show, translated when it is asked for, with the payload filled in afterwards so details, file
// names and paths stay as they are.
class ModelDeliveryError : public std::runtime_error {
public:
  enum class Kind {
    invalidManifest,  // payload: detail()
    insufficientDisk, // payload: required(), available()
    serverStatus,     // payload: statusCode()
    incompleteFile,   // payload: detail(), the partial file's name
    checksumMismatch, // payload: detail(), the lock path
    missingManifest,
    invalidResponse,
    invalidRange,
    unavailable,
  };

  static ModelDeliveryError invalidManifest(std::string detail);
  static ModelDeliveryError insufficientDisk(std::int64_t required, std::int64_t available);
  static ModelDeliveryError serverStatus(int statusCode);
  static ModelDeliveryError incompleteFile(std::string fileName);
  static ModelDeliveryError checksumMismatch(std::string path);
  static ModelDeliveryError missingManifest();
  static ModelDeliveryError invalidResponse();
  static ModelDeliveryError invalidRange();
  static ModelDeliveryError unavailable();

  Kind kind() const noexcept { return kind_; }
  const std::string &detail() const noexcept { return detail_; }
  std::int64_t required() const noexcept { return required_; }
  std::int64_t available() const noexcept { return available_; }
  int statusCode() const noexcept { return statusCode_; }

  std::string message() const;

private:
  ModelDeliveryError(Kind kind, std::string detail, std::int64_t required = 0,
                     std::int64_t available = 0, int statusCode = 0);

  static std::string filled(Kind kind, const std::string &detail, std::int64_t required,
                            std::int64_t available, int statusCode, bool translated);

  Kind kind_;
  std::string detail_;
  std::int64_t required_;
  std::int64_t available_;
  int statusCode_;
};

// A byte count as a file size in decimal units ("980 bytes", "1.4 GB", "536.9 MB"), the unit and
// the decimal separator following the interface language when `translated`.
std::string formattedByteCount(std::int64_t bytes, bool translated = true);
