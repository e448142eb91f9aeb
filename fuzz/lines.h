// Splitting one fuzz input into the messages of a sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tazu::fuzz {

// Text messages: one a line (a last line without its newline counts).
template <class F>
void eachLine(std::span<const uint8_t> in, F&& f) {
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    f(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Binary messages: each a 2-byte big-endian length and that many bytes (a
// last, short message takes what is left).
template <class F>
void eachFramed(std::span<const uint8_t> in, F&& f) {
  while (in.size() >= 2) {
    size_t n = (size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    n = std::min(n, in.size());
    f(in.first(n));
    in = in.subspan(n);
  }
}

}  // namespace tazu::fuzz
