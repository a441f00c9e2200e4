/*
 * Checks the two steps from a delivery amount to sampling values: the presets, which name three
 * points on the scale from 0 to 1, and the tuning, which computes topK, temperature and topP for
 * an amount. Both are driven by tables that include amounts beyond the ends and NaN, so the limits
 * are fixed along with the ordinary values. The preset names also depend on the app language,
 * which the localization fixture supplies.
 */
#include "TalvoroCore/Text/SpeechDeliveryPreset.h"
#include "TalvoroCore/Text/SpeechDeliveryTuning.h"

#include "tests/TalvoroCore/LocalizationFixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using SpeechDeliveryPresetTest = LocalizationTest;

TEST_F(SpeechDeliveryPresetTest, TableInCaseOrder) {
  struct Row {
    SpeechDeliveryPreset preset;
    const char *rawValue;
    double amount;
    const char *english;
    const char *french;
  };
  const Row rows[] = {
      {SpeechDeliveryPreset::precise, "precise", 0, "Stable", "Stable"},
      {SpeechDeliveryPreset::natural, "natural", 0.5, "Natural", "Naturel"},
      {SpeechDeliveryPreset::expressive, "expressive", 1, "Expressive", "Expressif"},
  };
  useResources(TALVORO_SOURCE_RESOURCES);
  // Has to be an ASSERT: the loop indexes allCases by row, and a shorter list would be read past
  // its end.
  ASSERT_EQ(SpeechDeliveryPreset::allCases.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row &row = rows[i];
    EXPECT_EQ(SpeechDeliveryPreset::allCases[i], row.preset);
    EXPECT_EQ(row.preset.rawValue(), row.rawValue);
    EXPECT_EQ(SpeechDeliveryPreset::fromRawValue(row.rawValue), row.preset);
    EXPECT_EQ(row.preset.amount(), row.amount);
    // The language is switched between two calls on the same preset, so the name must be looked up
    // anew and not kept from the first call.
    values().storedAppLanguage = "en";
    EXPECT_EQ(row.preset.displayName(), row.english);
    values().storedAppLanguage = "fr";
    EXPECT_EQ(row.preset.displayName(), row.french);
  }
  // Raw values match exactly: no change of case, no trimming, and no display name in their place.
  for (const char *text : {"Precise", "stable", "", "natural "}) {
    EXPECT_EQ(SpeechDeliveryPreset::fromRawValue(text), std::nullopt) << text;
  }
}

TEST(SpeechDeliveryPreset, NearestBands) {
  struct Case {
    double amount;
    SpeechDeliveryPreset expected;
  };
  // A border belongs to the band above it: 0.25 is as far from 0 as from 0.5 and gives natural,
  // and 0.75 gives expressive. NaN falls to precise, like amounts below 0.
  const Case cases[] = {
      {0, SpeechDeliveryPreset::precise},      {0.2499, SpeechDeliveryPreset::precise},
      {0.25, SpeechDeliveryPreset::natural},   {0.5, SpeechDeliveryPreset::natural},
      {0.7499, SpeechDeliveryPreset::natural}, {0.75, SpeechDeliveryPreset::expressive},
      {1, SpeechDeliveryPreset::expressive},   {3, SpeechDeliveryPreset::expressive},
      {-0.1, SpeechDeliveryPreset::precise},   {nan, SpeechDeliveryPreset::precise},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SpeechDeliveryPreset::nearest(c.amount), c.expected) << c.amount;
  }
}

// Exact single-precision results of one multiplication and one addition per value (arithmetic in
// double precision gives other bits, 0.97f for 0.75). Their nearest decimals are the delivery
// table's: 0.676, 0.92, 0.95, 0.928, 0.992, 0.97, 0.98.
TEST(SpeechDeliveryTuning, PiecewiseLinearInSinglePrecision) {
  struct Case {
    double amount;
    int topK;
    float temperature;
    float topP;
  };
  // The two straight pieces meet at 0.5. For 0.125, a quarter of the way from 28 to 50, topK is
  // 33.5 and rounds to 34; for 0.75, halfway from 50 to 72, it is 61. topP rises to 1.00 in the
  // middle and falls again to 0.96. Amounts outside 0 to 1 take the nearer end, and NaN the lower
  // one.
  const Case cases[] = {
      {0, 28, 0.62f, 0.90f},
      {0.1, 32, 0x1.5a1cacp-1f, 0x1.d70a3cp-1f},
      {0.125, 34, 0x1.6147aep-1f, 0x1.d99998p-1f},
      {0.25, 39, 0x1.851eb8p-1f, 0x1.e66666p-1f},
      {0.5, 50, 0.90f, 1.00f},
      {0.6, 54, 0x1.db22d0p-1f, 0x1.fbe76cp-1f},
      {0.75, 61, 0x1.f0a3d6p-1f, 0x1.f5c290p-1f},
      {1, 72, 1.04f, 0.96f},
      {2, 72, 1.04f, 0.96f},
      {-1, 28, 0.62f, 0.90f},
      {nan, 28, 0.62f, 0.90f},
  };
  for (const auto &c : cases) {
    const SpeechDeliveryTuning tuning(c.amount);
    EXPECT_EQ(tuning.topK, c.topK) << c.amount;
    EXPECT_EQ(tuning.temperature, c.temperature) << c.amount;
    EXPECT_EQ(tuning.topP, c.topP) << c.amount;
  }
}

} // namespace
