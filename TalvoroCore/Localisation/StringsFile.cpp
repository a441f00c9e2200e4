/*
 * Reads a string table in two passes over the same text: the first checks the whole encoding, the
 * second walks a cursor through the entries and builds the map. The cursor's position and line
 * number are shared by all the parsing steps, each of which starts where the one before it
 * stopped. Any fault throws, which drops the entries gathered so far, so a caller gets a complete
 * table or an exception.
 */
#include "TalvoroCore/Localisation/StringsFile.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

StringsFileError::StringsFileError(std::size_t line, const std::string &message)
    : std::runtime_error(line == 0 ? message : "line " + std::to_string(line) + ": " + message)
    , line_(line) {}

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Length of the well-formed UTF-8 sequence at the start of `text`, or none (overlong forms,
// surrogates and values past U+10FFFF are not well formed).
std::optional<std::size_t> utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must hold at least one byte, which the loop in checkEncoding ensures.
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // Range allowed for the second byte, narrowed below for four lead bytes: E0 and F0 need a higher
  // start to exclude overlong forms, ED a lower end to exclude surrogates, and F4 a lower end to
  // stop at U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return std::nullopt;
  }
  // The size is tested first, so the second byte is read only when it exists.
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return std::nullopt;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return std::nullopt;
    }
  }
  return length;
}

// Expects a code point up to U+10FFFF that is not a surrogate, which unicodeEscape ensures. U+00E9
// takes the two-byte branch and gives C3 A9.
void appendUtf8(std::string &out, std::uint32_t codePoint) {
  const auto put = [&](std::uint32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Holds only a view, so the text must outlive the parser. The position only moves forward, so one
// parser serves for one call of table().
class Parser {
public:
  explicit Parser(std::string_view text)
      : text_(text) {}

  StringsTable table() {
    checkEncoding();
    if (text_.starts_with(byteOrderMark)) {
      position_ = byteOrderMark.size();
    }
    StringsTable table;
    // Space and comments are skipped before each end test, so a file may end with them or hold
    // nothing else.
    for (skipSpaceAndComments(); !atEnd(); skipSpaceAndComments()) {
      // Kept because a quoted text may span lines, and a repeated key should be reported where it
      // begins.
      const std::size_t keyLine = line_;
      std::string key = quoted("key");
      expect('=', "\"=\" after the key");
      std::string value = quoted("value");
      expect(';', "\";\" after the value");
      // The key is copied rather than moved, since the message below still needs it.
      if (!table.emplace(key, std::move(value)).second) {
        throw StringsFileError(keyLine, "the key \"" + key + "\" appears twice");
      }
    }
    return table;
  }

private:
  bool atEnd() const { return position_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    // Past the end this gives a zero character, which lets callers look ahead without a size test.
    // A zero byte in the text looks the same, so the end itself is tested with atEnd().
    return position_ + ahead < text_.size() ? text_[position_ + ahead] : '\0';
  }
  // Must not be called at the end of the text. Reading through it keeps the line number right.
  char take() {
    const char c = text_[position_++];
    if (c == '\n') {
      ++line_;
    }
    return c;
  }
  [[noreturn]] void fail(const std::string &message) const {
    throw StringsFileError(line_, message);
  }

  // Refuses malformed UTF-8 before anything else reads the text.
  void checkEncoding() {
    // Counts lines on its own, because the parser's cursor has not moved yet.
    std::size_t line = 1;
    for (std::size_t i = 0; i < text_.size();) {
      const auto length = utf8SequenceLength(text_.substr(i));
      if (!length) {
        throw StringsFileError(line, "the text is not valid UTF-8");
      }
      line += text_[i] == '\n' ? 1 : 0;
      i += *length;
    }
  }

  void skipSpaceAndComments() {
    while (!atEnd()) {
      if (isSpace(peek())) {
        take();
      } else if (peek() == '/' && peek(1) == '/') {
        while (!atEnd() && peek() != '\n') {
          take();
        }
      } else if (peek() == '/' && peek(1) == '*') {
        const std::size_t startLine = line_;
        take();
        take();
        while (!(peek() == '*' && peek(1) == '/')) {
          // At the end peek() never matches the closing mark, so this test is what stops the loop.
          if (atEnd()) {
            throw StringsFileError(startLine, "a comment is not closed");
          }
          take();
        }
        take();
        take();
      } else {
        return;
      }
    }
  }

  void expect(char wanted, const std::string &what) {
    skipSpaceAndComments();
    if (atEnd() || peek() != wanted) {
      fail("expected " + what);
    }
    take();
  }

  std::string quoted(const std::string &what) {
    skipSpaceAndComments();
    if (atEnd() || peek() != '"') {
      fail("expected a quoted " + what);
    }
    // An unclosed text runs to the end of the file, so the error names the line where it opened.
    const std::size_t startLine = line_;
    take();
    std::string out;
    while (true) {
      if (atEnd()) {
        throw StringsFileError(startLine, "a quoted " + what + " is not closed");
      }
      const char c = take();
      if (c == '"') {
        return out;
      }
      // The escape is handled whole here, so an escaped quote does not end the text.
      if (c == '\\') {
        escape(out);
      } else {
        out.push_back(c);
      }
    }
  }

  void escape(std::string &out) {
    if (atEnd()) {
      fail("a backslash ends the file");
    }
    const char c = take();
    switch (c) {
    case '"':
    case '\'':
    case '\\':
      out.push_back(c);
      return;
    case 'n':
      out.push_back('\n');
      return;
    case 'r':
      out.push_back('\r');
      return;
    case 't':
      out.push_back('\t');
      return;
    case 'U':
    case 'u':
      unicodeEscape(out);
      return;
    default:
      // A byte of 0x80 or more is just the first part of a character, so "?" replaces it and the
      // message stays valid UTF-8.
      fail(std::string("unknown escape \\") + (static_cast<unsigned char>(c) < 0x80 ? c : '?'));
    }
  }

  std::uint32_t hexUnit() {
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      // At the end the zero character is no hexadecimal digit, so a cut-off escape fails below
      // like a wrong digit.
      const char c = atEnd() ? '\0' : take();
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail("\\U needs four hexadecimal digits");
      }
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // \Uhhhh is one UTF-16 unit; characters past U+FFFF come as a high and a low surrogate.
  void unicodeEscape(std::string &out) {
    const std::uint32_t unit = hexUnit();
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      fail("\\U escape holds a low surrogate without a high one");
    }
    // Outside the surrogate range one unit is the whole character.
    if (unit < 0xD800 || unit > 0xDBFF) {
      appendUtf8(out, unit);
      return;
    }
    // The second escape must follow at once, with nothing between the two.
    if (!(peek() == '\\' && (peek(1) == 'U' || peek(1) == 'u'))) {
      fail("\\U escape holds a high surrogate without a low one");
    }
    take();
    take();
    const std::uint32_t low = hexUnit();
    if (low < 0xDC00 || low > 0xDFFF) {
      fail("\\U escape holds a high surrogate without a low one");
    }
    // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is
    // U+1F600.
    appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t line_ = 1;
};

} // namespace

namespace StringsFile {

StringsTable parse(std::string_view text) {
  return Parser(text).table();
}

StringsTable read(const std::filesystem::path &file) {
  std::ifstream stream(file, std::ios::binary);
  std::string contents(std::istreambuf_iterator<char>(stream), {});
  // A file that did not open yields empty contents, which parse would accept as a table without
  // entries, so the stream is checked first.
  if (!stream.is_open() || stream.bad()) {
    throw StringsFileError(0, "cannot read the string table " + file.string());
  }
  return parse(contents);
}

} // namespace StringsFile
