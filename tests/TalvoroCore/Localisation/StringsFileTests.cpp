/*
 * Checks the parser of string tables, both on text in memory and on files. Accepted texts are
 * compared as whole tables; refused ones by the line and message that `StringsFileError` carries.
 * Cutting a valid table at each byte then shows that incomplete input ends in a table or in that
 * same error.
 */
#include "TalvoroCore/Localisation/StringsFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace std::string_literals;

TEST(StringsFile, ParsesEntriesCommentsAndEscapes) {
  struct Case {
    std::string text;
    StringsTable expected;
  };
  // Comment marks inside quotes are plain text, and a leading byte order mark is skipped. The
  // escapes D83D and DE00 are a surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, one
  // character.
  const Case cases[] = {
      {"", {}},
      {"/* only */ // comments\n", {}},
      {"\"a\" = \"b\";", {{"a", "b"}}},
      {"\xEF\xBB\xBF\"a\"=\"b\";\"c\" =\n  \"d\" ;", {{"a", "b"}, {"c", "d"}}},
      {"/* x */ \"a\" /* y */ = // z\n \"b\" ; // end", {{"a", "b"}}},
      {"\"a//b\" = \"c/*d*/\";", {{"a//b", "c/*d*/"}}},
      {R"("q\"uote" = "line\nbreak\ttab\\ \' \r";)", {{"q\"uote", "line\nbreak\ttab\\ ' \r"}}},
      {R"("e" = "\U00e9\u65E5 \UD83D\uDE00";)", {{"e", "é日 😀"}}},
      {"\"two\nlines\" = \"日本語 %1$@\";", {{"two\nlines", "日本語 %1$@"}}},
      {"\"\" = \"\";", {{"", ""}}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(StringsFile::parse(c.text), c.expected) << c.text;
  }
}

TEST(StringsFile, RefusesMalformedTablesWithTheirLine) {
  struct Case {
    std::string text;
    std::size_t line;
    std::string message;
  };
  const Case cases[] = {
      {"\"a\" \"b\";", 1, "expected \"=\" after the key"},
      {"\"a\" = \"b\"\n\"c\" = \"d\";", 2, "expected \";\" after the value"},
      {"a = \"b\";", 1, "expected a quoted key"},
      {"\"a\" = b;", 1, "expected a quoted value"},
      {"\"a\" = \"b;\n\n", 1, "a quoted value is not closed"},
      {"\"a\" = \"b\";\n/* open", 2, "a comment is not closed"},
      {"\"a\" = \"\\q\";", 1, "unknown escape \\q"},
      {"\"a\" = \"b\\", 1, "a backslash ends the file"},
      {"\"a\" = \"\\U12\";", 1, "\\U needs four hexadecimal digits"},
      {"\"a\" = \"\\UD800\";", 1, "high surrogate without a low one"},
      {"\"a\" = \"\\UD800\\U0041\";", 1, "high surrogate without a low one"},
      {"\"a\" = \"\\UDC00\";", 1, "low surrogate without a high one"},
      {"\"a\" = \"b\";\n\"a\" = \"c\";", 2, "the key \"a\" appears twice"},
      {"\n\"a\" = \"\xC3\";", 2, "not valid UTF-8"},
      {"\"a\" = \"\xC0\xAF\";", 1, "not valid UTF-8"},     // overlong
      {"\"a\" = \"\xED\xA0\x80\";", 1, "not valid UTF-8"}, // encoded surrogate
      {"\"a\" = \"\xF4\x90\x80\x80\";", 1, "not valid UTF-8"},
      {"\xFF\xFE\"\0a\0\"\0"s, 1, "not valid UTF-8"}, // UTF-16
  };
  for (const auto &c : cases) {
    try {
      StringsFile::parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const StringsFileError &error) {
      EXPECT_EQ(error.line(), c.line) << c.text;
      // Looks for a part of the message, so what() may hold more text around it.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.text << " -> " << error.what();
    }
  }
}

TEST(StringsFile, EveryCutOfATableParsesOrIsRefused) {
  const std::string table = "\xEF\xBB\xBF/* c */ \"k\\\"1\" = \"v\\U00e9\\UD83D\\uDE00\\n\"; // x\n"
                            "\"日本\" = \"語 %1$@\";";
  for (std::size_t length = 0; length <= table.size(); ++length) {
    // Another type of exception is not caught here and fails the test.
    try {
      StringsFile::parse(std::string_view(table).substr(0, length));
    } catch (const StringsFileError &) {
    }
  }
  // The loop would also pass if every length were refused, so the full table is checked by itself.
  EXPECT_EQ(StringsFile::parse(table).size(), 2u);
}

TEST(StringsFile, ReadsFilesAndRefusesMissingOnes) {
  // mkdtemp writes the final name over the X's, so it needs a string it can modify.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "talvoro-strings-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // they are read.
  std::ofstream(folder / "empty.strings").flush();
  std::ofstream(folder / "one.strings") << "\"a\" = \"b\";";
  EXPECT_EQ(StringsFile::read(folder / "empty.strings"), StringsTable());
  EXPECT_EQ(StringsFile::read(folder / "one.strings"), (StringsTable{{"a", "b"}}));
  // A missing file is an error, unlike an empty one, which gives an empty table.
  EXPECT_THROW(StringsFile::read(folder / "missing.strings"), StringsFileError);
  std::filesystem::remove_all(folder);
}

} // namespace
