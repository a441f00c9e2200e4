/*
 * Checks the ViewSupport helpers that fill translated formats, turn paths into URLs and pick the
 * folder where a dialog starts. The format and URL tests are pure calls, while the folder tests
 * run in a fixture that points the process environment at a temporary home and puts the old values
 * back afterwards.
 */
#include "Talvoro/Views/ViewSupport.h"

#include "tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <QDir>

#include <utility>

namespace {

TEST(ViewSupport, FillsTranslatedFormatsInOnePass) {
  struct Case {
    QString format;
    QVariantList arguments;
    QString expected;
  };
  // An argument that itself holds %@ or %1$@ must come out untouched, and a placeholder with no
  // argument stays in the text.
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
  // The # belongs to the file name; parsed as a URL it would start a fragment and cut the path to
  // "/takes/a ".
  EXPECT_EQ(ViewSupport::fileURL("/takes/a #1.wav"), QUrl::fromLocalFile("/takes/a #1.wav"));
  EXPECT_EQ(ViewSupport::fileURL("/takes/a #1.wav").toLocalFile(), "/takes/a #1.wav");
  EXPECT_EQ(ViewSupport::fileURL("file:///takes/b.wav"), QUrl("file:///takes/b.wav"));
  EXPECT_EQ(ViewSupport::fileURL(""), QUrl());
}

// A home of its own, with or without a documents folder.
class SaveLocation : public testing::Test {
protected:
  void SetUp() override {
    saved_ = {qgetenv("HOME"), qgetenv("XDG_CONFIG_HOME")};
    qputenv("HOME", QByteArray::fromStdString(home_.path().string()));
    // Qt reads the user's documents folder from user-dirs.dirs under this folder, so the machine's
    // own setting must not reach the test.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home_.path() / "config").string()));
  }
  void TearDown() override {
    qputenv("HOME", saved_.first);
    qputenv("XDG_CONFIG_HOME", saved_.second);
  }

  QString home() const { return QString::fromStdString(home_.path().string()); }

  TemporaryFolder home_;
  // HOME first, then XDG_CONFIG_HOME, as they were before SetUp.
  std::pair<QByteArray, QByteArray> saved_;
};

TEST_F(SaveLocation, ASaveDialogStartsInTheDocumentsFolderOnlyWhenItExists) {
  // This must run before the mkdir below: the new home has no Documents yet, so the home folder
  // itself is expected.
  EXPECT_EQ(ViewSupport::saveLocation("News #1.wav").toLocalFile(), home() + "/News #1.wav");
  ASSERT_TRUE(QDir(home()).mkdir("Documents"));
  const QUrl location = ViewSupport::saveLocation("News #1.wav");
  EXPECT_TRUE(location.isLocalFile());
  EXPECT_EQ(location.fileName(), "News #1.wav");
  EXPECT_EQ(location.toLocalFile(), home() + "/Documents/News #1.wav");
}

TEST_F(SaveLocation, ChoosersStartInTheHomeFolderWhateverTheWorkingDirectory) {
  EXPECT_EQ(ViewSupport::homeFolder(), QUrl::fromLocalFile(home()));
}

} // namespace
