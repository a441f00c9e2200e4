#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

// A string table: the English text of a message mapped to its translation.
using StringsTable = std::map<std::string, std::string, std::less<>>;

// A string table that cannot be read, with the line where reading stopped (0 when the file
// itself cannot be opened).
class StringsFileError : public std::runtime_error {
public:
  StringsFileError(std::size_t line, const std::string &message);
  std::size_t line() const { return line_; }

private:
  std::size_t line_;
};

// Reader of `Localizable.strings` tables: UTF-8 (a byte-order mark is allowed), entries
// `"key" = "value";`, `/* */` and `//` comments, and the escapes \" \' \\ \n \r \t and \Uhhhh
// (\uhhhh), where a UTF-16 surrogate pair takes two escapes. A table is read whole or not at all.
namespace StringsFile {

// Parses the text of a table. Throws StringsFileError on any fault, including a repeated key.
StringsTable parse(std::string_view text);

// Reads and parses the table in a file. Throws StringsFileError.
StringsTable read(const std::filesystem::path &file);

} // namespace StringsFile
