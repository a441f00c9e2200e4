#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// LaunchChime::shared() for QML: `LaunchChime.play()`; tests ask whether its output runs.
class LaunchChimeSound : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(LaunchChime)
  QML_SINGLETON

public:
  using QObject::QObject;

  Q_INVOKABLE void play();
  Q_INVOKABLE bool isOutputRunning() const;
};
