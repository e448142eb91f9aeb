// An X authority file as the root service reads it from a user's folder:
// parsed and searched for a display's cookie. (Reading the file itself
// happens in a child process running as the user, one fork a read, which
// is left out here.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/x11/xauth.h"

namespace {

// An entry written back in the file's own form.
void put(std::string& out, const tazu::service::XAuthEntry& e) {
  auto put16 = [&](size_t v) {
    out += char(v >> 8);
    out += char(v & 0xff);
  };
  put16(e.family);
  for (const std::string* s : {&e.address, &e.number, &e.name, &e.data}) {
    put16(s->size());
    out += *s;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  std::vector<tazu::service::XAuthEntry> entries = tazu::service::parseXAuth(file);
  // Whole entries only: written again, they are the file up to its cut-off end.
  std::string again;
  for (const auto& e : entries) {
    if (e.address.size() > 0xffff || e.number.size() > 0xffff || e.name.size() > 0xffff ||
        e.data.size() > 0xffff)
      __builtin_trap();
    put(again, e);
  }
  if (again.size() > file.size() || file.substr(0, again.size()) != again) __builtin_trap();
  if (tazu::service::parseXAuth(again) != entries) __builtin_trap();

  for (std::string_view number : {"0", "1", "10"}) {
    for (std::string_view host : {"desk", ""}) {
      auto c = tazu::service::findCookie(entries, number, host);
      if (!c) continue;
      // A cookie found is one of the file's, for that display (or any display).
      if ((!c->number.empty() && c->number != number) || c->name != tazu::service::kMagicCookie)
        __builtin_trap();
      if (c->family != tazu::service::kXAuthWild && c->address != host) __builtin_trap();
    }
  }
  return 0;
}
