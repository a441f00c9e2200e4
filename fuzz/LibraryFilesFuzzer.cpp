// The voices index, the projects file and the pronunciation dictionary: each reader gives what
// it can decode and never fails.

#include "TalvoroCore/Library/ProjectLibrary.h"
#include "TalvoroCore/Library/VoiceLibrary.h"
#include "TalvoroCore/Text/PronunciationLibrary.h"
#include "fuzz/FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool home = [] {
    // The voices index is read from the application folder only.
    ::setenv("XDG_DATA_HOME", (fuzz::scratchFolder() / "data").c_str(), 1);
    return true;
  }();
  (void)home;
  const std::string_view text = fuzz::text(data, size);
  fuzz::writeInput("data/Talvoro/Voices/voices.json", text);
  (void)VoiceLibrary::load();
  (void)ProjectLibrary::load(fuzz::writeInput("projects.json", text));
  (void)PronunciationLibrary::load(fuzz::writeInput("pronunciations.json", text));
  return 0;
}
