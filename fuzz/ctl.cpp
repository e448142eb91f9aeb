// A control message as it arrives on a session's "ctl" channel.
#include <cstddef>
#include <cstdint>
#include <span>

#include "session/ctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tazu::session::decodeCtl(std::span<const uint8_t>(data, size));
  if (m) {
    // What decodes must encode, and decode again to the same message.
    std::string wire = tazu::session::encodeCtl(*m);
    auto again = tazu::session::decodeCtl(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
    if (!again || !(*again == *m)) __builtin_trap();
  }
  return 0;
}
