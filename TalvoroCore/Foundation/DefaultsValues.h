#pragma once

#include "TalvoroCore/Foundation/Defaults.h"

#include <optional>
#include <string_view>

// Typed values over the text that the user's defaults keep. Booleans are stored as "true" and
// "false" and numbers in the shortest form that reads back exactly, independent of the process
// locale; that is also how the settings file writes them, so values written there by hand read
// the same.
namespace DefaultsValues {

// The Boolean under `key`; none when nothing is stored or the text is neither "true" nor "false".
std::optional<bool> boolean(const Defaults &defaults, std::string_view key);

// The number under `key`; none when nothing is stored or the whole text is not a decimal number
// ("nan" and "inf" count as numbers).
std::optional<double> number(const Defaults &defaults, std::string_view key);

void setBoolean(Defaults &defaults, std::string_view key, bool value);
void setNumber(Defaults &defaults, std::string_view key, double value);
void setInteger(Defaults &defaults, std::string_view key, long long value);

} // namespace DefaultsValues
