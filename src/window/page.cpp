/*
 * Does the string and JSON work behind the page: maps an address to a built file, picks a content
 * type, reads a call, lists the user's languages and writes the content policy. The functions keep
 * no state between calls and need no order among themselves. Refusals come back as an empty
 * optional or a failed Result, while an unknown extension or an empty language list gets a
 * default.
 */
#include "window/page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tazu::window {

std::optional<std::string> pageFile(std::string_view uri) {
  constexpr std::string_view kRoot = "tazu://app/";
  if (!uri.starts_with(kRoot)) return std::nullopt;
  std::string_view path = uri.substr(kRoot.size());
  // Cut before the segments are checked, so a "%" or ".." in a query refuses nothing;
  // "index.html?x=1#top" becomes "index.html".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "index.html";
  // The loop below can't see a trailing slash: after "assets" in "assets/" nothing is left and it
  // ends. The default above also ensures back() has a character to read.
  if (path.back() == '/') return std::nullopt;
  // Each segment must be a plain name: no "..", ".", empty or encoded part.
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    // An encoded part is refused, not decoded, so a built file whose address needs "%" can't be
    // reached.
    if (seg.empty() || seg == "." || seg == ".." || seg.find_first_of("%\\") != std::string_view::npos)
      return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return "dist/" + std::string(path);
}

std::string_view contentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must lie in the last segment: in "dist/v1.0/noext" it is at 7 and the last slash at 9,
  // so there is no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

Result<PageCall> parseCall(std::string_view json) {
  // Read with the bounds of outside input: what the page sends may carry a
  // peer's text, and no call nests deeper than a few levels.
  auto j = parseWireJson(json);
  if (!j) return fail(Error("A call must be an object with a method and its arguments."));
  // The order matters: the method is looked up only in an object known to contain it.
  if (!j->is_object() || !j->contains("method") || !(*j)["method"].is_string())
    return fail(Error("A call must be an object with a method and its arguments."));
  PageCall c{.method = (*j)["method"].get<std::string>(), .args = Json::array()};
  // Missing and null arguments both leave the empty array; any other value is kept, even one that
  // isn't a list.
  if (j->contains("args") && !(*j)["args"].is_null()) c.args = (*j)["args"];
  return c;
}

namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; "" for C, POSIX and nothing.
std::string tagOf(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  // One odd character drops the whole tag; add then skips the empty string.
  for (char c : tag)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return {};
  return tag;
}

}  // namespace

std::vector<std::string> preferredLanguages(
    const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> out;
  auto add = [&](std::string tag) {
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  if (const char* list = getenv("LANGUAGE"); list && *list) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      add(tagOf(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first variable that is set decides, even if it yields no tag: LC_ALL=POSIX hides
    // LANG=de_DE.UTF-8 and the result is "en-US".
    if (const char* v = getenv(var); v && *v) {
      add(tagOf(v));
      break;
    }
  }
  if (out.empty()) out.push_back("en-US");
  return out;
}

std::string contentPolicy(std::string_view relay) {
  const std::string self = std::string(kScheme) + "://app";
  std::string media = "'self' " + self;
  std::string connect = media;
  // Only connect-src gains the relay. It is inserted as given, so it must be a bare host and port.
  if (!relay.empty()) connect += " http://" + std::string(relay);
  return "default-src 'none'; script-src " + media + "; style-src " + media + "; font-src " + media +
         "; img-src " + media + "; media-src " + media + "; connect-src " + connect +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; frame-src 'none'; "
         "object-src 'none'; worker-src 'none'";
}

}  // namespace tazu::window
