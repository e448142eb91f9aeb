// A call of the page as the window gets it: {"method": name, "args": [...]},
// read and then checked against the methods' arguments the way every call
// is checked before the facade sees it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/calls.h"
#include "base/text.h"
#include "window/page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = tazu::window::parseCall(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  auto sig = tazu::app::checkCall(c->method, c->args);
  if (!sig) {
    // The sentence goes back to the page as a JSON text.
    const std::string& why = sig.error().text();
    if (why.empty() || !tazu::validUtf8(why)) __builtin_trap();
    return 0;
  }
  // Passed: exactly the method's arguments, as a list.
  if ((*sig)->name != c->method || !c->args.is_array() || c->args.size() != (*sig)->params.size())
    __builtin_trap();
  return 0;
}
