// The signalling message as it arrives from the ID server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "peer/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tazu::peer::decodeMsg(text);
  if (m) {
    // What decodes must encode, and decode again to the same message.
    auto again = tazu::peer::decodeMsg(tazu::peer::encodeMsg(*m));
    if (!again || tazu::peer::toJson(*again) != tazu::peer::toJson(*m)) __builtin_trap();
  }
  return 0;
}
