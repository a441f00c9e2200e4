/*
 * Checks that UUID text converts to bytes and back without loss, that only the hyphenated form is
 * read, and that random identifiers carry the standard version and variant bits.
 */
#include "TalvoroCore/Foundation/UUID.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(UUID, ReadsTheCanonicalFormInEitherCaseAndWritesUpperCase) {
  const char *upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  const auto id = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247A3E6E5F");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uuidString(), upper);
  EXPECT_EQ(UUID::fromString(upper), id);
  EXPECT_EQ(id->bytes()[0], 0xE6);
  EXPECT_EQ(id->bytes()[15], 0x5F);
  EXPECT_EQ(UUID(UUID::Bytes{}).uuidString(), "00000000-0000-0000-0000-000000000000");
  // Several of these have the right length of 36, so a length check alone would not do: the last
  // pairs a leading space with a missing final digit.
  for (const std::string text :
       {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
        "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", " E621E1F8-C36C-495A-93FC-0C247A3E6E5"}) {
    EXPECT_EQ(UUID::fromString(text), std::nullopt) << text;
  }
}

TEST(UUID, RandomIdentifiersAreVersionFourAndDiffer) {
  const UUID first = UUID::random();
  const UUID second = UUID::random();
  EXPECT_NE(first, second);
  for (const UUID &id : {first, second}) {
    // The version is the high half of byte 6 and the variant the top two bits of byte 8; in the
    // identifier above, 0x49 >> 4 is 4 and 0x93 >> 6 is 2.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    EXPECT_EQ(UUID::fromString(id.uuidString()), id);
  }
}

} // namespace
