#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qwen3tts {

// How quantised weights are packed.
enum class QuantizationMode { affine, mxfp4 };

// Group size, bits and mode of quantised weights.
struct QuantizationSetting {
  std::int64_t groupSize = 0;
  std::int64_t bits = 0;
  QuantizationMode mode = QuantizationMode::affine;

  bool operator==(const QuantizationSetting &) const = default;
};

// One module's own treatment in the per-layer entries: left unquantised, or quantised with its
// own setting.
struct QuantizationOption {
  enum class Kind { skip, quantize };
  Kind kind = Kind::skip;
  QuantizationSetting setting; // meaningful for quantize only

  static QuantizationOption skip() { return {}; }
  static QuantizationOption quantize(QuantizationSetting setting) {
    return {Kind::quantize, setting};
  }
  bool operator==(const QuantizationOption &) const = default;
};

// The default setting of a `quantization` object with its per-layer entries, keyed by module
// path.
struct PerLayerQuantization {
  QuantizationSetting quantization;
  std::map<std::string, QuantizationOption> perLayerQuantization;

  bool operator==(const PerLayerQuantization &) const = default;
};

// Reads the quantisation of a config.json top-level object: `model_type` must be a string and
// `quantization`, when present, an object with `group_size`, `bits`, an optional `mode`
// ("affine" or "mxfp4") and per-layer entries (false: skip; true: nothing; an object: own
// setting). Absent when the file has no `quantization` object; a file that breaks these rules
// throws ConfigurationError.
std::optional<PerLayerQuantization> decodeQuantization(const nlohmann::json &topLevel);

} // namespace qwen3tts
