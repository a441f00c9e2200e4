#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// The model's files among the application's resources: the integrity locks, the tokenizer and
// the delivery manifest, each sought in the "Model" subfolder first and then at the top.
class ModelResources {
public:
  explicit ModelResources(std::filesystem::path folder)
      : folder_(std::move(folder)) {}

  // The `Resources` folder installed beside the running executable.
  static ModelResources besideExecutable();

  const std::filesystem::path &folder() const { return folder_; }

  // The resource `name` with the extension "json", none when neither place holds it.
  std::optional<std::filesystem::path> find(std::string_view name) const;

private:
  std::filesystem::path folder_;
};
