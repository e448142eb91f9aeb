#include "capture/capture.h"

#include <algorithm>
#include <limits>

#include "capture/mutter/mutter.h"
#include "capture/wlroots/wlroots.h"
#include "capture/x11/x11.h"
#include "desktop/desktop.h"

namespace tazu::capture {

Json toJson(const Display& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["x"] = d.X;
  j["y"] = d.Y;
  j["width"] = d.Width;
  j["height"] = d.Height;
  j["primary"] = d.Primary;
  return j;
}

Result<Display> displayFromJson(const Json& j) {
  if (!j.is_object()) return fail("capture: a display is not a JSON object");
  Display d;
  auto readInt32 = [&j](const char* key, int& out) -> Status {
    int64_t v = 0;
    auto r = readInt(j, key, v);
    if (!r) return fail(r.error());
    // False without an error leaves the field at its default, so a missing key is accepted.
    if (!*r) return ok();
    // The range is checked before the cast, which would otherwise turn 4294967296 into 0.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      return fail(Error(std::string("json: ") + key + " is out of range"));
    out = static_cast<int>(v);
    return ok();
  };
  if (auto r = readString(j, "id", d.ID); !r) return fail(r.error());
  if (auto r = readString(j, "name", d.Name); !r) return fail(r.error());
  for (auto [key, field] : {std::pair{"x", &d.X}, {"y", &d.Y}, {"width", &d.Width},
                            {"height", &d.Height}})
    if (auto st = readInt32(key, *field); !st) return fail(st.error());
  if (auto r = readBool(j, "primary", d.Primary); !r) return fail(r.error());
  if (d.Width < 0 || d.Height < 0) return fail("capture: a display has a negative size");
  return d;
}

Result<std::vector<Display>> primaryFirst(std::vector<Display> list) {
  if (list.empty()) return fail(Error(std::string(kNoDisplay)));
  auto p = std::ranges::find_if(list, [](const Display& d) { return d.Primary; });
  // Only the part up to p rotates: A, B, C (primary), D becomes C, A, B, D.
  if (p != list.end()) std::rotate(list.begin(), p, p + 1);
  return list;
}

Result<std::vector<Display>> Displays() {
  switch (desktop::Current().kind) {
    case desktop::Kind::Wlroots: {
      auto list = wlroots::listMonitors();
      if (!list) return fail(list.error());
      return primaryFirst(std::move(*list));
    }
    case desktop::Kind::Mutter: {
      auto list = mutter::displays();
      if (!list) return fail(list.error());
      return primaryFirst(std::move(*list));
    }
    case desktop::Kind::X11: {
      auto conn = x11::Conn::open();
      if (!conn) return fail(conn.error());
      auto list = x11::listMonitors(*conn);
      if (!list) return fail(list.error());
      return primaryFirst(std::move(*list));
    }
    default:
      // The desktop's log line says what is missing.
      return fail(Error(std::string(kNoDisplay)));
  }
}

Result<std::unique_ptr<Source>> Open(const Display& d) { return Open(d, OpenOptions{}); }

Result<std::unique_ptr<Source>> Open(const Display& d, const OpenOptions& opts) {
  switch (desktop::Current().kind) {
    case desktop::Kind::Wlroots: return wlroots::open(d, opts);
    case desktop::Kind::Mutter: return mutter::open(d, opts);
    case desktop::Kind::X11: return x11::open(d, opts);
    default: return fail(Error(std::string(kNoDisplay)));
  }
}

}  // namespace tazu::capture
