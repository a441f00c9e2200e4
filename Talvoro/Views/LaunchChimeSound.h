#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// LaunchChime::shared() for QML: `LaunchChime.play()`.
class LaunchChimeSound : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(LaunchChime)
  QML_SINGLETON

public:
  using QObject::QObject;

  Q_INVOKABLE void play();
};
