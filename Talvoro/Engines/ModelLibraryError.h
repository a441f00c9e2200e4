#pragma once

#include <exception>
#include <optional>
#include <string>

// The errors of the model library (the speech model, its codec, tokenizer, weights and layers)
// in the application's own words. The library describes its failures in fixed English, which
// tells a developer what happened and a person nothing; the window shows these texts instead,
// and the library's description goes to the log.
namespace ModelLibraryError {

// The application's text for an error of the model library, in the interface language current
// now; none for an error of any other kind.
std::optional<std::string> message(const std::exception_ptr &error);

// Writes the library's own description of `error` to the log, once per failure shown; nothing
// for an error of any other kind.
void logDetail(const std::exception_ptr &error);

} // namespace ModelLibraryError
