/*
 * Converts rights, the stored password form and viewer preferences to JSON objects, and reads the
 * first two back, handing errors to the caller as results.
 */
#include "session/rights.h"

namespace tazu::session {

// The prompt's JSON nests this object, and a test compares the dumped text, so key names and order
// matter.
Json toJson(const Rights& r) {
  Json j = Json::object();
  j["control"] = r.Control;
  j["files"] = r.Files;
  j["clipboard"] = r.Clipboard;
  j["sound"] = r.Sound;
  j["print"] = r.Print;
  j["restart"] = r.Restart;
  return j;
}

Status rightsFromJson(const Json& j, Rights& into) {
  if (!j.is_object()) return fail(Error("json: rights is not an object"));
  // Work on a copy: {"control":false,"files":"x"} changes Control here, then fails at files, and
  // `into` stays untouched.
  Rights r = into;
  struct F {
    const char* key;
    bool Rights::*field;
  };
  // A right without a row here would never be read.
  static const F fields[] = {{"control", &Rights::Control}, {"files", &Rights::Files},
                             {"clipboard", &Rights::Clipboard}, {"sound", &Rights::Sound},
                             {"print", &Rights::Print}, {"restart", &Rights::Restart}};
  for (const auto& f : fields)
    if (auto got = readBool(j, f.key, r.*f.field); !got) return fail(got.error());
  into = r;
  return ok();
}

Json toJson(const Fixed& f) {
  Json j = Json::object();
  j["salt"] = f.Salt;
  j["hash"] = f.Hash;
  return j;
}

Result<Fixed> fixedFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("json: fixed is not an object"));
  Fixed f;
  // Either failed read returns its error, never a half-filled Fixed.
  if (auto r = readString(j, "salt", f.Salt); !r) return fail(r.error());
  if (auto r = readString(j, "hash", f.Hash); !r) return fail(r.error());
  return f;
}

Json toJson(const ViewerPrefs& v) {
  Json j = Json::object();
  j["share_clipboard"] = v.ShareClipboard;
  j["accept_files"] = v.AcceptFiles;
  return j;
}

}  // namespace tazu::session
