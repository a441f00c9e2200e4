// A checkpoint file: every array that loads is read to its end.

#include "Array/Safetensors.h"
#include "fuzz/FuzzSupport.h"

#include <cstddef>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto file = fuzz::writeInput("model.safetensors", fuzz::text(data, size));
  try {
    unsigned checksum = 0;
    for (const auto &[name, array] : nd::loadSafetensors(file)) {
      // A dense layout makes nbytes() the exact extent of rawData(), which the byte loop relies
      // on.
      const nd::Array whole = array.contiguous();
      const std::byte *bytes = whole.rawData();
      for (std::size_t i = 0; i < whole.nbytes(); ++i) {
        checksum += std::to_integer<unsigned>(bytes[i]);
      }
    }
    // The volatile store makes the checksum observable; without it the compiler could drop the
    // reads that this target exists to make.
    static volatile unsigned sink;
    sink = checksum;
  } catch (const nd::SafetensorsError &) {
  }
  return 0;
}
