#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// A monochrome symbol of the interface by its system-symbol name ("waveform"), drawn from the
// module's own symbol drawings in `color`, scaled to fit. An unknown name draws nothing.
class SystemSymbol : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(bool available READ available NOTIFY nameChanged)

public:
  explicit SystemSymbol(QQuickItem *parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString &name);
  QColor color() const { return color_; }
  void setColor(const QColor &color);
  bool available() const { return !data_.isEmpty(); }

  void paint(QPainter *painter) override;

  // The drawing of `data` at `size` in `color`: only its coverage counts, so white paint in a
  // drawing shows in `color` too. A null image when `data` is not a drawing.
  static QImage tinted(const QByteArray &data, QSize size, const QColor &color);

signals:
  void nameChanged();
  void colorChanged();

private:
  QString name_;
  QColor color_ = Qt::black;
  QByteArray data_;
};
