#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A delivery manifest that is not JSON, or lacks a key, or holds a value of another type.
class DeliveryManifestDecodingError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The delivery manifest `ModelDeliveryManifest.json` as it is written: which models can be
// delivered and where. Read strictly: every key required and of its JSON type, other keys
// ignored. Its rules are checked by the delivery catalog.
struct DeliveryManifest {
  struct Entry {
    std::string id; // a model kind's raw value
    bool required = false;
    std::string lockResource;    // the integrity lock's resource name, without ".json"
    std::string remoteDirectory; // "<id>/<revision>"
    std::int64_t totalBytes = 0; // the sum of the lock's deliverable sizes

    bool operator==(const Entry &) const = default;
  };

  std::int64_t schemaVersion = 0;
  std::vector<Entry> models;

  // Throws DeliveryManifestDecodingError naming the first problem.
  static DeliveryManifest decode(std::string_view json);

  bool operator==(const DeliveryManifest &) const = default;
};
