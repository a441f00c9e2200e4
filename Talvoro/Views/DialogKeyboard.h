#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

// Makes the file and folder choosers that Qt Quick draws itself (where no dialog of the platform
// stands in) work by keys: when one takes the keyboard, its list takes it with the first row
// current (a save chooser's file name field takes it instead, its name selected); Up and Down
// move through the rows and select the current one, as a click does; Space selects it too; Return
// opens a folder row, and on a file row, or in the file name field, chooses the file. Tab reaches
// the list between the folder path and the buttons, instead of the buttons' empty box.
// `DialogKeyboard { window: … }` once per window.
class DialogKeyboard : public QObject {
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
  void focusMoved();
  bool handleKey(int key);

  QPointer<QQuickWindow> window_;
  QPointer<QQuickItem> lastFocused_;
  QMetaObject::Connection focusConnection_;
};
