// "settings.json" as found in the settings folder.
#include <cstddef>
#include <cstdint>

#include "app/config.h"
#include "file_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tazu::fuzz::writeInput("settings.json", data, size);
  auto c = tazu::app::loadConfig(tazu::fuzz::scratchDir());
  if (c) {
    // What loads is written back as the program would, and loads alike.
    auto before = (*c)->get();
    if (!(*c)->update([](tazu::app::ConfigValues&) {})) __builtin_trap();
    auto again = tazu::app::loadConfig(tazu::fuzz::scratchDir());
    if (!again || tazu::app::encodeConfig((*again)->get()) != tazu::app::encodeConfig(before))
      __builtin_trap();
  }
  return 0;
}
