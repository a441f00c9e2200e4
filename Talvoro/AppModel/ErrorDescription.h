#pragma once

#include <exception>
#include <optional>
#include <string>

// The text to show for a failure: its applicationDescription, else the description of the
// exception. It logs nothing, so a failure can be told again as often as it is shown.
std::string localizedDescription(const std::exception_ptr &error);

// The localised message of the application's own errors and, for a failure of the HTTP client,
// of a full, refusing or read-only disk, or of the model library, the application's text for its
// kind; none for a failure of any other kind, whose description is meant for a developer.
std::optional<std::string> applicationDescription(const std::exception_ptr &error);

// Logs the library's or the system's own words where the application's text replaces them:
// called once, where the failure is caught.
void logFailureDetail(const std::exception_ptr &error);
