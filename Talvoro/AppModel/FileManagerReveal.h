#pragma once

#include <filesystem>

// The desktop's file manager.
namespace FileManagerReveal {

// Shows `item` selected in a file-manager window (the freedesktop FileManager1 service on the
// session bus); without that service, opens the folder that holds it.
void showItem(const std::filesystem::path &item);

// Opens `folder` in the file manager; false when no application could open it.
bool openFolder(const std::filesystem::path &folder);

} // namespace FileManagerReveal
