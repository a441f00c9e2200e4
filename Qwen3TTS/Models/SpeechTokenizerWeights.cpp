/*
 * Turns the stored arrays of a checkpoint into a map under the module tree's keys.
 * sanitizeSpeechTokenizerWeights walks the input once: codebook statistics are set aside in two
 * group maps, and the other arrays pass through renameKey and then applyKernelLayouts. The layout
 * rules test the renamed key, so the renaming has to run first. Codebooks are written after the
 * walk, since each needs two stored arrays that arrive under separate keys.
 */
#include "Qwen3TTS/Models/SpeechTokenizerWeights.h"

#include "Array/Ops.h"

#include <array>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace qwen3tts {
namespace {

// (stored prefix, module prefix); at most one row matches any key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> decoderPrefixes{{
    {"decoder.decoder.0", "decoder.decoder.initConv"},
    {"decoder.decoder.1", "decoder.decoder.block0"},
    {"decoder.decoder.2", "decoder.decoder.block1"},
    {"decoder.decoder.3", "decoder.decoder.block2"},
    {"decoder.decoder.4", "decoder.decoder.block3"},
    {"decoder.decoder.5", "decoder.decoder.outSnake"},
    {"decoder.decoder.6", "decoder.decoder.outConv"},
}};

// The dot that ends each stored prefix keeps the row for layer 1 from matching the keys of layers
// 10, 12 and 14.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> encoderPrefixes{{
    {"encoder.encoder.layers.0.", "encoder.encoder.init_conv1d."},
    {"encoder.encoder.layers.1.", "encoder.encoder.layers.0.residuals.0."},
    {"encoder.encoder.layers.3.", "encoder.encoder.layers.0.downsample."},
    {"encoder.encoder.layers.4.", "encoder.encoder.layers.1.residuals.0."},
    {"encoder.encoder.layers.6.", "encoder.encoder.layers.1.downsample."},
    {"encoder.encoder.layers.7.", "encoder.encoder.layers.2.residuals.0."},
    {"encoder.encoder.layers.9.", "encoder.encoder.layers.2.downsample."},
    {"encoder.encoder.layers.10.", "encoder.encoder.layers.3.residuals.0."},
    {"encoder.encoder.layers.12.", "encoder.encoder.layers.3.downsample."},
    {"encoder.encoder.layers.14.", "encoder.encoder.final_conv1d."},
}};

// Named arrays of one codebook, collected from several checkpoint keys.
using Groups = std::map<std::string, std::map<std::string, nd::Array>>;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Every occurrence of `pattern` in `text` replaced by `replacement`.
std::string replacePattern(std::string text, std::string_view pattern,
                           std::string_view replacement) {
  // The search resumes behind the inserted text, because a replacement may contain its own
  // pattern: ".conv.weight" becomes ".conv.conv.weight", and searching again from the same place
  // would never end.
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, at + replacement.size())) {
    text.replace(at, pattern.size(), replacement);
  }
  return text;
}

// Only the first occurrence replaced.
std::string replaceFirst(std::string text, std::string_view pattern, std::string_view replacement) {
  if (const std::size_t at = text.find(pattern); at != std::string::npos) {
    text.replace(at, pattern.size(), replacement);
  }
  return text;
}

// The first matching row decides; a key that matches none comes back unchanged. Apply the encoder
// table only once to a key: "layers.10." becomes "layers.3.residuals.0.", which a second pass
// would take for the stored layer 3.
template <class Table> std::string renamePrefix(std::string key, const Table &table) {
  for (const auto &[prefix, replacement] : table) {
    if (key.starts_with(prefix)) {
      return replacePattern(std::move(key), prefix, replacement);
    }
  }
  return key;
}

// A SEANet convolution (not the transformer's, not the quantizer's).
bool isEncoderConvolution(std::string_view key) {
  return key.starts_with("encoder.encoder.") && !contains(key, "encoder_transformer") &&
         !contains(key, "quantizer");
}

std::string renameEncoderQuantizer(std::string key) {
  key = replacePattern(std::move(key), ".semantic_residual_vector_quantizer.", ".rvq_first.");
  return replacePattern(std::move(key), ".acoustic_residual_vector_quantizer.", ".rvq_rest.");
}

// The renames of an encoder key; `value` takes the channels-last kernel where a rename implies
// one.
std::string renameEncoderKey(std::string k, const nd::Array &input, nd::Array &value) {
  k = renamePrefix(std::move(k), encoderPrefixes);
  if (contains(k, ".residuals.")) {
    // The order matters: block 3 may move to 1 only after the stored block 1 has moved to 0. The
    // other way round, both would end up as block 0 and one array would overwrite the other.
    k = replacePattern(std::move(k), ".block.1.", ".block.0.");
    k = replacePattern(std::move(k), ".block.3.", ".block.1.");
  }
  // The prefix table has run by now, so the stored "encoder.encoder.layers.0.conv.weight" arrives
  // as "encoder.encoder.init_conv1d.conv.weight" and leaves as
  // "encoder.encoder.init_conv1d.conv.conv.weight".
  if (isEncoderConvolution(k) && (contains(k, ".conv.weight") || contains(k, ".conv.bias"))) {
    k = replacePattern(std::move(k), ".conv.weight", ".conv.conv.weight");
    k = replacePattern(std::move(k), ".conv.bias", ".conv.conv.bias");
    // The kernel is taken to be [out, in, kernel] without a look at its shape, unlike in
    // applyKernelLayouts: [64, 1, 7] becomes [64, 7, 1].
    if (k.ends_with(".weight") && input.ndim() == 3) {
      value = nd::transpose(input, {0, 2, 1});
    }
  }
  if (contains(k, "encoder.encoder_transformer.layers.")) {
    k = replacePattern(std::move(k), "encoder.encoder_transformer.layers.",
                       "encoder.encoder_transformer.transformer.layers.");
    k = replacePattern(std::move(k), ".input_layernorm.", ".norm1.");
    k = replacePattern(std::move(k), ".post_attention_layernorm.", ".norm2.");
    k = replacePattern(std::move(k), ".mlp.fc1.", ".gating.linear1.");
    k = replacePattern(std::move(k), ".mlp.fc2.", ".gating.linear2.");
    k = replacePattern(std::move(k), ".self_attn_layer_scale.", ".layer_scale_1.");
    k = replacePattern(std::move(k), ".mlp_layer_scale.", ".layer_scale_2.");
  }
  // isEncoderConvolution does not cover this key, which starts with "encoder.downsample.", so it
  // has a step of its own. The second test leaves a key that already has the longer form alone.
  if (k.starts_with("encoder.downsample.conv.") && !contains(k, "encoder.downsample.conv.conv.")) {
    const bool weight = k.ends_with(".weight");
    k = replacePattern(std::move(k), "encoder.downsample.conv.",
                       "encoder.downsample.conv.conv.conv.");
    if (weight && input.ndim() == 3) {
      value = nd::transpose(input, {0, 2, 1});
    }
  }
  if (contains(k, "encoder.quantizer.")) {
    // The quantizer names are shortened first, because the two patterns below look for names that
    // a stored key has only after this step.
    k = renameEncoderQuantizer(std::move(k));
    k = replacePattern(std::move(k), ".rvq_first.layers.", ".rvq_first.vq.layers.");
    k = replacePattern(std::move(k), ".rvq_rest.layers.", ".rvq_rest.vq.layers.");
  }
  return k;
}

std::string renameKey(std::string k, const nd::Array &input, nd::Array &value) {
  k = renamePrefix(std::move(k), decoderPrefixes);
  if (k.starts_with("decoder.")) {
    // No replacement contains another pattern, so the order is free here.
    // "decoder.decoder.1.block.1.conv.weight" has become
    // "decoder.decoder.block0.block.1.conv.weight" through the table and ends as
    // "decoder.decoder.block0.upsample.conv.weight", the form that applyKernelLayouts looks for.
    k = replacePattern(std::move(k), ".block.0.", ".snake.");
    k = replacePattern(std::move(k), ".block.1.", ".upsample.");
    k = replacePattern(std::move(k), ".block.2.", ".res1.");
    k = replacePattern(std::move(k), ".block.3.", ".res2.");
    k = replacePattern(std::move(k), ".block.4.", ".res3.");
  }
  if (k.starts_with("encoder.")) {
    k = renameEncoderKey(std::move(k), input, value);
  }
  return k;
}

// Each rule reads the stored value; a later rule that applies replaces an earlier one's result.
void applyKernelLayouts(const std::string &k, const nd::Array &input, nd::Array &value) {
  const bool projection = (contains(k, "input_proj.weight") || contains(k, "output_proj.weight")) &&
                          contains(k, "quantizer");
  // A quantizer projection is transposed whatever its shape: a stored [256, 512, 1] becomes [256,
  // 1, 512], the layout in which Conv1dProjection holds its weight.
  if (projection && input.ndim() == 3) {
    value = nd::transpose(input, {0, 2, 1});
  }
  const bool encoderKernel = isEncoderConvolution(k) && k.ends_with(".conv.conv.weight");
  // Encoder kernels are left out because renameEncoderKey has already transposed them. For the
  // others the shape decides: [1024, 512, 7] becomes [1024, 7, 512], while an array that looks
  // channels-last stays as stored.
  if (contains(k, "conv.weight") && input.ndim() == 3 && !projection && !encoderKernel &&
      !checkArrayShapeQwen3(input)) {
    value = nd::transpose(input, {0, 2, 1});
  }
  const bool transposedConvolution =
      (contains(k, "upsample") && contains(k, ".0.conv.weight")) ||
      (contains(k, "decoder.decoder.block") && contains(k, "upsample.conv.weight"));
  // An upsample kernel of a decoder block has also met the rule above. That result is dropped and
  // the stored array permuted afresh, so [1536, 768, 16] becomes [768, 16, 1536].
  if (transposedConvolution && input.ndim() == 3 && !checkArrayShapeQwen3(input)) {
    value = nd::transpose(input, {1, 2, 0}); // [in, out, kernel] to [out, kernel, in]
  }
}

// Collects a codebook's running sums into its group, or drops an encoder codebook's
// ".initialized" flag; true when the key is consumed either way.
bool consumeCodebookEntry(const std::string &key, const nd::Array &value, Groups &decoderGroups,
                          Groups &encoderGroups) {
  if (contains(key, "._codebook.cluster_usage") || contains(key, "._codebook.embedding_sum")) {
    // Both arrays of a codebook share the text before "._codebook.", so they meet in one group,
    // whichever comes first.
    const std::string base = key.substr(0, key.find("._codebook."));
    decoderGroups[base][contains(key, "cluster_usage") ? "cluster_usage" : "embedding_sum"] = value;
    return true;
  }
  if (key.starts_with("encoder.quantizer.") && contains(key, ".codebook.")) {
    constexpr std::string_view separator = ".codebook.";
    const std::size_t at = key.find(separator);
    const std::string first = key.substr(0, at);
    const std::string second = key.substr(at + separator.size());
    // Only these two exact names are collected. Another array of an encoder codebook, unless it is
    // an ".initialized" flag, counts as not consumed and goes through the ordinary renaming.
    if (!contains(second, separator) && (second == "embed_sum" || second == "cluster_usage")) {
      encoderGroups[first][second] = value;
      return true;
    }
    if (contains(key, ".initialized")) {
      return true;
    }
  }
  return false;
}

void addDecoderCodebooks(const Groups &groups, nd::ArrayMap &out) {
  const nd::Array low(1e-5f);
  const nd::Array high(std::numeric_limits<float>::max());
  for (const auto &[base, entries] : groups) {
    const auto sum = entries.find("embedding_sum");
    const auto usage = entries.find("cluster_usage");
    // A group with only one of its two arrays yields no table. The lone array was consumed
    // earlier, so the result has no key for that codebook.
    if (sum == entries.end() || usage == entries.end()) {
      continue;
    }
    // expandDims turns the usage [N] into [N, 1], so that each row is divided by its own count: a
    // row (6, 2) with usage 4 gives (1.5, 0.5). The lower limit keeps an entry with usage 0 from
    // dividing by zero.
    out[base + ".codebook.embed.weight"] =
        nd::divide(sum->second, nd::clip(nd::expandDims(usage->second, 1), low, high));
  }
}

void addEncoderCodebooks(const Groups &groups, nd::ArrayMap &out) {
  for (const auto &[base, entries] : groups) {
    const auto sum = entries.find("embed_sum");
    const auto usage = entries.find("cluster_usage");
    if (sum == entries.end() || usage == entries.end()) {
      continue;
    }
    // Consumed keys do not reach renameKey, so the group's base gets the quantizer renames here.
    // Unlike the decoder's, these sums are stored undivided beside their usage.
    std::string b = renameEncoderQuantizer(base);
    if (contains(b, ".rvq_first.layers.")) {
      b = replaceFirst(std::move(b), ".rvq_first.layers.", ".rvq_first.vq.layers.");
    } else if (contains(b, ".rvq_rest.layers.")) {
      b = replaceFirst(std::move(b), ".rvq_rest.layers.", ".rvq_rest.vq.layers.");
    }
    out[b + ".codebook.embeddingSum"] = sum->second;
    out[b + ".codebook.clusterUsage"] = usage->second;
  }
}

} // namespace

bool checkArrayShapeQwen3(const nd::Array &array) {
  if (array.ndim() != 3) {
    return false;
  }
  const std::int64_t s1 = array.shape(1);
  const std::int64_t s2 = array.shape(2);
  // Where one axis is 1, the other is compared with 64, and a larger size is read as channels. A
  // kernel [1024, 1, 7] therefore counts as not yet converted, and its transpose [1024, 7, 1] as
  // converted. Two equal sizes above 1 count as not converted.
  if (s1 == 1) {
    return s2 > 64;
  }
  if (s2 == 1) {
    return s1 <= 64;
  }
  return s1 < s2;
}

nd::ArrayMap sanitizeSpeechTokenizerWeights(const nd::ArrayMap &weights) {
  nd::ArrayMap out;
  Groups decoderGroups;
  Groups encoderGroups;
  for (const auto &[key, input] : weights) {
    if (consumeCodebookEntry(key, input, decoderGroups, encoderGroups)) {
      continue;
    }
    // The stored array is kept beside the working one: each transposing step starts from input, so
    // a kernel that meets two rules is not transposed twice.
    nd::Array value = input;
    const std::string k = renameKey(key, input, value);
    applyKernelLayouts(k, input, value);
    out[k] = value;
  }
  addDecoderCodebooks(decoderGroups, out);
  addEncoderCodebooks(encoderGroups, out);
  return out;
}

} // namespace qwen3tts
