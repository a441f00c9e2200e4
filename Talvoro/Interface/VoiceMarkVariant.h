#pragma once

#include "Talvoro/Interface/SvgImage.h"

#include <optional>
#include <string>
#include <string_view>

// A voice's character mark: the brand mark "Nude icon" given its own eye, mouth and profile
// proportions by replacing three known fragments of the brand mark's SVG text.
namespace VoiceMarkVariant {

// Fragments of the brand mark's SVG file that every variant replaces; the file must contain each
// of them verbatim.
extern const std::string_view originalEye;
extern const std::string_view originalMouth;
extern const std::string_view originalProfilePrefix;

// A variant's three replacements.
struct Variant {
  std::string_view eye;
  std::string_view mouth;
  std::string_view profileTransform;
};

// The variant of a lower-case name (milo, nami, alma, elio, maya, sol, iris, june, sora, lou).
std::optional<Variant> variant(std::string_view lowerCaseName);

// The brand mark's text with the variant of `name` (any letter case) applied; the text unchanged
// when there is no name, the name is not a variant, or the text lacks any of the three fragments.
std::string apply(std::string_view svgText, const std::optional<std::string> &name);

// The character mark of `name` drawn from the brand mark (BrandAsset "Nude icon"): the plain mark
// for no name or an unknown one, and none when the brand mark is missing or cannot be read.
std::optional<SvgImage> image(const std::optional<std::string> &name);

} // namespace VoiceMarkVariant
