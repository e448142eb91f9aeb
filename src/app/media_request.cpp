/*
 * Decides whether a request may read a session's stream. The target is split at its first "?"
 * while still escaped; the path and each query part are then decoded separately, so an escaped "?"
 * or "&" stays data. A failed decode or check yields nullopt, and otherwise the decoded path after
 * the prefix is the session ID.
 */
#include "app/media_request.h"

#include "base/encoding.h"

namespace tazu::app {
namespace {

constexpr std::string_view kPathPrefix = "/media/";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescapeURL(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Advance before any `continue`, or a skipped pair would loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = unescapeURL(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A key without "=" has an empty value, which differs from nullopt for an absent key.
    auto v = unescapeURL(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                         true);
    if (v) return v;
  }
  return std::nullopt;
}

std::optional<std::string> mediaRequestSid(std::string_view target,
                                           std::span<const std::string_view> hosts,
                                           std::string_view addr, std::string_view token) {
  size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // "+" stays literal in a path; only query parts read it as a space.
  auto path = unescapeURL(target.substr(0, q), false);
  if (!path || !std::string_view(*path).starts_with(kPathPrefix)) return std::nullopt;
  // Exactly the address the page was given, so that a page elsewhere that
  // reaches this port through a name (localhost, a rebinding domain) is refused.
  if (hosts.size() != 1 || hosts[0] != addr) return std::nullopt;
  auto t = queryValue(query, "t");
  if (!t || !equalConstantTime(*t, token)) return std::nullopt;
  return path->substr(kPathPrefix.size());
}

}  // namespace tazu::app
