#pragma once

#include "tools/make-model-resources/ModelServer.h"

#include <filesystem>
#include <stdexcept>
#include <string>

// The model resources that travel with the application, as file texts: the integrity locks of
// both pinned models, the delivery manifest naming them, and the tokenizer resource.
struct ModelResourceFiles {
  std::string modelLock;            // ModelLock.json
  std::string voiceDesignModelLock; // VoiceDesignModelLock.json
  std::string deliveryManifest;     // ModelDeliveryManifest.json
  std::string tokenizer;            // QwenTokenizer.json
};

// A revision whose files cannot make a valid lock or tokenizer.
class ModelResourceError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Asks the server for each pinned revision's file list with sizes and digests, fetches and hashes
// the small files (the large ones carry their digest in the list), and builds the tokenizer from
// the revisions' tokenizer sources, which must agree. Every file of a revision is locked, in path
// order, followed by the tokenizer entry. Throws ModelServerError, ModelResourceError or
// TokenizerSourceError; nothing is written.
ModelResourceFiles makeModelResources(const ModelServer &server);

// Writes the four files into `folder` (created when missing), each under a temporary name
// first and then renamed into place, so an existing set is never left half replaced by a
// failed write.
void writeModelResources(const ModelResourceFiles &files, const std::filesystem::path &folder);
