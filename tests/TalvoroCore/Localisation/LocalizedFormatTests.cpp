#include "TalvoroCore/Localisation/LocalizedFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(LocalizedFormat, FillsPlaceholdersInOnePass) {
  struct Case {
    const char *format;
    std::vector<FormatArgument> arguments;
    const char *expected;
  };
  const Case cases[] = {
      {"Take %d", {3}, "Take 3"},
      {"Creating take %d of %d…", {2, 3}, "Creating take 2 of 3…"},
      {"%1$@ · %2$@ accent", {"Léa", "French"}, "Léa · French accent"},
      {"%2$@ avant %1$@", {"a", "b"}, "b avant a"},
      {"%@ puis %1$@ puis %@", {"x", "y"}, "x puis x puis y"}, // numbered ones leave the count
      {"100%% sûr", {}, "100% sûr"},
      {"%d items", {"text"}, "text items"}, // an argument is inserted as its text
      // A payload is never read as a format.
      {"Delete %@?", {"%1$@ %@ %d %% %"}, "Delete %1$@ %@ %d %% %?"},
      {"%@ and %@", {"%2$@", "b"}, "%2$@ and b"},
      // Placeholders without an argument, and anything else, stay as written.
      {"Take %d", {}, "Take %d"},
      {"%3$@ %1$@", {"a", "b"}, "%3$@ a"},
      {"%0$@", {"a"}, "%0$@"},
      {"%99999999999999999999$@", {"a"}, "%99999999999999999999$@"},
      {"%s, %02d, %x and %", {"a", 1}, "%s, %02d, %x and %"},
      {"%1$", {"a"}, "%1$"},
      {"%d %d",
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
       "-9223372036854775808 18446744073709551615"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(formatLocalized(c.format, c.arguments), c.expected) << c.format;
  }
}

} // namespace
