// "pins.json" as found in the settings folder.
#include <cstddef>
#include <cstdint>

#include "file_input.h"
#include "peer/pins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = tazu::fuzz::writeInput("pins.json", data, size);
  auto p = tazu::peer::LoadPins(path);
  if (p) {
    (void)(*p)->Check("123456789", "key");
    if (!(*p)->Keep("123456789", "key")) __builtin_trap();
    // Loading afresh from the same path shows that Keep changed the file and not just the object
    // in memory, whatever pins the input already held.
    auto again = tazu::peer::LoadPins(path);
    if (!again || !(*again)->Known("123456789", "key")) __builtin_trap();
  }
  return 0;
}
