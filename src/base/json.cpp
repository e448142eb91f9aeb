/*
 * Turns text into Json trees and back without throwing on malformed text, and reads optional typed
 * members out of objects. Network text takes a second route: the parser sends its events to
 * LimitedBuilder, which checks depth and key counts before passing them on to the library's tree
 * builder. The typed readers share one pattern, in which an absent or null member gives false, a
 * wrong type gives an error, and the output changes on success alone.
 */
#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tazu {

Result<Json> parseJson(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which the next line tests
  // for.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail(Error("invalid JSON"));
  return j;
}

namespace {

// Builds the tree through nlohmann's own DOM builder, counting on the way and
// stopping the parser (by returning false) as soon as a limit is passed.
class LimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LimitedBuilder(Json& root, JsonLimits limits) : dom_(root, /*allow_exceptions=*/false), limits_(limits) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(size_t n) {
    // The check runs before the builder sees the event, so a level past the limit is never added
    // to the tree.
    if (!enter()) return false;
    keys_.push_back(0);
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // Counts key events, so a repeated name counts each time. With a limit of 256 the 257th key is
    // refused.
    if (++keys_.back() > limits_.keys) return refuse("invalid JSON: too many keys in an object");
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t n) {
    if (!enter()) return false;
    keys_.push_back(0);  // keeps the stack in step with the nesting
    return dom_.start_array(n);
  }
  bool end_array() {
    keys_.pop_back();
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(size_t at, const std::string& token, const Exception& ex) {
    return dom_.parse_error(at, token, ex);
  }

  const std::string& refusal() const { return refusal_; }

 private:
  bool enter() {
    // For `{"a":[1]}` the object makes the depth 1 and the array 2; a limit of 1 would refuse at
    // the array.
    if (++depth_ > limits_.depth) return refuse("invalid JSON: nested too deeply");
    return true;
  }
  bool refuse(const char* why) {
    refusal_ = why;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  JsonLimits limits_;
  int depth_ = 0;
  // One counter per open object or array; the last belongs to the innermost, so a nested object
  // does not disturb its parent's count.
  std::vector<size_t> keys_;
  std::string refusal_;
};

}  // namespace

Result<Json> parseWireJson(std::string_view text, JsonLimits limits) {
  Json j;
  LimitedBuilder builder(j, limits);
  bool done = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  // Checked first, because the parser returns false both for a refusal and for a syntax error.
  if (!builder.refusal().empty()) return fail(Error(builder.refusal()));
  if (!done) return fail(Error("invalid JSON"));
  return j;
}

std::string dumpIndented(const Json& j) {
  // Invalid UTF-8 in a string is written as the replacement character; the default handler would
  // throw.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dumpCompact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
std::string typeError(const char* key, const char* want) {
  return std::string("json: ") + key + " is not " + want;
}
}  // namespace

Result<bool> readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_string()) return fail(Error(typeError(key, "a string")));
  out = it->get<std::string>();
  return true;
}

Result<bool> readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return fail(Error(typeError(key, "a boolean")));
  out = it->get<bool>();
  return true;
}

Result<bool> readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  // Must come before the is_number_integer test, which is also true for unsigned values.
  // 9223372036854775808 fails the range check, skips the other branches and ends at the error
  // below.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return true;
    }
  } else if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  } else if (it->is_number_float()) {
    // A whole number written as such ("5.0", "1e3") inside int64_t's range;
    // 2^63 itself is a double but no int64_t.
    const double d = it->get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The range is tested before the cast, since converting an out-of-range double is undefined.
    // -2^63 is accepted, while 5.5 is refused because it truncates to 5.
    if (d >= -kLimit && d < kLimit && std::trunc(d) == d) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  return fail(Error(typeError(key, "an integer")));
}

}  // namespace tazu
