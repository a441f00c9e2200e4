#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// The model's files among the application's resources: the integrity locks, the tokenizer and
// the delivery manifest, each sought in the "Model" subfolder first and then at the top.
class ModelResources {
public:
  // `shipsModelLocks`: whether the build put the integrity locks among these resources, so that a
  // missing lock was lost rather than never there.
  explicit ModelResources(std::filesystem::path folder, bool shipsModelLocks = true)
      : folder_(std::move(folder))
      , shipsModelLocks_(shipsModelLocks) {}

  // The `Resources` folder installed beside the running executable, with the build's own answer
  // to whether it ships the locks.
  static ModelResources besideExecutable();

  const std::filesystem::path &folder() const { return folder_; }
  bool shipsModelLocks() const { return shipsModelLocks_; }

  // The resource `name` with the extension "json", none when neither place holds it.
  std::optional<std::filesystem::path> find(std::string_view name) const;

private:
  std::filesystem::path folder_;
  bool shipsModelLocks_;
};
