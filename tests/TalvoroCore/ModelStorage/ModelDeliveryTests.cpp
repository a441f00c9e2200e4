/*
 * Checks the small value types of model delivery: a kind parsed from text, a progress fraction and
 * the error messages. The first three tests walk tables of literal inputs and expected results, so
 * a new case is a new row. The error tests point the localization fixture at the source resources
 * before asking for text, and the last one also switches the stored language to show that
 * message() follows it while what() stays English.
 */
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryKind.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryProgress.h"

#include "tests/TalvoroCore/LocalizationFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(ModelDeliveryKindTest, ReadsOnlyExactRawValues) {
  const struct {
    const char *text;
    // An empty optional marks text that must be refused. Letter case and separator both count, so
    // "Base" and "voice_design" are not read.
    std::optional<ModelDeliveryKind::Case> kind;
  } cases[] = {
      {"base", ModelDeliveryKind::base},
      {"voice-design", ModelDeliveryKind::voiceDesign},
      {"Base", std::nullopt},
      {"voice_design", std::nullopt},
      {"voiceDesign", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &row : cases) {
    const auto kind = ModelDeliveryKind::fromRawValue(row.text);
    EXPECT_EQ(kind.has_value(), row.kind.has_value()) << row.text;
    // Both sides are tested so that a mismatch reported above does not lead to dereferencing an
    // empty optional.
    if (kind && row.kind) {
      EXPECT_EQ(ModelDeliveryKind::Case(*kind), *row.kind);
      EXPECT_EQ(kind->rawValue(), row.text);
    }
  }
}

TEST(ModelDeliveryProgressTest, FractionIsClampedAndZeroWithoutTotal) {
  const struct {
    std::int64_t received;
    std::int64_t total;
    // Received over total, held within 0 and 1: 15 of 10 gives 1 and -5 of 10 gives 0. A total of
    // zero or less gives 0 whatever was received, as with 5 of -3.
    double fraction;
  } cases[] = {
      {0, 0, 0},   {5, 0, 0},   {5, -3, 0},  {0, 10, 0},      {5, 10, 0.5},
      {10, 10, 1}, {15, 10, 1}, {-5, 10, 0}, {1, 3, 1.0 / 3},
  };
  for (const auto &row : cases) {
    const ModelDeliveryProgress progress{ModelDeliveryKind::base, row.received, row.total, ""};
    EXPECT_DOUBLE_EQ(progress.fraction(), row.fraction) << row.received << "/" << row.total;
  }
}

class ModelDeliveryErrorTest : public LocalizationTest {};

TEST_F(ModelDeliveryErrorTest, EnglishMessagesCarryTheirPayloads) {
  useResources(TALVORO_SOURCE_RESOURCES);
  const struct {
    // Sizes are shown in decimal units: 1,536,870,912 bytes divided by 10^9 reads 1.54 GB,
    // 536,870,912 divided by 10^6 reads 536.9 MB, and 999 stays in bytes.
    ModelDeliveryError error;
    const char *message;
  } cases[] = {
      {ModelDeliveryError::invalidManifest("missing base"),
       "The model download manifest is invalid: missing base"},
      {ModelDeliveryError::insufficientDisk(1'536'870'912, 1'400'000'000),
       "Not enough free space. Talvoro needs 1.54 GB; 1.4 GB is available."},
      {ModelDeliveryError::insufficientDisk(536'870'912, 999),
       "Not enough free space. Talvoro needs 536.9 MB; 999 bytes is available."},
      {ModelDeliveryError::serverStatus(503), "The model server returned HTTP 503."},
      {ModelDeliveryError::incompleteFile("model.safetensors.partial"),
       "The download of model.safetensors.partial is incomplete."},
      {ModelDeliveryError::checksumMismatch("speech_tokenizer/model.safetensors"),
       "The downloaded model file speech_tokenizer/model.safetensors did not pass validation."},
      {ModelDeliveryError::missingManifest(),
       "The model download manifest is missing. Reinstall Talvoro."},
      {ModelDeliveryError::invalidResponse(), "The model server returned an invalid response."},
      {ModelDeliveryError::invalidRange(),
       "The model server could not safely resume the download."},
      {ModelDeliveryError::unavailable(), "Model delivery is unavailable in this build."},
  };
  for (const auto &row : cases) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_STREQ(row.error.what(), row.message);
  }
}

TEST_F(ModelDeliveryErrorTest, TranslatesTheFormatButNeverThePayload) {
  useResources(TALVORO_SOURCE_RESOURCES);
  values().storedAppLanguage = "fr";
  // The payload holds a placeholder of its own. It must come out untouched, which fails if the
  // text is scanned for placeholders again after the payload was filled in.
  const auto error = ModelDeliveryError::invalidManifest("%@ missing base");
  EXPECT_EQ(error.message(),
            "Le manifeste de téléchargement du modèle n’est pas valide : %@ missing base");
  EXPECT_STREQ(error.what(), "The model download manifest is invalid: %@ missing base");
  // The numbers follow the language as well: a decimal comma and "Go" in place of "GB".
  EXPECT_EQ(ModelDeliveryError::insufficientDisk(1'536'870'912, 1'400'000'000).message(),
            "Espace libre insuffisant. Talvoro a besoin de 1,54 Go ; 1,4 Go sont disponibles.");
}

} // namespace
