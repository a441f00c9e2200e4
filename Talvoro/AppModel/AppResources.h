#pragma once

#include <QUrl>

#include <filesystem>
#include <optional>

// Lookups among the application's resources.
namespace AppResources {

// `LOCAL_API.md` at the top of the resources beside the executable; none when it is missing.
std::optional<QUrl> localAPIDocumentationURL();
// The same in the resources folder `resources`.
std::optional<QUrl> localAPIDocumentationURL(const std::filesystem::path &resources);

} // namespace AppResources
