#pragma once

#include <stdexcept>

namespace talvoro {

// Every failure of the text tokenizer: a tokenizer file that is missing, damaged or describes
// something unsupported (the message starts with the file's path), text that is not UTF-8, or an
// id that no token has.
class TokenizerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace talvoro
