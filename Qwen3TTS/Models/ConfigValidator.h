#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qwen3tts {

// Checks the decoded values of one configuration section before a network is built from them;
// each check throws a ConfigurationError (invalidValue) naming the key. Builders rely on these
// checks so that no division by zero, out-of-range read or overflowing shape can happen.
class ConfigValidator {
public:
  explicit ConfigValidator(std::string section)
      : section_(std::move(section)) {}

  void positive(std::string_view key, std::int64_t value) const;
  void atLeast(std::string_view key, std::int64_t value, std::int64_t minimum,
               std::string_view reason) const;
  void even(std::string_view key, std::int64_t value) const;
  // value must be a whole multiple of the (positive) divisor named divisorKey.
  void multipleOf(std::string_view key, std::int64_t value, std::string_view divisorKey,
                  std::int64_t divisor) const;
  void minimumLength(std::string_view key, std::size_t length, std::size_t count) const;
  // The list holds at least count entries, and those first count entries are positive.
  void positiveEntries(std::string_view key, const std::vector<std::int64_t> &list,
                       std::size_t count) const;
  // The product of sizes that a builder forms (a shape, a stride); refused when it does not fit
  // 64 bits. Returns the product.
  std::int64_t product(std::string_view what, const std::vector<std::int64_t> &factors) const;

  [[noreturn]] void fail(std::string_view key, const std::string &description) const;

private:
  std::string section_;
};

} // namespace qwen3tts
