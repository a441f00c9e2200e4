/*
 * Holds configured numbers against the shapes and names found in a checkpoint's weight map and
 * throws at the first disagreement. The prefix given at construction narrows each lookup to one
 * section's tensors. One check infers a list's length from the indices in tensor names, another
 * reads a single axis of one tensor, and the decoder layer check is built from the latter. The map
 * is borrowed by reference, so it must outlive the checker.
 */
#include "Qwen3TTS/Models/CheckpointSizeCheck.h"

#include "Qwen3TTS/Models/ConfigReader.h"
#include "Qwen3TTS/Models/ConfigurationError.h"

#include <algorithm>
#include <charconv>

namespace qwen3tts {

CheckpointSizeCheck::CheckpointSizeCheck(const nd::ArrayMap &weights, std::string section,
                                         std::string prefix)
    : weights_(weights)
    , section_(std::move(section))
    , prefix_(std::move(prefix)) {}

bool CheckpointSizeCheck::holdsSection() const {
  // The map is sorted by key, so if a key starts with the prefix, the first key not below the
  // prefix does too; one lookup settles it.
  const auto first = weights_.lower_bound(prefix_);
  return first != weights_.end() && first->first.starts_with(prefix_);
}

void CheckpointSizeCheck::count(std::string_view key, std::int64_t configured,
                                std::string_view list) const {
  // The closing dot keeps a list "layers" from also matching keys such as "layers_extra.0".
  const std::string start = prefix_ + std::string(list) + ".";
  std::int64_t held = 0;
  for (auto entry = weights_.lower_bound(start);
       entry != weights_.end() && entry->first.starts_with(start); ++entry) {
    const std::string_view rest = std::string_view(entry->first).substr(start.size());
    std::int64_t index = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (error == std::errc() && end != rest.data() && index >= 0) {
      // String order puts "10" before "2", so the maximum is kept instead of the last index: 0, 10
      // and 2 give 11. Names without a leading number after the list are skipped.
      held = std::max(held, index + 1);
    }
  }
  if (held != configured) {
    fail(key, std::to_string(configured) + ", but the weights hold " + std::to_string(held) +
                  " (" + start + "…)");
  }
}

void CheckpointSizeCheck::size(std::string_view key, std::int64_t configured,
                               std::string_view tensor, std::size_t axis,
                               std::string_view quantity) const {
  const std::string name = prefix_ + std::string(tensor);
  const auto entry = weights_.find(name);
  // A tensor with too few axes is passed over just like an absent one.
  if (entry == weights_.end() || entry->second.shape().size() <= axis) {
    return;
  }
  const std::int64_t held = entry->second.shape()[axis];
  if (held != configured) {
    fail(key, (quantity.empty() ? std::string() : std::string(quantity) + " is ") +
                  std::to_string(configured) + ", but " + name + " holds " +
                  std::to_string(held) + " (axis " + std::to_string(axis) + ")");
  }
}

void CheckpointSizeCheck::decoderLayer(std::string_view layer, std::int64_t hiddenSize,
                                       std::int64_t numAttentionHeads,
                                       std::int64_t numKeyValueHeads, std::int64_t headDim) const {
  const std::string at(layer);
  size("hidden_size", hiddenSize, at + "input_layernorm.weight");
  // Axis 0 of a projection's weight is its output width, so head count and head size are compared
  // as a product: 16 heads of 128 need 2048.
  size("num_attention_heads", numAttentionHeads * headDim, at + "self_attn.q_proj.weight", 0,
       "num_attention_heads * head_dim");
  size("num_key_value_heads", numKeyValueHeads * headDim, at + "self_attn.k_proj.weight", 0,
       "num_key_value_heads * head_dim");
}

void CheckpointSizeCheck::fail(std::string_view key, const std::string &description) const {
  throw ConfigurationError(ConfigurationError::Kind::invalidValue, joinKeyPath(section_, key),
                           description);
}

} // namespace qwen3tts
