#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// What the views need of the application's text rules that QML lacks.
class ViewSupport : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  using QObject::QObject;

  // Fills a format that qsTr has already translated ("%@", "%d", "%1$@"); each argument is
  // inserted as its text and never read as a format.
  Q_INVOKABLE static QString format(const QString &format, const QVariantList &arguments);
  // A local path, or a URL as it is, as a URL.
  Q_INVOKABLE static QUrl fileURL(const QString &location);
  // Where a save dialog starts: `fileName` in the user's documents folder when it exists, else in
  // the home folder.
  Q_INVOKABLE static QUrl saveLocation(const QString &fileName);
  // Where a chooser of existing files or folders starts: the home folder, not the working
  // directory the program happened to be started in.
  Q_INVOKABLE static QUrl homeFolder();
  // Whether a file (not a folder) is at the local `location`.
  Q_INVOKABLE static bool fileExists(const QUrl &location);
  // Where a take saved at the chosen `location` (a file URL, or a path as Qt Quick's own save
  // chooser gives a typed name) is written, as a file URL: there, with ".wav" for any other
  // extension.
  Q_INVOKABLE static QUrl wavDestination(const QUrl &location);
};
