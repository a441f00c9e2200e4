/*
 * Keeps the defaults in one QSettings object, which a mutex guards because a single QSettings
 * object may not be used from several threads at once. Construction forces the file to be read and
 * sets a damaged one aside before a setter can rewrite it. After that, reads take the lock and
 * look up the value, and changes also sync before releasing it.
 */
#include "Talvoro/AppModel/QSettingsDefaults.h"

#include "TalvoroCore/Foundation/AtomicFile.h"

#include <QLoggingCategory>
#include <QStandardPaths>

#include <filesystem>

namespace {

Q_LOGGING_CATEGORY(settingsLog, "talvoro.settings")

QString keyText(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

// The generic location keeps the path independent of the organisation and application names set in
// Qt.
QString standardFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         "/Talvoro/Talvoro.conf";
}

} // namespace

QSettingsDefaults::QSettingsDefaults()
    : QSettingsDefaults(standardFile()) {}

QSettingsDefaults::QSettingsDefaults(const QString &file)
    : settings_(file, QSettings::IniFormat) {
  // QSettings reads the file at the first access, and only then knows whether it read it all.
  (void)settings_.allKeys();
  if (settings_.status() == QSettings::FormatError) {
    keepDamagedFile();
  }
}

// Runs only during construction, so it needs no lock, and damagedCopy_ can later be read without
// one. If copying throws a filesystem error, damagedCopy_ stays empty and the settings remain
// usable.
void QSettingsDefaults::keepDamagedFile() {
  const std::filesystem::path file = settings_.fileName().toStdString();
  try {
    damagedCopy_ = AtomicFile::keepDamagedCopy(file);
    qCWarning(settingsLog).noquote() << "The settings file" << settings_.fileName()
                                     << "could not be read to its end; a copy was kept as"
                                     << QString::fromStdString(damagedCopy_->string());
  } catch (const std::filesystem::filesystem_error &error) {
    qCWarning(settingsLog).noquote()
        << "The settings file" << settings_.fileName()
        << "could not be read to its end, and no copy could be kept:" << error.what();
  }
}

std::optional<std::string> QSettingsDefaults::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto value = settings_.value(keyText(key));
  // An absent key gives an invalid value, which keeps it apart from a key stored with an empty
  // text.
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
