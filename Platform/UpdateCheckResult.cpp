#include "Platform/UpdateCheckResult.h"

QString UpdateCheckResult::message() const {
  switch (kind) {
  case Kind::notStarted:
    return QStringLiteral("The updater has not been started.");
  case Kind::notConfigured:
    return QStringLiteral("Updates are not configured in this build.");
  case Kind::upToDate:
    return QStringLiteral("Talvoro %1 is the latest version.").arg(version);
  case Kind::updateAvailable:
    return QStringLiteral("Talvoro %1 is available at %2")
        .arg(version, downloadURL.toString(QUrl::FullyEncoded));
  case Kind::failed:
    return QStringLiteral("Could not check for updates: %1").arg(reason);
  }
  return {};
}
