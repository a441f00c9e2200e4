/*
 * Each setter stores the folder as given and its getter returns it, without checking that it
 * exists or sending a signal; both start empty, and passing no value clears one.
 */
#pragma once

// The application model's two model folders, kept in memory.

#include "TalvoroCore/ModelStorage/AppModelFolders.h"

#include <QObject>

#include <filesystem>
#include <optional>
#include <utility>

class FakeAppModel final : public QObject, public AppModelFolders {
public:
  std::optional<std::filesystem::path> modelURL() const override { return model_; }
  void setModelURL(std::optional<std::filesystem::path> folder) override {
    model_ = std::move(folder);
  }
  std::optional<std::filesystem::path> voiceDesignModelURL() const override { return voiceDesign_; }
  void setVoiceDesignModelURL(std::optional<std::filesystem::path> folder) override {
    voiceDesign_ = std::move(folder);
  }

private:
  std::optional<std::filesystem::path> model_;
  std::optional<std::filesystem::path> voiceDesign_;
};
