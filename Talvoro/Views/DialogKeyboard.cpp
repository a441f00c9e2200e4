#include "Talvoro/Views/DialogKeyboard.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QQuickItem>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <utility>

namespace {

const char *const listNames[] = {"fileDialogListView", "folderDialogListView"};
constexpr const char *fileNameField = "fileNameTextField";
// Set on a chooser's list once it has been given the keyboard for this opening.
constexpr const char *preparedMark = "talvoroKeyboardPrepared";

bool isList(const QQuickItem *item) {
  for (const char *name : listNames) {
    if (item->objectName() == QLatin1String(name)) {
      return true;
    }
  }
  return false;
}

// The chooser's list around `item`, or null.
QQuickItem *enclosingList(QQuickItem *item) {
  for (; item != nullptr; item = item->parentItem()) {
    if (isList(item)) {
      return item;
    }
  }
  return nullptr;
}

// The chooser itself (Qt Quick's dialog implementation, a popup) that owns `object`.
QObject *chooserOf(QObject *object) {
  for (; object != nullptr; object = object->parent()) {
    if (object->inherits("QQuickDialog")) {
      return object;
    }
  }
  return nullptr;
}

// The chooser's item that holds its header, content and footer.
QQuickItem *chooserItem(QQuickItem *item) {
  QQuickItem *outer = item;
  for (; item != nullptr; item = item->parentItem()) {
    if (item->inherits("QQuickPopupItem")) {
      return item;
    }
    outer = item;
  }
  return outer;
}

QQuickItem *findNamed(QQuickItem *root, const QString &name) {
  if (root->objectName() == name && root->isVisible()) {
    return root;
  }
  for (QQuickItem *child : root->childItems()) {
    if (QQuickItem *found = findNamed(child, name)) {
      return found;
    }
  }
  return nullptr;
}

// The leftmost shown button in `box`.
QQuickItem *firstButton(QQuickItem *box) {
  QQuickItem *first = nullptr;
  const std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
    if (item->inherits("QQuickAbstractButton") && item->isVisible()) {
      if (first == nullptr || item->mapToScene({0, 0}).x() < first->mapToScene({0, 0}).x()) {
        first = item;
      }
      return;
    }
    for (QQuickItem *child : item->childItems()) {
      visit(child);
    }
  };
  visit(box);
  return first;
}

QQuickItem *currentRow(QQuickItem *list) {
  return list->property("currentItem").value<QQuickItem *>();
}

QUrl rowLocation(QQuickItem *row) {
  const QUrl file = row->property("file").toUrl();
  return file.isEmpty() ? row->property("fileUrl").toUrl() : file;
}

bool isFolder(const QUrl &location) {
  return location.isLocalFile() && QFileInfo(location.toLocalFile()).isDir();
}

// Selects the list's current row as a click on it does.
void selectCurrent(QQuickItem *list) {
  QObject *chooser = chooserOf(list);
  QQuickItem *row = currentRow(list);
  if (chooser == nullptr || row == nullptr) {
    return;
  }
  const QUrl location = rowLocation(row);
  if (chooser->property("selectedFolder").isValid()) {
    chooser->setProperty("selectedFolder", location);
  } else if (!isFolder(location)) {
    chooser->setProperty("selectedFile", location);
  }
}

// Gives the chooser's list, or its file name field when it has one, the keyboard.
void giveKeyboard(QQuickItem *list) {
  if (QQuickItem *field = findNamed(chooserItem(list), QString::fromLatin1(fileNameField))) {
    field->forceActiveFocus(Qt::TabFocusReason);
    // The name without its extension, ready to be typed over.
    const QString name = field->property("text").toString();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QMetaObject::invokeMethod(field, "select", Q_ARG(int, 0),
                              Q_ARG(int, static_cast<int>(dot > 0 ? dot : name.size())));
    return;
  }
  if (list->property("currentIndex").toInt() < 0 && list->property("count").toInt() > 0) {
    list->setProperty("currentIndex", 0);
  }
  list->forceActiveFocus(Qt::TabFocusReason);
}

// Once per opening, when the chooser has shown what it shows in its mode.
void prepare(QQuickItem *list) {
  if (list->property(preparedMark).toBool()) {
    return;
  }
  list->setProperty(preparedMark, true);
  QObject::connect(list, &QQuickItem::visibleChanged, list, [list] {
    if (!list->isVisible()) {
      list->setProperty(preparedMark, false);
    }
  });
  QMetaObject::invokeMethod(list, [list] { giveKeyboard(list); }, Qt::QueuedConnection);
}

} // namespace

void DialogKeyboard::setWindow(QQuickWindow *window) {
  if (window == window_) {
    return;
  }
  if (window_) {
    window_->removeEventFilter(this);
    disconnect(focusConnection_);
  }
  window_ = window;
  if (window_) {
    window_->installEventFilter(this);
    focusConnection_ = connect(window_, &QQuickWindow::activeFocusItemChanged, this,
                               &DialogKeyboard::focusMoved);
  }
  emit windowChanged();
}

void DialogKeyboard::focusMoved() {
  QQuickItem *focused = window_ ? window_->activeFocusItem() : nullptr;
  const QPointer<QQuickItem> previous = std::exchange(lastFocused_, focused);
  if (focused == nullptr || chooserOf(focused) == nullptr) {
    return;
  }
  QQuickItem *list = findNamed(chooserItem(focused), QString::fromLatin1(listNames[0]));
  if (list == nullptr) {
    list = findNamed(chooserItem(focused), QString::fromLatin1(listNames[1]));
  }
  if (list == nullptr) {
    return;
  }
  prepare(list);
  // The buttons' box takes a stop of its own that shows nothing: from the list it hands on to its
  // first button, from anywhere else to the list; once the move that brought it there is over.
  if (focused->inherits("QQuickDialogButtonBox")) {
    QQuickItem *next = previous && enclosingList(previous) == list ? firstButton(focused) : list;
    QMetaObject::invokeMethod(
        next,
        [box = QPointer<QQuickItem>(focused), next = QPointer<QQuickItem>(next)] {
          if (box && next && box->hasActiveFocus()) {
            next->forceActiveFocus(Qt::TabFocusReason);
          }
        },
        Qt::QueuedConnection);
  }
}

bool DialogKeyboard::eventFilter(QObject *watched, QEvent *event) {
  if (watched == window_ && event->type() == QEvent::KeyPress) {
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
      return handleKey(key->key());
    }
  }
  return QObject::eventFilter(watched, event);
}

bool DialogKeyboard::handleKey(int key) {
  QQuickItem *focused = window_->activeFocusItem();
  if (focused == nullptr) {
    return false;
  }
  const bool confirms = key == Qt::Key_Return || key == Qt::Key_Enter;
  if (focused->objectName() == QLatin1String(fileNameField)) {
    if (confirms) {
      // After the field has taken its text.
      if (QObject *chooser = chooserOf(focused)) {
        QMetaObject::invokeMethod(chooser, "accept", Qt::QueuedConnection);
      }
    }
    return false;
  }
  QQuickItem *list = enclosingList(focused);
  if (list == nullptr) {
    return false;
  }
  const int count = list->property("count").toInt();
  const int current = list->property("currentIndex").toInt();
  switch (key) {
  case Qt::Key_Up:
  case Qt::Key_Down: {
    const int next = std::clamp(current + (key == Qt::Key_Up ? -1 : 1), 0, count - 1);
    if (count > 0) {
      list->setProperty("currentIndex", next);
      QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, next),
                                Q_ARG(int, 0 /* ListView.Visible */));
      selectCurrent(list);
    }
    return true;
  }
  case Qt::Key_Space:
    selectCurrent(list);
    return true;
  case Qt::Key_Return:
  case Qt::Key_Enter: {
    QQuickItem *row = currentRow(list);
    QObject *chooser = chooserOf(list);
    if (row == nullptr || chooser == nullptr) {
      return true;
    }
    const QUrl location = rowLocation(row);
    if (isFolder(location)) {
      chooser->setProperty("currentFolder", location);
      list->setProperty("currentIndex", 0);
    } else {
      chooser->setProperty("selectedFile", location);
      QMetaObject::invokeMethod(chooser, "accept");
    }
    return true;
  }
  default:
    return false;
  }
}
