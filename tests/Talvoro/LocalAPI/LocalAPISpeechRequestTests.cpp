/*
 * Passes JSON bodies to LocalAPISpeechRequest::decode and compares what comes back with either an
 * expected request or nullopt. Each table row pairs a body with its outcome and one loop checks
 * them all, so a new rule needs just a new row.
 */
#include "Talvoro/LocalAPI/LocalAPISpeechRequest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(LocalAPISpeechRequest, DecodesTheKnownKeysStrictly) {
  const struct {
    // A std::string rather than a char pointer, so that a row can carry a NUL byte and the bytes
    // after it.
    std::string body;
    // Nullopt means that the whole body is refused. An optional key that is absent or null leaves
    // its field empty, while a wrong type, such as "1" for speed, refuses the body.
    std::optional<LocalAPISpeechRequest> expected;
  } cases[] = {
      {R"({"input":"Hi"})", LocalAPISpeechRequest{{}, "Hi", {}, {}, {}, {}}},
      {R"({"model":"m","input":" Hi ","voice":"v","response_format":"wav","speed":0.5,)"
       R"("language":"french"})",
       LocalAPISpeechRequest{"m", " Hi ", "v", "wav", 0.5, "french"}},
      {R"({"input":"","speed":1})", LocalAPISpeechRequest{{}, "", {}, {}, 1.0, {}}},
      {R"({"input":"Hi","model":null,"voice":null,"response_format":null,"speed":null,)"
       R"("language":null,"stream":true,"other":{"a":[1]}})",
       LocalAPISpeechRequest{{}, "Hi", {}, {}, {}, {}}},
      {"", std::nullopt},
      {"null", std::nullopt},
      {R"("Hi")", std::nullopt},
      {R"([{"input":"Hi"}])", std::nullopt},
      {"{}", std::nullopt},
      {R"({"input":null})", std::nullopt},
      {R"({"input":7})", std::nullopt},
      {R"({"input":"Hi","speed":"1"})", std::nullopt},
      {R"({"input":"Hi","speed":true})", std::nullopt},
      {R"({"input":"Hi","voice":3})", std::nullopt},
      {R"({"input":"Hi","model":[]})", std::nullopt},
      {R"({"input":"Hi","language":{}})", std::nullopt},
      {R"({"input":"Hi","response_format":false})", std::nullopt},
      {R"({"input":"Hi"} trailing)", std::nullopt},
      {std::string(R"({"input":"Hi"})") + '\0' + R"({"input":"other"})", std::nullopt},
      {std::string(R"({"input":"Hi"})") + '\0' + "\xff", std::nullopt},
      {std::string(R"({"input":"Hi"})") + '\0', std::nullopt},
      {"{\"input\":\"\xff\"}", std::nullopt},
  };
  for (const auto &c : cases) {
    // The body itself labels a failure, since the rows have no name.
    EXPECT_EQ(LocalAPISpeechRequest::decode(c.body), c.expected) << c.body;
  }
}

} // namespace
