#pragma once

#include "Talvoro/Interface/SvgImage.h"

#include <filesystem>
#include <optional>
#include <string_view>

// The branding drawings among the application's resources: "logo" (the word mark) and
// "Nude icon" (the brand mark), SVG files sought in the "Branding" subfolder first and then at
// the top of the resources.
namespace BrandAsset {

// The file "<name>.svg" in the resources' "Branding" folder, else at their top; none when
// neither exists.
std::optional<std::filesystem::path> url(std::string_view name);

// The drawing read from url(name); none when there is no file or it cannot be read as SVG.
std::optional<SvgImage> image(std::string_view name);

} // namespace BrandAsset
