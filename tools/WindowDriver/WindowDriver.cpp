/*
 * Drives a Qt Quick window from a test as a user would: it looks items up in the visual tree,
 * scrolls them into sight and sends mouse, wheel and key events to the window. All lookups end in
 * one recursive search that returns only items a person could see. Clicks on items first wait for
 * the layout and turn the wheel until the item's centre is within reach, because events go to
 * window positions, not to items. Failure is reported as null, false or an invalid value, so calls
 * can be chained.
 */
#include "tools/WindowDriver/WindowDriver.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <utility>

namespace {

// An item's own opacity leaves out its parents', yet they multiply on screen: 0.8 inside 0.6 gives
// 0.48, which isShown counts as faded out.
double effectiveOpacity(const QQuickItem *item) {
  double opacity = 1;
  for (; item != nullptr; item = item->parentItem()) {
    opacity *= item->opacity();
  }
  return opacity;
}

// What a person can see: visible, not faded out and of some size.
bool isShown(const QQuickItem *item) {
  return item->isVisible() && effectiveOpacity(item) > 0.5 && item->width() > 0 &&
         item->height() > 0;
}

// An invisible item ends the search of its branch, but one without size or too faint is merely not
// reported: its children are still visited, since an empty-sized parent can hold visible ones.
// Parents come before their children in the result.
void collect(QQuickItem *item, const std::function<bool(QQuickItem *)> &matches,
             std::vector<QQuickItem *> &found) {
  if (!item->isVisible()) {
    return;
  }
  if (matches(item) && isShown(item)) {
    found.push_back(item);
  }
  for (QQuickItem *child : item->childItems()) {
    collect(child, matches, found);
  }
}

QQuickItem *first(const std::vector<QQuickItem *> &items) {
  return items.empty() ? nullptr : items.front();
}

} // namespace

WindowDriver::WindowDriver(QQuickWindow &window)
    : window_(window) {
  // Runs for the driver's whole life, so the wheel events it stamps have rising times.
  clock_.start();
}

std::vector<QQuickItem *>
WindowDriver::all(const std::function<bool(QQuickItem *)> &matches) const {
  return all(matches, window_.contentItem());
}

std::vector<QQuickItem *> WindowDriver::all(const std::function<bool(QQuickItem *)> &matches,
                                            QQuickItem *within) const {
  std::vector<QQuickItem *> found;
  // A null root gives an empty list, so the result of a failed find can be passed straight in.
  if (within != nullptr) {
    collect(within, matches, found);
  }
  return found;
}

// Sorts from top to bottom, then left to right, by scene position: (x 90, y 40) comes before (x 0,
// y 41). Items with the same corner, such as a parent and a child filling it, keep their given
// order.
std::vector<QQuickItem *> WindowDriver::inReadingOrder(std::vector<QQuickItem *> items) {
  const auto place = [](const QQuickItem *item) {
    const QPointF corner = item->mapToScene(QPointF(0, 0));
    return std::pair(corner.y(), corner.x());
  };
  std::stable_sort(items.begin(), items.end(),
                   [&](const QQuickItem *a, const QQuickItem *b) { return place(a) < place(b); });
  return items;
}

std::vector<QQuickItem *> WindowDriver::named(const QString &objectName) const {
  return named(objectName, window_.contentItem());
}

std::vector<QQuickItem *> WindowDriver::named(const QString &objectName, QQuickItem *within) const {
  return all([&](QQuickItem *item) { return item->objectName() == objectName; }, within);
}

QQuickItem *WindowDriver::find(const QString &objectName) const {
  return first(named(objectName));
}

QQuickItem *WindowDriver::find(const QString &objectName, QQuickItem *within) const {
  return first(named(objectName, within));
}

QVariant WindowDriver::propertyOf(const QString &objectName, const char *property) const {
  return propertyOf(objectName, property, window_.contentItem());
}

// An invalid QVariant means that either the item or the property was not found.
QVariant WindowDriver::propertyOf(const QString &objectName, const char *property,
                                  QQuickItem *within) const {
  const QQuickItem *item = find(objectName, within);
  return item != nullptr ? item->property(property) : QVariant();
}

QQuickItem *WindowDriver::button(const QString &text) const {
  // Matching by class name needs no private Qt header and also covers types derived from the
  // abstract button.
  return first(all([&](QQuickItem *item) {
    return item->inherits("QQuickAbstractButton") && item->property("text").toString() == text;
  }));
}

// The text may be on the candidate itself or on any shown item below it.
QQuickItem *WindowDriver::holding(const QString &objectName, const QString &text) const {
  for (QQuickItem *candidate : named(objectName)) {
    const auto texts =
        all([&](QQuickItem *item) { return item->property("text").toString() == text; }, candidate);
    if (!texts.empty()) {
      return candidate;
    }
  }
  return nullptr;
}

// The search starts with the item itself, so an item of that name is its own answer.
QQuickItem *WindowDriver::enclosing(QQuickItem *item, const QString &objectName) {
  for (; item != nullptr; item = item->parentItem()) {
    if (item->objectName() == objectName) {
      return item;
    }
  }
  return nullptr;
}

// Calls `found` again and again while events are processed, so it must be cheap to repeat and free
// of side effects. The item from the successful call is the one returned.
QQuickItem *WindowDriver::waitFor(const std::function<QQuickItem *()> &found, int milliseconds) {
  QQuickItem *item = nullptr;
  return QTest::qWaitFor([&] { return (item = found()) != nullptr; }, milliseconds) ? item
                                                                                    : nullptr;
}

QQuickItem *WindowDriver::waitForNamed(const QString &objectName, int milliseconds) {
  return waitFor([&] { return find(objectName); }, milliseconds);
}

QPoint WindowDriver::centreOf(const QQuickItem *item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

namespace {

// Starts at the parent: for an item that is itself a scrolling view, this finds the one around it.
// List and grid views count too, as they derive from Flickable.
QQuickItem *scrollingViewAround(QQuickItem *item) {
  QQuickItem *view = item != nullptr ? item->parentItem() : nullptr;
  while (view != nullptr && !view->inherits("QQuickFlickable")) {
    view = view->parentItem();
  }
  return view;
}

} // namespace

void WindowDriver::turnWheel(QQuickItem &view, bool down) {
  // The wheel turns near the view's leading edge on the side it scrolls to, over the view's own
  // content, where no view or control nested in it takes the turn.
  const QPointF at = view.mapToScene(QPointF(8, down ? view.height() - 8 : 8));
  // 120 units are one notch of a usual wheel; a negative value scrolls down.
  QWheelEvent wheel(at, window_.mapToGlobal(at), QPoint(), QPoint(0, down ? -120 : 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  // The views measure the wheel's speed from the events' times.
  wheel.setTimestamp(ulong(clock_.elapsed()));
  QGuiApplication::sendEvent(&window_, &wheel);
  // Lets the event loop run, so that the view has moved before the caller measures again.
  QTest::qWait(80);
}

bool WindowDriver::waitForLayout() {
  return QQuickTest::qWaitForPolish(&window_, defaultWait);
}

// The item must not be null. Positions are reliable only once the layout is polished, hence the
// wait first. Being inside the view is not enough, because the view itself may reach beyond the
// window.
bool WindowDriver::scrollIntoSight(QQuickItem *item) {
  if (!waitForLayout()) {
    return false;
  }
  QQuickItem *view = scrollingViewAround(item);
  const auto inWindow = [&] { return window_.contentItem()->contains(centreOf(item)); };
  if (view == nullptr) {
    return inWindow();
  }
  // The limit ends the search when the view cannot bring the item in, for instance at its end.
  for (int turn = 0; turn < 60; ++turn) {
    const QPointF centre = view->mapFromItem(item, QPointF(item->width() / 2, item->height() / 2));
    if (view->contains(centre) && inWindow()) {
      return true;
    }
    // The centre is in the view's coordinates: in a view 400 high, 650 lies below and turns down,
    // while -30 lies above and turns up.
    turnWheel(*view, centre.y() > view->height());
  }
  return false;
}

bool WindowDriver::scrollToEnd(QQuickItem *item) {
  QQuickItem *view = scrollingViewAround(item);
  if (view == nullptr) {
    return false;
  }
  for (int turn = 0; turn < 60 && !view->property("atYEnd").toBool(); ++turn) {
    turnWheel(*view, true);
  }
  // The view may still be moving after the last turn, so its end position is checked again once it
  // rests.
  return QTest::qWaitFor([&] { return !view->property("moving").toBool(); }, defaultWait) &&
         view->property("atYEnd").toBool();
}

// True means that the click was sent, not that the item reacted. The centre is computed after
// scrolling, which has moved the item.
bool WindowDriver::click(QQuickItem *item) {
  if (item == nullptr || !scrollIntoSight(item)) {
    return false;
  }
  QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centreOf(item));
  return true;
}

bool WindowDriver::doubleClick(QQuickItem *item) {
  if (item == nullptr || !scrollIntoSight(item)) {
    return false;
  }
  QTest::mouseDClick(&window_, Qt::LeftButton, Qt::NoModifier, centreOf(item));
  return true;
}

// Takes window coordinates and neither scrolls nor waits for the layout.
void WindowDriver::clickAt(QPoint point) {
  QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, point);
}

void WindowDriver::type(const QString &text) {
  for (const QChar character : text) {
    // Printable ASCII has a matching key code; other characters travel as the event's text with an
    // unknown key, which text fields still insert.
    if (character.unicode() >= 0x20 && character.unicode() < 0x7F) {
      QTest::keyClick(&window_, char(character.unicode()));
    } else {
      QTest::sendKeyEvent(QTest::Click, &window_, Qt::Key_unknown, QString(character),
                          Qt::NoModifier);
    }
  }
}

void WindowDriver::press(int key, Qt::KeyboardModifiers modifiers) {
  QTest::keyClick(&window_, Qt::Key(key), modifiers);
}

bool WindowDriver::chooseInDialog(const QString &name, const QString &accept) {
  // The dialog fills its list some time after opening, so the entry is waited for. On a timeout
  // click gets null and returns false, and the accept button is looked up only after the entry was
  // clicked.
  QQuickItem *entry = waitFor([&]() -> QQuickItem * {
    return first(all([&](QQuickItem *item) {
      const QString objectName = item->objectName();
      return (objectName.startsWith(QStringLiteral("fileDialogDelegate")) ||
              objectName.startsWith(QStringLiteral("folderDialogDelegate"))) &&
             item->property("fileName").toString() == name;
    }));
  });
  return click(entry) && click(button(accept));
}
