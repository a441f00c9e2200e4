#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// How the local API writes JSON: compact UTF-8 with keys sorted, characters outside ASCII as they
// are, and every forward slash inside a string escaped as "\/".
namespace LocalAPIJSON {

// The bytes of `value`; "{}" when it cannot be written (a string that is not valid UTF-8).
std::string write(const nlohmann::json &value);

// The error object every error body carries: {"error":{"message":…,"type":"local_api_error"}}.
nlohmann::json errorObject(std::string_view message);

} // namespace LocalAPIJSON
