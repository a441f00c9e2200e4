#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QString>
#include <QVariant>

#include <functional>
#include <vector>

class QQuickItem;
class QQuickWindow;

// Works a Qt Quick window as a person does: it finds what is shown by its object name or its text
// and clicks, types and scrolls with synthetic mouse, wheel and key events at the places a person
// would use. Nothing hidden, faded out or out of sight is ever clicked. Main thread only.
class WindowDriver {
public:
  // How long a wait for something to show lasts at most, in milliseconds.
  static constexpr int defaultWait = 20'000;

  explicit WindowDriver(QQuickWindow &window);

  // The shown items that match, in the window or in `within`; none when `within` is null (a
  // container that could not be found holds nothing).
  std::vector<QQuickItem *> all(const std::function<bool(QQuickItem *)> &matches) const;
  std::vector<QQuickItem *> all(const std::function<bool(QQuickItem *)> &matches,
                                QQuickItem *within) const;
  std::vector<QQuickItem *> named(const QString &objectName) const;
  std::vector<QQuickItem *> named(const QString &objectName, QQuickItem *within) const;
  // The first shown item of that name, or null.
  QQuickItem *find(const QString &objectName) const;
  QQuickItem *find(const QString &objectName, QQuickItem *within) const;
  // A property of the first shown item of that name; invalid while there is none.
  QVariant propertyOf(const QString &objectName, const char *property) const;
  QVariant propertyOf(const QString &objectName, const char *property, QQuickItem *within) const;
  // The first shown button that reads `text`, or null.
  QQuickItem *button(const QString &text) const;
  // The first shown item named `objectName` that holds a shown text `text`, or null.
  QQuickItem *holding(const QString &objectName, const QString &text) const;
  // The items top to bottom, then left to right, as laid out (see waitForLayout): a list's
  // delegates need not be its children in row order.
  static std::vector<QQuickItem *> inReadingOrder(std::vector<QQuickItem *> items);
  // The nearest item named `objectName` around `item`, or null.
  static QQuickItem *enclosing(QQuickItem *item, const QString &objectName);

  // Waits until `found` gives an item; the item, or null when the wait ran out.
  QQuickItem *waitFor(const std::function<QQuickItem *()> &found, int milliseconds = defaultWait);
  // Waits until an item of that name is shown; the first, or null when the wait ran out.
  QQuickItem *waitForNamed(const QString &objectName, int milliseconds = defaultWait);

  // Waits until the window has laid out what changed since it last did; false when the wait ran
  // out. Items made in this turn of the event loop stand where their layout puts them only then.
  bool waitForLayout();
  // Turns the mouse wheel over the scrolling view around `item` until the item's centre is in
  // sight; false when it cannot be brought there. Lays out the window first.
  bool scrollIntoSight(QQuickItem *item);
  // Turns the wheel over the scrolling view around `item` until it shows its end.
  bool scrollToEnd(QQuickItem *item);
  // Clicks (or double-clicks) the centre of the item once it is in sight; false for a null item
  // or one that cannot be brought into sight.
  bool click(QQuickItem *item);
  bool doubleClick(QQuickItem *item);
  // Clicks the window at `point`, in its coordinates.
  void clickAt(QPoint point);
  void type(const QString &text);
  void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

  // In the file and folder dialogs of Qt Quick: a click on the entry `name` of the folder shown,
  // then on the dialog's button `accept` ("Open", "Save").
  bool chooseInDialog(const QString &name, const QString &accept);

  // The centre of the item in the window's coordinates.
  static QPoint centreOf(const QQuickItem *item);

private:
  void turnWheel(QQuickItem &view, bool down);

  QQuickWindow &window_;
  QElapsedTimer clock_;
};
