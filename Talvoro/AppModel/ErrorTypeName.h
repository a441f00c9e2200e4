#pragma once

#include <exception>
#include <string>

// The fixed name of a failure's error type, as diagnostics report it in place of its message:
// "CloneEngineError", "VoiceLibraryError", "FileSystemError", ...; "UnknownError" for a type
// the application does not name.
std::string errorTypeName(const std::exception_ptr &error);
