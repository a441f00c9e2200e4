/*
 * Tests decoded numbers against simple arithmetic rules and throws on the first one broken. The
 * object's only state is the section's key path, which is put before the key in the message. The
 * checks are independent, but some take for granted what another establishes, so their order in
 * the caller matters.
 */
#include "Qwen3TTS/Models/ConfigValidator.h"

#include "Qwen3TTS/Models/ConfigReader.h"
#include "Qwen3TTS/Models/ConfigurationError.h"

namespace qwen3tts {

void ConfigValidator::positive(std::string_view key, std::int64_t value) const {
  if (value <= 0) {
    fail(key, "must be positive, got " + std::to_string(value));
  }
}

void ConfigValidator::atLeast(std::string_view key, std::int64_t value, std::int64_t minimum,
                              std::string_view reason) const {
  if (value < minimum) {
    fail(key, "must be at least " + std::to_string(minimum) + " (" + std::string(reason) +
                  "), got " + std::to_string(value));
  }
}

// Works for negative odd numbers too, as their remainder is -1. Zero and negative even numbers
// pass, so the sign needs its own check.
void ConfigValidator::even(std::string_view key, std::int64_t value) const {
  if (value % 2 != 0) {
    fail(key, "must be even, got " + std::to_string(value));
  }
}

void ConfigValidator::multipleOf(std::string_view key, std::int64_t value,
                                 std::string_view divisorKey, std::int64_t divisor) const {
  // A zero divisor would make the remainder undefined, so the caller has to check the divisor with
  // positive() first. A value of 0 passes for any valid divisor.
  if (value % divisor != 0) {
    fail(key, std::to_string(value) + " is not a multiple of " + std::string(divisorKey) + " (" +
                  std::to_string(divisor) + ")");
  }
}

void ConfigValidator::minimumLength(std::string_view key, std::size_t length,
                                    std::size_t count) const {
  if (length < count) {
    fail(key,
         "needs at least " + std::to_string(count) + " entries, got " + std::to_string(length));
  }
}

void ConfigValidator::positiveEntries(std::string_view key, const std::vector<std::int64_t> &list,
                                      std::size_t count) const {
  // Must run first: it guarantees that list[i] below stays in range. Entries past count are not
  // examined.
  minimumLength(key, list.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    positive(std::string(key) + "[" + std::to_string(i) + "]", list[i]);
  }
}

std::int64_t ConfigValidator::product(std::string_view what,
                                      const std::vector<std::int64_t> &factors) const {
  std::int64_t result = 1;
  for (const std::int64_t factor : factors) {
    // The builtin returns true when the exact product does not fit: 2^32 × 2^30 passes, 2^32 ×
    // 2^31 is refused. An empty list yields 1.
    if (__builtin_mul_overflow(result, factor, &result)) {
      // Blames the section as a whole, since the overflow comes from several values and not from
      // one key.
      throw ConfigurationError(ConfigurationError::Kind::invalidValue, section_,
                               std::string(what) + " does not fit in 64 bits");
    }
  }
  return result;
}

void ConfigValidator::fail(std::string_view key, const std::string &description) const {
  throw ConfigurationError(ConfigurationError::Kind::invalidValue, joinKeyPath(section_, key),
                           description);
}

} // namespace qwen3tts
