/*
 * Formats the statistics of a generation as text, using std::to_chars so that the locale has no
 * influence.
 */
#include "Qwen3TTS/Core/AudioGenerationInfo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace qwen3tts {
namespace {

// The largest double has 309 digits before the point, so with a sign, the point and the two or
// three decimals used here it fits in 512 characters.
std::string fixed(double value, int precision) {
  std::array<char, 512> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                    std::chars_format::fixed, precision);
  return std::string(text.data(), result.ptr);
}

// Plain decimals with at least one fraction digit ("2.0", "1.734") between 1e-4 and 1e16, the
// exponent form ("1e-05", "1e+16") outside; always the fewest digits that read back exactly.
std::string shortestDecimal(double value) {
  std::array<char, 64> text{};
  const double magnitude = std::fabs(value);
  // Zero is listed apart because it lies below 1e-4 and would otherwise come out as "0e+00".
  const bool plain =
      !std::isfinite(value) || magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), value,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string written(text.data(), result.ptr);
  // A whole number such as 2 is written as "2" and becomes "2.0"; infinities and NaN also lack a
  // point but must stay as they are.
  if (plain && std::isfinite(value) && written.find('.') == std::string::npos) {
    written += ".0";
  }
  return written;
}

} // namespace

std::string AudioGenerationInfo::summary() const {
  // The floor of 0.001 keeps an unmeasured time of 0 from dividing by zero.
  const double promptRate = static_cast<double>(promptTokenCount) / std::max(prefillTime, 0.001);
  return "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " + fixed(promptRate, 2) +
         " tokens/s, " + fixed(prefillTime, 3) + "s\n" +
         "Generation: " + std::to_string(generationTokenCount) + " tokens, " +
         fixed(tokensPerSecond, 2) + " tokens/s, " + fixed(generateTime, 3) + "s\n" +
         "Peak Memory Usage: " + shortestDecimal(peakMemoryUsage) + " GB";
}

} // namespace qwen3tts
