// What the window needs to know about the page, apart from GTK: where its
// files are, what type each one is, and which languages the user reads.
//
// The page is served from the files built into the program on the scheme
// "tazu", host "app": "tazu://app/<path>" is the built file "dist/<path>".
// Anything else, and any path that tries to step out with "..", is not
// found. Its calls arrive as {"method": name, "args": [...]}.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tazu::window {

inline constexpr std::string_view kScheme = "tazu";
inline constexpr std::string_view kPageURL = "tazu://app/index.html";

// The built file behind a page address ("dist/..."), or nothing.
std::optional<std::string> pageFile(std::string_view uri);

// The Content-Type of a page file, by its extension.
std::string_view contentType(std::string_view path);

// The Content-Security-Policy the page's files are served with. Scripts,
// styles, fonts and pictures come only from the page's own files (no inline
// script, no eval, no style attribute in markup); the page connects only to
// itself and to the media relay at `relay` ("127.0.0.1:<port>"); no frames,
// plug-ins, forms or <base>.
std::string contentPolicy(std::string_view relay);

// A call of the page: the method's name and its list of arguments. A call
// without "args" has none.
struct PageCall {
  std::string method;
  Json args;
};
Result<PageCall> parseCall(std::string_view json);

// The user's preferred languages as web language tags ("de-DE"), from
// LANGUAGE, then the first set of LC_ALL, LC_MESSAGES and LANG; "C" and
// "POSIX" are skipped. Never empty: "en-US" when nothing else is known.
std::vector<std::string> preferredLanguages(
    const std::function<const char*(const char*)>& getenv);

}  // namespace tazu::window
