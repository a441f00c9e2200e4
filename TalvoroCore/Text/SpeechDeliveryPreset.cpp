/*
 * Ties each preset to one row of a constant table holding its stored text, amount and label. The
 * accessors look their row up by case, fromRawValue searches the rows by text, and nearest works
 * from thresholds without the table.
 */
#include "TalvoroCore/Text/SpeechDeliveryPreset.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

#include <cmath>

namespace {

struct Row {
  std::string_view rawValue;
  double amount;
  std::string_view displayName;
};

// In case order.
constexpr std::array<Row, SpeechDeliveryPreset::allCases.size()> rows = {{
    {"precise", 0.0, trKey("Stable")},
    {"natural", 0.5, trKey("Natural")},
    {"expressive", 1.0, trKey("Expressive")},
}};

// The case value is the index, so reordering the enum means reordering the rows.
const Row &rowOf(SpeechDeliveryPreset preset) {
  return rows[static_cast<SpeechDeliveryPreset::Case>(preset)];
}

} // namespace

std::optional<SpeechDeliveryPreset> SpeechDeliveryPreset::fromRawValue(std::string_view rawValue) {
  for (Case preset : allCases) {
    if (rowOf(preset).rawValue == rawValue) {
      return preset;
    }
  }
  return std::nullopt;
}

SpeechDeliveryPreset SpeechDeliveryPreset::nearest(double amount) {
  // NaN is tested by itself because its comparisons are all false, which would otherwise end in
  // expressive.
  if (std::isnan(amount) || amount < 0.25) {
    return precise;
  }
  return amount < 0.75 ? natural : expressive;
}

std::string_view SpeechDeliveryPreset::rawValue() const {
  return rowOf(*this).rawValue;
}

double SpeechDeliveryPreset::amount() const {
  return rowOf(*this).amount;
}

std::string SpeechDeliveryPreset::displayName() const {
  return tr(rowOf(*this).displayName);
}
