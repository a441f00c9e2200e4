/*
 * Checks that three ways into the JSON parser refuse a text holding a NUL byte and otherwise read
 * as the library does. One throws, one returns a discarded value and one reports through its
 * result while feeding a SAX handler.
 */
#include "Array/JSONText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(JSONText, ATextHoldingANulIsNotJSON) {
  // The s suffix makes std::string operands, so adding '\0' appends a real byte instead of ending
  // the text.
  const std::string cases[] = {
      R"({"input":"Hi"})"s + '\0' + R"({"input":"other"})",
      R"({"input":"Hi"})"s + '\0' + "\xff",
      "[1, 2]"s + '\0',
      '\0' + "{}"s,
      "{\"a\":\n1}"s + '\0' + "x",
  };
  for (const std::string &text : cases) {
    EXPECT_THROW(nd::parseJSON(text), nlohmann::json::parse_error) << text;
    EXPECT_TRUE(nd::parseJSONOrDiscarded(text).is_discarded()) << text;
    nlohmann::detail::json_sax_acceptor<nlohmann::json> acceptor;
    EXPECT_FALSE(nd::saxParseJSON(text, &acceptor)) << text;
  }
}

TEST(JSONText, ReadsAsTheLibraryDoesOtherwise) {
  EXPECT_EQ(nd::parseJSON(R"({"input":"Hi"})"), nlohmann::json({{"input", "Hi"}}));
  EXPECT_EQ(nd::parseJSONOrDiscarded(" [1, 2] \n"), nlohmann::json({1, 2}));
  EXPECT_THROW(nd::parseJSON(R"({"input":"Hi"} x)"), nlohmann::json::parse_error);
  EXPECT_TRUE(nd::parseJSONOrDiscarded("{").is_discarded());
  nlohmann::detail::json_sax_acceptor<nlohmann::json> acceptor;
  EXPECT_TRUE(nd::saxParseJSON(" [1, 2] \n", &acceptor));
}

TEST(JSONText, NamesWhereTheNulIs) {
  try {
    nd::parseJSON("{\"a\":\n1}"s + '\0');
    FAIL() << "no error";
  } catch (const nlohmann::json::parse_error &error) {
    // The byte count starts at 1: five characters, the newline, 1 and } come before the NUL,
    // making it the ninth.
    EXPECT_EQ(error.byte, 9U);
    EXPECT_STREQ(error.what(), "[json.exception.parse_error.101] parse error at line 2, column 3: "
                               "a NUL byte is not allowed in JSON");
  }
}

} // namespace
