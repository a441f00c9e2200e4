#pragma once

#include <filesystem>

// The application's installed resources: the `Resources` folder beside the running executable.
// Tests point it at a folder of their own.
namespace ApplicationResources {

// The folder every resource lookup reads; besideExecutable() until setFolder is called.
std::filesystem::path folder();
void setFolder(std::filesystem::path folder);

// `Resources` beside the running executable; empty when the executable cannot be found.
std::filesystem::path besideExecutable();

} // namespace ApplicationResources
