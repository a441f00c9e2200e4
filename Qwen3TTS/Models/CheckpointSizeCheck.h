#pragma once

#include "Array/Safetensors.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qwen3tts {

// Compares the sizes of one configuration section with the tensors of its checkpoint before
// anything is built from them. Building makes a module per layer, so a section that asks for far
// more layers than its weights hold would cost its whole build before the strict update refused
// it. Each check throws a ConfigurationError (invalidValue) naming the key; a tensor that the
// checkpoint lacks is left to the strict update, which names it.
class CheckpointSizeCheck {
public:
  // `section` is the section's key path in the configuration ("talker_config"), `prefix` that of
  // its tensors among the weights ("talker.").
  CheckpointSizeCheck(const nd::ArrayMap &weights, std::string section, std::string prefix);

  // Whether the weights hold any tensor of the section. A section without any is left whole to
  // the strict update.
  bool holdsSection() const;
  // The weights hold `configured` entries of the list `list` (tensors "<prefix><list>.<i>.…",
  // i counted from 0).
  void count(std::string_view key, std::int64_t configured, std::string_view list) const;
  // Axis `axis` of the tensor `tensor` is `configured` long, when the weights hold the tensor.
  // `quantity` names the configured value when it is not the key alone ("heads * head_dim").
  void size(std::string_view key, std::int64_t configured, std::string_view tensor,
            std::size_t axis = 0, std::string_view quantity = {}) const;
  // The widths of a decoder layer that the talker, the code predictor and the codec's
  // pre-transformer share, read from the layer under `layer` ("model.layers.0.").
  void decoderLayer(std::string_view layer, std::int64_t hiddenSize,
                    std::int64_t numAttentionHeads, std::int64_t numKeyValueHeads,
                    std::int64_t headDim) const;

private:
  [[noreturn]] void fail(std::string_view key, const std::string &description) const;

  const nd::ArrayMap &weights_;
  std::string section_;
  std::string prefix_;
};

} // namespace qwen3tts
