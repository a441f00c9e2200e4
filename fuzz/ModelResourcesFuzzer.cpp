// The integrity lock and the delivery manifest that travel with the application's resources.

#include "TalvoroCore/ModelStorage/DeliveryManifest.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  try {
    (void)QwenModelIntegrity::decodeLock(text);
  } catch (const QwenModelPreparationError &) {
  }
  try {
    (void)DeliveryManifest::decode(text);
  } catch (const DeliveryManifestDecodingError &) {
  }
  return 0;
}
