#pragma once

#include <QJSValue>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// Calls a function later, independently of the item that asked: `DeferredCall.after(ms, f)`.
// The first-launch overlay's completion must run even once the overlay is gone, and a QML timer
// made by the overlay stops working with it.
class DeferredCall : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  using QObject::QObject;

  Q_INVOKABLE void after(int milliseconds, const QJSValue &function);
};
