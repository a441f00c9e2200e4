/*
 * Maps each interface language to its raw value and display name through one constant table
 * indexed by the enum value. Looking up a raw value scans that table, while the other methods go
 * straight to their row.
 */
#include "TalvoroCore/Localisation/AppLanguage.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

struct Row {
  std::string_view rawValue;
  std::string_view displayName;
};

// In case order.
constexpr std::array<Row, AppLanguage::allCases.size()> rows = {{
    {"system", trKey("System")},
    {"en", "English"},
    {"fr", "Français"},
    {"es", "Español"},
    {"ja", "日本語"},
}};

const Row &rowOf(AppLanguage language) {
  return rows[static_cast<AppLanguage::Case>(language)];
}

} // namespace

std::optional<AppLanguage> AppLanguage::fromRawValue(std::string_view rawValue) {
  for (Case language : allCases) {
    if (rowOf(language).rawValue == rawValue) {
      return language;
    }
  }
  return std::nullopt;
}

std::string_view AppLanguage::rawValue() const {
  return rowOf(*this).rawValue;
}

std::string AppLanguage::displayName() const {
  const std::string_view name = rowOf(*this).displayName;
  // Only the system row holds a key to translate; "Français" stays as written under every
  // interface language.
  return *this == system ? tr(name) : std::string(name);
}
