// A chat line as it arrives in a "chat" control message: cleaned, kept in
// the session's log and handed to the page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "chat/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto clean = tazu::chat::Clean(text);
  if (!clean) return 0;
  // A clean line is valid UTF-8 of 1 to kMaxChars code points, trimmed, and
  // cleaning it again changes nothing (the receiver cleans what the sender did).
  size_t n = tazu::codePoints(*clean);
  if (!tazu::validUtf8(*clean) || n == 0 || n > tazu::chat::kMaxChars) __builtin_trap();
  if (tazu::trimUnicodeSpace(*clean).size() != clean->size()) __builtin_trap();
  auto again = tazu::chat::Clean(*clean);
  if (!again || *again != *clean) __builtin_trap();
  // The page gets it as JSON text, which must be writable.
  tazu::chat::Log log;
  tazu::chat::Message m = log.Add(false, *clean);
  std::string page = tazu::chat::toJson(m).dump();
  if (page.empty() || log.List().size() != 1) __builtin_trap();
  return 0;
}
