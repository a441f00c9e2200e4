/*
 * Checks which audio file AppModel names as a voice's preview, comparing its answer with file URLs
 * built here from the expected paths. The two custom voices are stored before the model is built.
 */
#include "tests/Talvoro/AppModel/AppModelTestSupport.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace {

QString fileURL(const std::filesystem::path &file) {
  return QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
}

TEST_F(AppModelTest, TheVoicePreviewIsTheLibrarysFileAsAURL) {
  writeText(resources() / "Voices" / "lenoria-preview-fr.wav", "preview");
  const VoiceProfile own = storeCustomVoice("Mara", "english");
  const VoiceProfile silent = storeCustomVoice("Theo", "english", "", false);
  const auto model = makeModel();
  const QString builtIn = QString::fromStdString(model->builtInVoices().front().id.uuidString());

  // A built-in voice plays its native language's preview whatever the code.
  EXPECT_EQ(model->voicePreviewURL(builtIn, "ja"),
            fileURL(resources() / "Voices" / "lenoria-preview-fr.wav"));
  EXPECT_EQ(model->voicePreviewURL(QString::fromStdString(own.id.uuidString()), "en"),
            fileURL(voicesFolder() / own.audioFilename));
  // This lookup and the two after it answer with an empty string; text that is no id is treated
  // like an id that no voice has.
  EXPECT_EQ(model->voicePreviewURL(QString::fromStdString(silent.id.uuidString()), "en"), "");
  EXPECT_EQ(model->voicePreviewURL(QString::fromStdString(UUID::random().uuidString()), "en"), "");
  EXPECT_EQ(model->voicePreviewURL("not an id", "en"), "");
}

} // namespace
