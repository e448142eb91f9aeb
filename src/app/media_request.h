// Which session a request to the media relay may read.
//
// A request is admitted when its target's path, percent-decoded, is
// "/media/<sid>", it carries exactly one Host header and that header equals
// the relay's address, and the query's "t" parameter (percent-decoded, "+"
// as space) equals the relay's token, compared in constant time. Kept apart
// from the relay's sockets so that it can be checked on its own.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tazu::app {

// Percent-decoding of a URL part; nothing on a malformed escape.
std::optional<std::string> unescapeURL(std::string_view s, bool plusIsSpace);

// The first value of `key` in a query string; malformed pairs are skipped.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

// The session ID that a request for `target` with the Host headers `hosts`
// may read from the relay at `addr` with `token`; nothing when refused.
std::optional<std::string> mediaRequestSid(std::string_view target,
                                           std::span<const std::string_view> hosts,
                                           std::string_view addr, std::string_view token);

}  // namespace tazu::app
