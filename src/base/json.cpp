#include "base/json.h"

namespace tazu {

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail(Error("invalid JSON"));
  return j;
}

std::string dumpIndented(const Json& j) {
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
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  return fail(Error(typeError(key, "an integer")));
}

}  // namespace tazu
