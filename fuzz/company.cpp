// A company file, as handed out by an organisation (or kept as tunnel.json).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "company/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = tazu::company::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (f) {
    // A verified file stays verified through its own file form.
    auto again = tazu::company::Parse(f->Marshal());
    if (!again || !(*again == *f)) __builtin_trap();
  }
  return 0;
}
