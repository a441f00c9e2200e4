#pragma once

#include "TalvoroCore/Foundation/Defaults.h"

#include <QSettings>
#include <QString>

#include <filesystem>
#include <mutex>
#include <optional>

// The user's defaults in a QSettings INI file: `Talvoro/Talvoro.conf` in the user's configuration
// folder ($XDG_CONFIG_HOME, else ~/.config). Every value is kept as text (see DefaultsValues for
// Booleans and numbers) and each change is written to the file at once. Safe from any thread.
// A file that cannot be read to its end is copied aside (`Talvoro.conf.damaged-<timestamp>`) at
// once, before any change rewrites it without what could not be read, and the log says where.
class QSettingsDefaults final : public Defaults {
public:
  QSettingsDefaults();
  explicit QSettingsDefaults(const QString &file);

  // Where the damaged file was copied, for the window to tell; none when the file was read whole
  // or no copy could be kept.
  const std::optional<std::filesystem::path> &damagedCopy() const { return damagedCopy_; }

  std::optional<std::string> string(std::string_view key) const override;
  void setString(std::string_view key, std::string value) override;
  void remove(std::string_view key) override;

private:
  void keepDamagedFile();

  mutable std::mutex mutex_;
  mutable QSettings settings_;
  std::optional<std::filesystem::path> damagedCopy_;
};
