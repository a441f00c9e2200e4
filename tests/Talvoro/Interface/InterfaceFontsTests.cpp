/*
 * Checks that installing the interface fonts makes Quicksand the application's font with Noto Sans
 * CJK JP behind it, and that a folder without them is reported and changes nothing. The tests
 * share one QGuiApplication, because the application font belongs to the process. Text is really
 * laid out to see which faces Qt picks.
 */
#include "Talvoro/Interface/InterfaceFonts.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "tests/Support/TemporaryFolder.h"

#include <QFont>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QRawFont>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

class InterfaceFontsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Has to be set before the application is constructed, since that is when Qt loads its
    // platform plugin. "offscreen" lets the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    application_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  static void TearDownTestSuite() { application_.reset(); }

  // The family and style of each run of `text` as the application's font sets it, sorted.
  static std::string facesOf(const QString &text, bool bold = false) {
    QFont font = QGuiApplication::font();
    font.setBold(bold);
    // Glyph runs exist only after a line has been laid out between beginLayout() and endLayout().
    // Text that needs a fallback font comes back as a separate run for each font.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList faces;
    for (const QGlyphRun &run : layout.glyphRuns()) {
      faces << run.rawFont().familyName() + " " + run.rawFont().styleName();
    }
    // Sorting makes the result independent of the order in which the runs appear in the text.
    faces.sort();
    return faces.join(", ").toStdString();
  }

private:
  static inline int argc_ = 1;
  static inline char name_[8] = "tests";
  static inline char *argv_[2] = {name_, nullptr};
  static inline std::unique_ptr<QGuiApplication> application_;
};

TEST_F(InterfaceFontsTest, LatinTextIsRoundedAndJapaneseIsNotoSansCJK) {
  // The build links the fonts beside this program, as it does beside the application.
  EXPECT_EQ(InterfaceFonts::install(ApplicationResources::besideExecutable() / "Fonts"),
            QStringList());

  EXPECT_EQ(QGuiApplication::font().families(), QStringList({"Quicksand", "Noto Sans CJK JP"}));
  EXPECT_EQ(facesOf("Talvoro 声のモデル"), "Noto Sans CJK JP Regular, Quicksand Regular");
  EXPECT_EQ(facesOf("Talvoro", true), "Quicksand Bold");
}

TEST_F(InterfaceFontsTest, AFolderWithoutTheFontsSaysWhatIsMissingAndKeepsTheFont) {
  TemporaryFolder folder;
  // The name looks like a font but the content is not one, so this file gives a loading problem in
  // addition to the two missing families.
  std::ofstream(folder.path() / "broken.ttf") << "not a font";
  // Read here rather than assumed, because an earlier test in the same process may already have
  // installed the fonts.
  const QFont before = QGuiApplication::font();

  const QStringList problems = InterfaceFonts::install(folder.path());

  const QString path = QString::fromStdString(folder.path().string());
  EXPECT_EQ(problems, QStringList({"cannot load the font file " + path + "/broken.ttf",
                                   "no font of the family Quicksand in " + path,
                                   "no font of the family Noto Sans CJK JP in " + path}));
  EXPECT_EQ(QGuiApplication::font(), before);
}

} // namespace
