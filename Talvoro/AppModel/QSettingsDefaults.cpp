#include "Talvoro/AppModel/QSettingsDefaults.h"

#include <QStandardPaths>

namespace {

QString keyText(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

QString standardFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         "/Talvoro/Talvoro.conf";
}

} // namespace

QSettingsDefaults::QSettingsDefaults()
    : QSettingsDefaults(standardFile()) {}

QSettingsDefaults::QSettingsDefaults(const QString &file)
    : settings_(file, QSettings::IniFormat) {}

std::optional<std::string> QSettingsDefaults::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto value = settings_.value(keyText(key));
  if (!value.isValid()) {
    return std::nullopt;
  }
  return value.toString().toStdString();
}

void QSettingsDefaults::setString(std::string_view key, std::string value) {
  std::lock_guard lock(mutex_);
  settings_.setValue(keyText(key), QString::fromStdString(value));
  settings_.sync();
}

void QSettingsDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  settings_.remove(keyText(key));
  settings_.sync();
}
