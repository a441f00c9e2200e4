/*
 * Stateless helpers that fill translated formats and turn paths into file URLs for the views.
 * Paths go through QUrl::fromLocalFile, which encodes characters that URL parsing would treat as
 * syntax.
 */
#include "Talvoro/Views/ViewSupport.h"

#include "Talvoro/AppModel/AudioExport.h"
#include "TalvoroCore/Localisation/LocalizedFormat.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <string>
#include <vector>

QString ViewSupport::format(const QString &format, const QVariantList &arguments) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(arguments.size()));
  for (const QVariant &argument : arguments) {
    texts.push_back(argument.toString().toStdString());
  }
  const std::vector<FormatArgument> filled(texts.begin(), texts.end());
  return QString::fromStdString(formatLocalized(format.toStdString(), filled));
}

QUrl ViewSupport::fileURL(const QString &location) {
  // Without the "file:" prefix the text is taken as a path, so a "#" in a file name stays part of
  // the name instead of starting a fragment.
  if (location.startsWith(QStringLiteral("file:"))) {
    return QUrl(location);
  }
  return QUrl::fromLocalFile(location);
}

QUrl ViewSupport::saveLocation(const QString &fileName) {
  // The documents folder is only a convention: many homes have none, and a dialog that starts
  // in a missing folder lists nothing.
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const QString folder =
      !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
  return QUrl::fromLocalFile(QDir(folder).filePath(fileName));
}

QUrl ViewSupport::homeFolder() {
  return QUrl::fromLocalFile(QDir::homePath());
}

QUrl ViewSupport::wavDestination(const QUrl &location) {
  // A typed name such as "/home/me/take" has no scheme, so isLocalFile() is false for it and it
  // needs its own test.
  const bool isPath = location.scheme().isEmpty() && location.path().startsWith(QLatin1Char('/'));
  if (!location.isLocalFile() && !isPath) {
    return location;
  }
  // Decoded here because fromLocalFile encodes again; otherwise "%20" would end up as "%2520".
  const QString path = isPath ? location.path(QUrl::FullyDecoded) : location.toLocalFile();
  return QUrl::fromLocalFile(QString::fromStdString(
      AudioExport::normalizedWAVDestination(path.toStdString()).string()));
}

bool ViewSupport::fileExists(const QUrl &location) {
  return location.isLocalFile() && QFileInfo(location.toLocalFile()).isFile();
}
