/*
 * Filters a window's key events and turns a plain Return or Enter on a focused push button into a
 * Space press and release. Other events pass through.
 */
#include "Talvoro/Views/ButtonKeys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>

namespace {

bool pressesButton(const QKeyEvent &key) {
  const bool confirms = key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter;
  // Enter on the numeric keypad carries KeypadModifier, so that counts as plain too.
  const bool plain = key.modifiers() == Qt::NoModifier || key.modifiers() == Qt::KeypadModifier;
  // Auto-repeat is left out so that holding the key down does not click again and again.
  return confirms && plain && !key.isAutoRepeat();
}

// Matches by class name through `inherits`, so types derived from Qt Quick's button base count
// too.
bool isPlainButton(const QQuickItem *item) {
  return item != nullptr && item->inherits("QQuickAbstractButton") &&
         !item->inherits("QQuickMenuItem") && !item->property("checkable").toBool() &&
         item->isEnabled() && item->isVisible();
}

} // namespace

void ButtonKeys::setWindow(QQuickWindow *window) {
  if (window == window_) {
    return;
  }
  if (window_) {
    window_->removeEventFilter(this);
  }
  window_ = window;
  if (window_) {
    window_->installEventFilter(this);
  }
  emit windowChanged();
}

bool ButtonKeys::eventFilter(QObject *watched, QEvent *event) {
  if (watched == window_ && event->type() == QEvent::KeyPress &&
      pressesButton(*static_cast<QKeyEvent *>(event))) {
    QQuickItem *focused = window_->activeFocusItem();
    if (isPlainButton(focused)) {
      // A Space press and release, so the button shows itself pressed and clicks as it does for
      // Space.
      for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent space(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(focused, &space);
      }
      // Consumes the original key, so the button does not receive it besides the Space.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}
