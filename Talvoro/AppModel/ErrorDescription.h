#pragma once

#include <exception>
#include <string>

// The text to show for a failure: the localised message of the application's own errors and,
// for a failure of the HTTP client or a full or refusing disk, or of the model library, the
// application's text for its kind; the description of any other exception. It logs nothing, so
// a failure can be told again as often as it is shown.
std::string localizedDescription(const std::exception_ptr &error);

// Logs the library's or the system's own words where the application's text replaces them:
// called once, where the failure is caught.
void logFailureDetail(const std::exception_ptr &error);
