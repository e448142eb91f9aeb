// JSON helpers on nlohmann::json.
//
// Json keeps keys in insertion order (nlohmann::ordered_json), so records are
// written with the key order their format gives. Parsing never throws:
// parseJson reports malformed input as an Error. The "left out when empty"
// rule of wire records is putIfSet.
//
// Text that comes from the network goes through parseWireJson instead, which
// bounds nesting depth and keys per object while it reads, before any tree is
// built: code that walks a tree (copying, dumping, comparing) recurses once
// per level, and an ordered object finds a key by a linear search, so an
// unbounded object costs time quadratic in its key count.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tazu {

using Json = nlohmann::ordered_json;

// Parses one JSON document; malformed input is "invalid JSON: <details>".
Result<Json> parseJson(std::string_view text);

// Bounds for JSON read from the network. Depth counts open objects and
// arrays: `{"a":[1]}` has depth 2.
struct JsonLimits {
  int depth = 16;
  size_t keys = 256;  // members of any one object
};

// Parses one JSON document from outside input. Besides malformed input it
// refuses, without building the rest, "invalid JSON: nested too deeply" and
// "invalid JSON: too many keys in an object".
Result<Json> parseWireJson(std::string_view text, JsonLimits limits = {});

// Encodes with two-space indentation and no final line feed.
std::string dumpIndented(const Json& j);
// Encodes compactly (wire messages).
std::string dumpCompact(const Json& j);

// Sets j[key] = v unless v is empty: empty text, zero, false, empty list or
// object, or null.
template <class T>
void putIfSet(Json& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) j[key] = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v != 0) j[key] = v;
  } else if constexpr (std::is_same_v<T, Json>) {
    if (!v.is_null() && !((v.is_array() || v.is_object() || v.is_string()) && v.empty())) j[key] = v;
  } else {
    if (!v.empty()) j[key] = v;
  }
}

// Typed reads of optional members. Each returns false (leaving `out` as it
// is) when the member is absent or null, and fails when it has another type.
Result<bool> readString(const Json& obj, const char* key, std::string& out);
Result<bool> readBool(const Json& obj, const char* key, bool& out);
Result<bool> readInt(const Json& obj, const char* key, int64_t& out);

}  // namespace tazu
