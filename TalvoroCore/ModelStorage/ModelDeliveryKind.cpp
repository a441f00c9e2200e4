/*
 * Maps each model kind to its text and back; fromRawValue searches allCases through rawValue(), so
 * the names are spelled out only once.
 */
#include "TalvoroCore/ModelStorage/ModelDeliveryKind.h"

std::optional<ModelDeliveryKind> ModelDeliveryKind::fromRawValue(std::string_view rawValue) {
  for (const Case kind : allCases) {
    if (ModelDeliveryKind(kind).rawValue() == rawValue) {
      return kind;
    }
  }
  return std::nullopt;
}

std::string_view ModelDeliveryKind::rawValue() const {
  switch (value_) {
  case base:
    return "base";
  case voiceDesign:
    return "voice-design";
  }
  return "";
}
