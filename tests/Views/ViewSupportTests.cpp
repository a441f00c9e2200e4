#include "Talvoro/Views/ViewSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>

namespace {

TEST(ViewSupport, FillsTranslatedFormatsInOnePass) {
  struct Case {
    QString format;
    QVariantList arguments;
    QString expected;
  };
  const Case cases[] = {
      {"Translate %@ to %@?", {"French", "English"}, "Translate French to English?"},
      {"%d voices", {1}, "1 voices"},
      {"%2$@ puis %1$@", {"A", "B"}, "B puis A"},
      {"Detected: %@", {"%@ %1$@"}, "Detected: %@ %1$@"},
      {"Detected: %@", {}, "Detected: %@"},
  };
  for (const Case &row : cases) {
    EXPECT_EQ(ViewSupport::format(row.format, row.arguments), row.expected)
        << row.format.toStdString();
  }
}

TEST(ViewSupport, MakesFileURLsOfPathsAndKeepsURLs) {
  EXPECT_EQ(ViewSupport::fileURL("/takes/a #1.wav"), QUrl::fromLocalFile("/takes/a #1.wav"));
  EXPECT_EQ(ViewSupport::fileURL("/takes/a #1.wav").toLocalFile(), "/takes/a #1.wav");
  EXPECT_EQ(ViewSupport::fileURL("file:///takes/b.wav"), QUrl("file:///takes/b.wav"));
  EXPECT_EQ(ViewSupport::fileURL(""), QUrl());
}

TEST(ViewSupport, ASaveDialogStartsInTheDocumentsFolder) {
  const QUrl location = ViewSupport::saveLocation("News #1.wav");
  EXPECT_TRUE(location.isLocalFile());
  EXPECT_EQ(location.fileName(), "News #1.wav");
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  EXPECT_EQ(location.toLocalFile(),
            (documents.isEmpty() ? QDir::homePath() : documents) + "/News #1.wav");
}

} // namespace
