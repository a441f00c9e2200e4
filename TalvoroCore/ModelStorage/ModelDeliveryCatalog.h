#pragma once

#include "TalvoroCore/ModelStorage/ModelDeliveryKind.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What can be delivered: for each model kind its pins, its remote folder and every file it must
// consist of. Built once from the delivery manifest and the integrity locks it names, checked
// strictly; immutable afterwards.
class ModelDeliveryCatalog {
public:
  struct Model {
    struct File {
      std::string path; // relative to the model folder, a safe relative path
      std::int64_t bytes = 0;
      std::string sha256; // 64 lower-case hexadecimal digits

      bool operator==(const File &) const = default;
    };

    ModelDeliveryKind kind = ModelDeliveryKind::base;
    bool required = false;
    std::string repository;
    std::string revision;
    std::string remoteDirectory;
    std::int64_t totalBytes = 0;
    std::vector<File> files; // in lock order, without the files that travel as resources

    bool operator==(const Model &) const = default;
  };

  // Reads "ModelDeliveryManifest" and the locks it names from `resources` and checks them in a
  // fixed order, stopping at the first problem: ModelDeliveryError (missingManifest or
  // invalidManifest with its detail), DeliveryManifestDecodingError, the lock reader's
  // QwenModelPreparationError, or the file system's error.
  static ModelDeliveryCatalog bundled(const ModelResources &resources);

  std::int64_t schemaVersion() const { return 1; }
  const std::map<ModelDeliveryKind::Case, Model> &models() const { return models_; }

  // The model of `kind`; throws invalidManifest "missing <raw kind>" when the catalog lacks it.
  const Model &model(ModelDeliveryKind kind) const;

private:
  explicit ModelDeliveryCatalog(std::map<ModelDeliveryKind::Case, Model> models)
      : models_(std::move(models)) {}

  std::map<ModelDeliveryKind::Case, Model> models_;
};
