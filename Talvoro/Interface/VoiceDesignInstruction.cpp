/*
 * Turns the slider values into fixed sentences and joins them with the preset's words and the
 * user's direction, in that order.
 */
#include "Talvoro/Interface/VoiceDesignInstruction.h"

#include "TalvoroCore/Text/UnicodeText.h"

#include <array>

namespace {

// The bounds belong to the middle sentence.
std::string_view byLevel(double value, std::string_view low, std::string_view middle,
                         std::string_view high) {
  // Both comparisons are strict, so 0.34 and 0.66 give the middle sentence, as does a NaN, which
  // fails both.
  if (value < 0.34) {
    return low;
  }
  if (value > 0.66) {
    return high;
  }
  return middle;
}

} // namespace

namespace VoiceDesignInstruction {

std::string_view warmthSentence(double warmth) {
  return byLevel(warmth, "Keep the timbre clean, direct and neutral.",
                 "Balance clarity with gentle warmth.",
                 "Make the timbre especially warm, rounded and human.");
}

std::string_view energySentence(double energy) {
  return byLevel(energy, "Use calm, measured energy.", "Use natural conversational energy.",
                 "Use lively, engaging energy while remaining controlled.");
}

std::string complete(VoiceDesignPreset preset, double warmth, double energy,
                     std::string_view advancedDirection) {
  const std::array<std::string_view, 4> pieces = {preset.instruction(), warmthSentence(warmth),
                                                  energySentence(energy), advancedDirection};
  std::string instruction;
  for (std::string_view piece : pieces) {
    // Trimming comes before the empty check, so a direction of blanks alone adds neither text nor
    // a space.
    piece = UnicodeText::trimmed(piece);
    if (piece.empty()) {
      continue;
    }
    // The space goes in front of a later piece only, so the result has none at either end.
    if (!instruction.empty()) {
      instruction += ' ';
    }
    instruction += piece;
  }
  return instruction;
}

} // namespace VoiceDesignInstruction
