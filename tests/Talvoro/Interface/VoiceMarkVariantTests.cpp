/*
 * Checks how a named variant of the brand mark is made by replacing text in the shipped SVG: the
 * eye, the mouth and the start of the profile path. The tests first confirm that the shipped file
 * holds the fragments to be replaced, then that apply() swaps all three or returns its input
 * unchanged. The last test goes through the resource folder to images and compares the drawn
 * pixels.
 */
#include "Talvoro/Interface/VoiceMarkVariant.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"

#include "Talvoro/Interface/BrandAsset.h"

#include "tests/Support/TemporaryFolder.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Reads from the source tree's resources. A file that cannot be opened gives an empty string,
// which the first test below reports as zero occurrences.
std::string shippedMark() {
  std::ifstream file(fs::path(TALVORO_SOURCE_RESOURCES) / "Branding" / "Nude icon.svg");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string &text, std::string_view fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// Changes the first occurrence only and returns the text as it was if there is none.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

const char *const names[] = {"milo", "nami", "alma", "elio", "maya",
                             "sol",  "iris", "june", "sora", "lou"};

TEST(VoiceMarkVariant, ShippedMarkHoldsEachFragmentOnce) {
  // The fragments are matched as literal text. If the SVG is saved with other formatting, apply()
  // no longer finds them and returns the plain mark, so this test is what makes such a change
  // visible.
  const std::string mark = shippedMark();
  for (const auto fragment : {VoiceMarkVariant::originalEye, VoiceMarkVariant::originalMouth,
                              VoiceMarkVariant::originalProfilePrefix}) {
    EXPECT_EQ(occurrences(mark, fragment), 1u) << fragment;
  }
}

TEST(VoiceMarkVariant, EachVariantChangesEyeMouthAndProfile) {
  const std::string mark = shippedMark();
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const auto variant = VoiceMarkVariant::variant(name);
    // Stops the test before the dereferences below if the name has no variant.
    ASSERT_TRUE(variant);
    const std::string edited = VoiceMarkVariant::apply(mark, name);
    EXPECT_EQ(occurrences(edited, VoiceMarkVariant::originalEye), 0u);
    EXPECT_EQ(occurrences(edited, VoiceMarkVariant::originalMouth), 0u);
    EXPECT_EQ(occurrences(edited, variant->eye), 1u);
    EXPECT_EQ(occurrences(edited, variant->mouth), 1u);
    // The variant's transform goes between the class and the path data. The fragment ends inside
    // the d attribute on purpose: it matches the start of the path, and the rest of its data is
    // not compared.
    EXPECT_EQ(occurrences(edited, std::string(R"(<path class="cls-1" transform=")") +
                                      std::string(variant->profileTransform) +
                                      R"(" d="M48.52,108.71)"),
              1u);
    // The edited text must still load as an SVG.
    EXPECT_TRUE(SvgImage::fromData(QByteArray::fromStdString(edited)));
  }
}

TEST(VoiceMarkVariant, KeepsThePlainMarkWhenNothingApplies) {
  const std::string mark = shippedMark();
  struct Case {
    const char *what;
    std::string text;
    std::optional<std::string> name;
  };
  // The edit is all or nothing: with one fragment missing, the other two are left alone as well.
  // The bytes ff and fe cannot occur in UTF-8, so the case with them is a mark that holds all the
  // fragments and is still returned unchanged.
  const Case cases[] = {
      {"no name", mark, std::nullopt},
      {"empty name", mark, ""},
      {"unknown name", mark, "rowan"},
      {"no eye", replaced(mark, VoiceMarkVariant::originalEye, ""), "milo"},
      {"no mouth", replaced(mark, VoiceMarkVariant::originalMouth, ""), "milo"},
      {"no profile", replaced(mark, VoiceMarkVariant::originalProfilePrefix, "<path d=\"M1,1"),
       "milo"},
      {"not UTF-8", mark + "<!-- \xff\xfe -->", "milo"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(VoiceMarkVariant::apply(c.text, c.name), c.text) << c.what;
  }
}

TEST(VoiceMarkVariant, NameIsReadInAnyLetterCase) {
  const std::string mark = shippedMark();
  EXPECT_EQ(VoiceMarkVariant::apply(mark, "Milo"), VoiceMarkVariant::apply(mark, "milo"));
  EXPECT_EQ(VoiceMarkVariant::apply(mark, "SORA"), VoiceMarkVariant::apply(mark, "sora"));
  // Without this check the two lines above would also pass if no spelling of the names were
  // recognised, since both sides would then be the plain mark.
  EXPECT_NE(VoiceMarkVariant::apply(mark, "Milo"), mark);
}

TEST(VoiceMarkVariant, ReplacesEveryOccurrence) {
  const std::string mark = shippedMark();
  // Puts a second copy of the original eye before the closing tag, so two eyes have to be
  // replaced.
  const std::string twice =
      replaced(mark, "</svg>", std::string(VoiceMarkVariant::originalEye) + "</svg>");
  const std::string edited = VoiceMarkVariant::apply(twice, "nami");
  EXPECT_EQ(occurrences(edited, VoiceMarkVariant::originalEye), 0u);
  EXPECT_EQ(occurrences(edited, VoiceMarkVariant::variant("nami")->eye), 2u);
}

// The size is fixed because the test below reads one pixel by its coordinates and compares whole
// images. The transparent fill gives the pixels that are not painted a defined value.
QImage drawn(const SvgImage &image) {
  QImage pixels(64, 120, QImage::Format_ARGB32_Premultiplied);
  pixels.fill(Qt::transparent);
  QPainter painter(&pixels);
  image.draw(painter, QRectF(0, 0, 64, 120));
  return pixels;
}

TEST(VoiceMarkVariant, ImageIsDrawnFromTheBrandFile) {
  TemporaryFolder resources;
  // An empty folder holds no brand file, so there is no image even when no variant is asked for.
  ApplicationResources::setFolder(resources.path());
  EXPECT_FALSE(VoiceMarkVariant::image("milo"));
  EXPECT_FALSE(VoiceMarkVariant::image(std::nullopt));

  ApplicationResources::setFolder(TALVORO_SOURCE_RESOURCES);
  const auto plain = VoiceMarkVariant::image(std::nullopt);
  // An unknown name falls back to the unedited mark instead of giving no image.
  const auto unknown = VoiceMarkVariant::image("rowan");
  const auto milo = VoiceMarkVariant::image("Milo");
  ASSERT_TRUE(plain && unknown && milo);
  EXPECT_EQ(unknown->data().toStdString(), shippedMark());
  EXPECT_EQ(milo->data().toStdString(), VoiceMarkVariant::apply(shippedMark(), "milo"));
  // The class styles draw: the plain mark's eye is solid electric blue, and a variant differs.
  const QImage plainPixels = drawn(*plain);
  EXPECT_EQ(plainPixels.pixelColor(56, 30), QColor(0, 104, 255));
  EXPECT_NE(drawn(*milo), plainPixels);
  // The folder is a setting of the whole process, so it is cleared for the tests that follow.
  ApplicationResources::setFolder({});
}

} // namespace
