// A model folder's tokenizer.json, beside a fixed tokenizer_config.json; a tokenizer that loads
// encodes a short text.

#include "Tokenizer/Tokenizer.h"
#include "Tokenizer/TokenizerError.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const auto config = fuzz::writeInput("tokenizer/tokenizer_config.json", "{}");
  const auto file = fuzz::writeInput("tokenizer/tokenizer.json", fuzz::text(data, size));
  try {
    const auto tokenizer = talvoro::Tokenizer::load(file.parent_path());
    const auto ids = tokenizer.encode("Hello, world! Ça va ? 123 日本語 <|im_end|>");
    (void)tokenizer.decode(ids);
  } catch (const talvoro::TokenizerError &) {
  }
  return 0;
}
