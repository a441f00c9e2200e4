#pragma once

#include <QString>
#include <QUrl>

// What one check for updates found.
struct UpdateCheckResult {
  enum class Kind { notStarted, notConfigured, upToDate, updateAvailable, failed };

  Kind kind = Kind::failed;
  // The newest version: the running one when up to date, the offered one when an update is
  // available.
  QString version;
  // Where the user gets the update, when one is available.
  QUrl downloadURL;
  // Why a check failed.
  QString reason;

  // The text shown to the user.
  QString message() const;
};
