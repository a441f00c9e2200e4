#pragma once

#include <exception>
#include <string>

// The text to show for a failure: the localised message of the application's own errors and,
// for a failure of the HTTP client or a full or refusing disk, the application's text for its
// kind, and for the model library's, the application's text for them (the library's own text goes
// to the log); the description of any other exception.
std::string localizedDescription(const std::exception_ptr &error);
