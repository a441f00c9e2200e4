/*
 * Keeps the texts of the voice-design presets in one constant table and answers every accessor by
 * indexing it with the preset's enum value. Title and subtitle go through tr on each call, while
 * the raw value, name and instruction come back as views of string literals, which stay valid for
 * the whole run. fromRawValue goes the other way, from text to preset.
 */
#include "Talvoro/Engines/VoiceDesignPreset.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

namespace {

struct PresetText {
  std::string_view rawValue;
  std::string_view title;
  std::string_view subtitle;
  std::string_view defaultName;
  std::string_view instruction;
};

// Rows must stand in the order of VoiceDesignPreset::Case, because the enum value is the index:
// luminous is 2 and so gets the third row, "Lumi". A new case needs its row at the same position.
constexpr std::array<PresetText, 4> presets = {{
    {"conversational", trKey("Conversational"), trKey("Warm, close and natural"), "Nova",
     "A warm contemporary adult voice, medium pitch, intimate dry close-microphone sound, "
     "friendly and quietly confident, natural conversational rhythm, subtle smile, precise "
     "articulation, restrained emotion, never theatrical."},
    {"narrator", trKey("Narrator"), trKey("Clear, grounded and precise"), "Atlas",
     "A polished adult narrator, low-medium pitch, grounded and reassuring, premium dry studio "
     "sound, clear diction, steady natural pacing, intelligent and authoritative without "
     "sounding formal or dramatic."},
    {"luminous", trKey("Luminous"), trKey("Bright, soft and lively"), "Lumi",
     "A bright young adult voice, medium-high pitch, soft and luminous timbre, premium dry "
     "close-microphone sound, lively but controlled, smooth natural rhythm, crisp articulation, "
     "relaxed and never breathy."},
    {"cinematic", trKey("Cinematic"), trKey("Deep, textured and measured"), "Soren",
     "A mature adult voice, low pitch, rich textured and velvety timbre, premium dry studio "
     "sound, measured natural pacing, elegant and emotionally present, controlled and never "
     "exaggerated."},
}};

} // namespace

std::optional<VoiceDesignPreset> VoiceDesignPreset::fromRawValue(std::string_view rawValue) {
  for (Case preset : allCases) {
    // The comparison is case-sensitive: "narrator" finds its preset, "Narrator" gives none.
    if (presets[preset].rawValue == rawValue) {
      return VoiceDesignPreset(preset);
    }
  }
  return std::nullopt;
}

std::string_view VoiceDesignPreset::rawValue() const {
  return presets[value_].rawValue;
}

std::string VoiceDesignPreset::title() const {
  return tr(presets[value_].title);
}

std::string VoiceDesignPreset::subtitle() const {
  return tr(presets[value_].subtitle);
}

std::string_view VoiceDesignPreset::defaultName() const {
  return presets[value_].defaultName;
}

std::string_view VoiceDesignPreset::instruction() const {
  return presets[value_].instruction;
}
