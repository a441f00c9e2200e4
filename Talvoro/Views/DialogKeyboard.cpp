#include "Talvoro/Views/DialogKeyboard.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QQuickItem>
#include <QUrl>

#include <algorithm>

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

// The chooser itself (Qt Quick's dialog implementation, a popup) that shows `item`.
QObject *chooserOf(QQuickItem *item) {
  for (QObject *object = chooserItem(item); object != nullptr; object = object->parent()) {
    if (object->inherits("QQuickDialog")) {
      return object;
    }
  }
  return nullptr;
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

// Shown, enabled and not scrolled out of sight by a clipping ancestor (the breadcrumbs of a long
// path).
bool isReachable(QQuickItem *item) {
  if (!item->isVisible() || !item->isEnabled()) {
    return false;
  }
  const QRectF area = item->mapRectToScene(item->boundingRect());
  for (QQuickItem *above = item->parentItem(); above != nullptr; above = above->parentItem()) {
    if (above->clip() && !above->mapRectToScene(above->boundingRect()).intersects(area)) {
      return false;
    }
  }
  return true;
}

// The controls under `item` that Tab stops at, in the window's own Tab order, leaving out the
// list and the buttons' box, a stop that shows nothing.
void collectStops(QQuickItem *item, const QQuickItem *list, QList<QQuickItem *> &stops) {
  if (item == list || !item->isVisible()) {
    return;
  }
  if (item->activeFocusOnTab() && !item->inherits("QQuickDialogButtonBox") && isReachable(item)) {
    stops.append(item);
  }
  for (QQuickItem *child : item->childItems()) {
    collectStops(child, list, stops);
  }
}

// The chooser's Tab stops, a loop: the header's controls, the list, then the rest.
QList<QQuickItem *> tabStops(QQuickItem *list) {
  QList<QQuickItem *> stops;
  collectStops(chooserItem(list), list, stops);
  const auto *header = chooserOf(list)->property("header").value<QQuickItem *>();
  const auto rest = std::stable_partition(stops.begin(), stops.end(), [header](QQuickItem *stop) {
    return header != nullptr && header->isAncestorOf(stop);
  });
  stops.insert(rest, list);
  return stops;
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

// Gives the list the keyboard, a row current.
void focusList(QQuickItem *list, Qt::FocusReason reason) {
  if (list->property("currentIndex").toInt() < 0 && list->property("count").toInt() > 0) {
    list->setProperty("currentIndex", 0);
  }
  list->forceActiveFocus(reason);
}

// Gives the file name field the keyboard with the name without its extension selected, ready to
// be typed over.
void focusNameField(QQuickItem *field, Qt::FocusReason reason) {
  field->forceActiveFocus(reason);
  const QString name = field->property("text").toString();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  QMetaObject::invokeMethod(field, "select", Q_ARG(int, 0),
                            Q_ARG(int, static_cast<int>(dot > 0 ? dot : name.size())));
}

// Gives the chooser's list, or its file name field when it has one, the keyboard.
void giveKeyboard(QQuickItem *list) {
  if (QQuickItem *field = findNamed(chooserItem(list), QString::fromLatin1(fileNameField))) {
    focusNameField(field, Qt::TabFocusReason);
    return;
  }
  focusList(list, Qt::TabFocusReason);
}

// The chooser's list when `item`, which has the keyboard, is in a chooser; else null.
QQuickItem *listOfChooserAround(QQuickItem *item) {
  if (item == nullptr || chooserOf(item) == nullptr) {
    return nullptr;
  }
  for (const char *name : listNames) {
    if (QQuickItem *list = findNamed(chooserItem(item), QString::fromLatin1(name))) {
      return list;
    }
  }
  return nullptr;
}

// Moves the keyboard to the next stop of the chooser's loop, or the previous one.
void moveAlongLoop(QQuickItem *focused, QQuickItem *list, bool forward) {
  const QList<QQuickItem *> stops = tabStops(list);
  qsizetype at = enclosingList(focused) == list ? stops.indexOf(list) : -1;
  for (QQuickItem *item = focused; at < 0 && item != nullptr; item = item->parentItem()) {
    at = stops.indexOf(item);
  }
  // From anywhere off the loop, to the list.
  const qsizetype size = stops.size();
  QQuickItem *next = at < 0 ? list : stops[(at + (forward ? 1 : size - 1)) % size];
  const auto reason = forward ? Qt::TabFocusReason : Qt::BacktabFocusReason;
  if (next == list) {
    focusList(list, reason);
  } else if (next->objectName() == QLatin1String(fileNameField)) {
    focusNameField(next, reason);
  } else {
    next->forceActiveFocus(reason);
  }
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
  QQuickItem *list = listOfChooserAround(window_ ? window_->activeFocusItem() : nullptr);
  if (list != watchedList_) {
    if (watchedList_) {
      disconnect(watchedList_, nullptr, this, nullptr);
    }
    watchedList_ = list;
    if (list != nullptr) {
      connect(list, SIGNAL(currentItemChanged()), this, SLOT(showFocusedRow()));
    }
  }
  if (list != nullptr) {
    prepare(list);
  }
  showFocusedRow();
}

void DialogKeyboard::showFocusedRow() {
  QQuickItem *focused = window_ ? window_->activeFocusItem() : nullptr;
  QQuickItem *row = watchedList_ && focused != nullptr && enclosingList(focused) == watchedList_
                        ? currentRow(watchedList_)
                        : nullptr;
  if (row != focusedRow_) {
    focusedRow_ = row;
    emit focusedRowChanged();
  }
}

bool DialogKeyboard::eventFilter(QObject *watched, QEvent *event) {
  if (watched == window_ && event->type() == QEvent::KeyPress) {
    const auto *key = static_cast<QKeyEvent *>(event);
    const bool tab = key->key() == Qt::Key_Tab && key->modifiers() == Qt::NoModifier;
    const bool backtab = key->key() == Qt::Key_Backtab ||
                         (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ShiftModifier);
    if (tab || backtab) {
      return handleTab(tab);
    }
    if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
      return handleKey(key->key());
    }
  }
  return QObject::eventFilter(watched, event);
}

bool DialogKeyboard::handleTab(bool forward) {
  QQuickItem *focused = window_->activeFocusItem();
  QQuickItem *list = listOfChooserAround(focused);
  if (list == nullptr) {
    return false;
  }
  moveAlongLoop(focused, list, forward);
  return true;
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
