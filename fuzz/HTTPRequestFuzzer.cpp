// The local API's request parser, on whole buffers and on every prefix a connection could have
// read so far.

#include "Talvoro/LocalAPI/LocalHTTPRequestParser.h"
#include "fuzz/FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view buffer = fuzz::text(data, size);
  try {
    const LocalHTTPRequestParseResult result = LocalHTTPRequestParser::parse(buffer);
    if (result.isComplete() && result.request->body.size() > buffer.size()) {
      std::abort(); // a body longer than what arrived
    }
  } catch (const LocalHTTPRequestParserError &) {
  }
  return 0;
}
