#include "Talvoro/Views/SystemSymbol.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

const QDir symbols(QStringLiteral(TALVORO_SYMBOLS_DIR));

QByteArray symbolData(const QString &name) {
  QFile file(symbols.filePath(name + QStringLiteral(".svg")));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
  return file.readAll();
}

// A symbol is tinted by its coverage alone, and the renderer draws no masks, clip paths, filters
// or patterns: a drawing that cuts its shapes out with those, or paints them white, shows as a
// solid block. Holes are made by the even-odd rule instead.
TEST(SystemSymbol, EverySymbolIsDrawnOnlyWithShapesInBlack) {
  const QSet<QString> drawn = {"svg",  "g",        "path",    "circle", "ellipse",
                               "rect", "polyline", "polygon", "line",   "text"};
  const QStringList files = symbols.entryList({QStringLiteral("*.svg")}, QDir::Files);
  ASSERT_GT(files.size(), 40);
  for (const QString &file : files) {
    QXmlStreamReader reader(symbolData(QFileInfo(file).completeBaseName()));
    while (!reader.atEnd()) {
      if (reader.readNext() != QXmlStreamReader::StartElement) {
        continue;
      }
      const QString element = reader.name().toString();
      EXPECT_TRUE(drawn.contains(element)) << file.toStdString() << ": <" << element.toStdString();
      for (const char *paint : {"fill", "stroke"}) {
        const QString value = reader.attributes().value(QLatin1String(paint)).toString();
        EXPECT_TRUE(value.isEmpty() || value == "#000" || value == "none")
            << file.toStdString() << ": " << paint << "=" << value.toStdString();
      }
    }
    EXPECT_FALSE(reader.hasError()) << file.toStdString();
  }
}

// The filled badges keep their inner mark as a hole in the tint.
TEST(SystemSymbol, FilledBadgesShowTheirMarkAsAHole) {
  struct Case {
    const char *name;
    int width; // in the drawing's own units; every one is 24 high
    QPointF hole;
    QPointF painted;
  };
  const Case cases[] = {
      {"plus.circle.fill", 24, {12, 12}, {3, 12}},
      {"checkmark.circle.fill", 24, {10.5, 15.5}, {3, 12}},
      {"character.bubble", 24, {12, 11}, {3, 10}},
      {"externaldrive.badge.questionmark", 28, {19.5, 9.5}, {22, 1.8}},
  };
  constexpr int scale = 4;
  for (const Case &c : cases) {
    const QImage image = SystemSymbol::tinted(symbolData(QString::fromLatin1(c.name)),
                                              QSize(c.width * scale, 24 * scale), Qt::blue);
    ASSERT_FALSE(image.isNull()) << c.name;
    const auto alpha = [&](QPointF point) {
      return qAlpha(image.pixel((point * scale).toPoint()));
    };
    EXPECT_EQ(alpha(c.hole), 0) << c.name;
    EXPECT_EQ(alpha(c.painted), 255) << c.name;
  }
}

} // namespace
