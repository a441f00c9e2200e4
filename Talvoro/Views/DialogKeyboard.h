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
// opens a folder row, and on a file row, or in the file name field, chooses the file. Tab and
// Shift+Tab go round a loop of the chooser's shown controls with the list between the folder path
// and the rest, so the list is always reached again. While the list has the keyboard, focusedRow
// is its current row, for the window to ring.
// `DialogKeyboard { window: … }` once per window.
class DialogKeyboard : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)
  Q_PROPERTY(QQuickItem *focusedRow READ focusedRow NOTIFY focusedRowChanged)

public:
  using QObject::QObject;

  QQuickWindow *window() const { return window_; }
  void setWindow(QQuickWindow *window);
  QQuickItem *focusedRow() const { return focusedRow_; }

signals:
  void windowChanged();
  void focusedRowChanged();

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
  void showFocusedRow();

private:
  void focusMoved();
  bool handleTab(bool forward);
  bool handleKey(int key);

  QPointer<QQuickWindow> window_;
  // The list of the chooser that has the keyboard, and its current row while the list has it.
  QPointer<QQuickItem> watchedList_;
  QPointer<QQuickItem> focusedRow_;
  QMetaObject::Connection focusConnection_;
};
