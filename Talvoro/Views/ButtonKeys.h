#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

// Return and Enter press the button that has the keyboard, as Space does: a keyboard user expects
// either key to work. Buttons that are checked on and off (check boxes, switches, tabs) and menu
// items, which handle the keys themselves, are left alone.
// `ButtonKeys { window: … }` once per window.
class ButtonKeys : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)

public:
  using QObject::QObject;

  QQuickWindow *window() const { return window_; }
  void setWindow(QQuickWindow *window);

signals:
  void windowChanged();

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  QPointer<QQuickWindow> window_;
};
