#pragma once

#include <QStringList>

#include <filesystem>

// The interface's own typefaces, so that its text looks the same on every machine: a rounded sans
// for Latin text and Noto Sans CJK for Japanese, read from the resources' "Fonts" folder.
namespace InterfaceFonts {

inline constexpr const char *latinFamily = "Quicksand";
inline constexpr const char *japaneseFamily = "Noto Sans CJK JP";

// Registers every font file (.ttf, .otf, .ttc) in `folder` with the application and makes the
// application's font the Latin family, falling back to the Japanese family for what it lacks. A
// family that is not among the files is left out, so the system's font shows instead. Returns one
// line for each file that cannot be read and each family that is missing. Needs the GUI
// application; main thread.
QStringList install(const std::filesystem::path &folder);

} // namespace InterfaceFonts
