// make-model-resources: writes the integrity locks, the delivery manifest and the tokenizer
// resource of the two pinned model revisions, asking the model server that hosts them.
#include "tools/make-model-resources/ModelResourceMaker.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char *usage =
    "usage: make-model-resources --server <address> --output <folder>\n"
    "  --server  https address of the model server hosting the pinned repositories\n"
    "  --output  folder receiving ModelLock.json, VoiceDesignModelLock.json,\n"
    "            ModelDeliveryManifest.json and QwenTokenizer.json (usually Resources/Model)\n";

} // namespace

// Exits with 2 when the command line is wrong, 1 when making or writing the files throws, and 0 on
// success.
int main(int argc, char **argv) {
  std::optional<std::string> server;
  std::optional<std::filesystem::path> output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // The value must exist before `++i` steps onto it: a trailing `--server` fails this test,
    // reaches the last branch and prints the usage. A repeated option keeps its last value.
    if (option == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (option == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  if (!server || !output) {
    std::cerr << usage;
    return 2;
  }
  try {
    // All results are held in `files` before the output folder is passed on, so an exception
    // thrown here skips `writeModelResources` and its message goes to the handler below.
    const ModelResourceFiles files = makeModelResources(ModelServer(*server));
    writeModelResources(files, *output);
    std::cout << "wrote ModelLock.json, VoiceDesignModelLock.json, ModelDeliveryManifest.json and "
                 "QwenTokenizer.json to "
              << output->string() << "\n";
    return 0;
  } catch (const std::exception &error) {
    std::cerr << "make-model-resources: " << error.what() << "\n";
    return 1;
  }
}
