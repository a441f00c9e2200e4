/*
 * Reads two language hints of the model by property name, as a QML page does, and follows them
 * from empty to filled and back as the output language changes.
 */
#include "tests/Talvoro/AppModel/AppModelTestSupport.h"

#include <gtest/gtest.h>

#include <QVariant>
#include <QVariantMap>

namespace {

TEST_F(AppModelTest, TheStudioReadsTheSuggestionAndTheAccentNoteAsMaps) {
  const VoiceProfile english = storeCustomVoice("English voice", "english");
  const auto model = makeModel();
  ASSERT_TRUE(model->selectVoice(english));
  EXPECT_EQ(model->property("translationSuggestion").toMap(), QVariantMap());
  EXPECT_EQ(model->property("voiceAccentContext").toMap(), QVariantMap());

  model->setLanguage("german");
  // The script and the voice are both English while the output is German, so both hints apply.
  model->setTargetText("The weather is lovely today and we are going to the park.");
  const QVariantMap suggestion{{"source", "english"}, {"target", "german"}};
  const QVariantMap accent{{"referenceLanguage", "english"}, {"outputLanguage", "german"}};
  EXPECT_EQ(model->property("translationSuggestion").toMap(), suggestion);
  EXPECT_EQ(model->property("voiceAccentContext").toMap(), accent);

  // Script and voice stay as they were: the language alone empties both maps.
  model->setLanguage("english");
  EXPECT_EQ(model->property("translationSuggestion").toMap(), QVariantMap());
  EXPECT_EQ(model->property("voiceAccentContext").toMap(), QVariantMap());
}

} // namespace
