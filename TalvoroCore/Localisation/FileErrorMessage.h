#pragma once

#include <optional>
#include <string>
#include <system_error>

// The application's own text for a file that could not be written or read because the disk is
// full or read-only or the system refuses it, in the interface language; none for any other
// error, whose own description stays.
std::optional<std::string> fileErrorMessage(const std::error_code &code);
