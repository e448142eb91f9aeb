// The record and wire form of the control messages on "ctl".
#include "session/ctl.h"

#include <utility>

namespace tazu::session {

namespace {

// An absent key and a null both give an empty list. One element that is not a text fails the whole
// list.
Result<std::vector<std::string>> readTexts(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(Error(std::string("ctl: ") + key + " is not a list"));
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(Error(std::string("ctl: ") + key + " holds a non-text"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A null counts as absent, so "rights":null leaves the optional empty instead of failing. The
// lookups with j[...] in ctlMsgFromJson run only after this has found the key.
bool present(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

}  // namespace

Json toJson(const ctlMsg& m) {
  Json j = Json::object();
  j["t"] = m.T;
  if (m.Challenge) j["challenge"] = toJson(*m.Challenge);
  putIfSet(j, "name", m.Name);
  if (!m.Proofs.empty()) j["proofs"] = m.Proofs;
  if (!m.Codecs.empty()) j["codecs"] = m.Codecs;
  if (m.Rights) j["rights"] = toJson(*m.Rights);
  if (!m.Displays.empty()) {
    Json list = Json::array();
    for (const auto& d : m.Displays) list.push_back(capture::toJson(d));
    j["displays"] = std::move(list);
  }
  putIfSet(j, "display", m.Display);
  putIfSet(j, "codec", m.Codec);
  putIfSet(j, "reason", m.Reason);
  putIfSet(j, "text", m.Text);
  if (m.Stream) j["stream"] = *m.Stream;
  return j;
}

Result<ctlMsg> ctlMsgFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("ctl: a message is not a JSON object"));
  ctlMsg m;
  auto t = readString(j, "t", m.T);
  if (!t) return fail(t.error());
  if (!*t) return fail(Error("ctl: a message without a type"));
  if (present(j, "challenge")) {
    auto c = challengeFromJson(j["challenge"]);
    if (!c) return fail(c.error());
    m.Challenge = std::move(*c);
  }
  for (auto [key, field] : {std::pair{"name", &m.Name}, {"display", &m.Display},
                            {"codec", &m.Codec}, {"reason", &m.Reason}, {"text", &m.Text}})
    if (auto r = readString(j, key, *field); !r) return fail(r.error());
  if (int64_t n = 0; present(j, "stream")) {
    auto r = readInt(j, "stream", n);
    if (!r) return fail(r.error());
    if (n < 0 || n > 127) return fail(Error("ctl: stream is out of range"));
    m.Stream = n;
  }
  auto proofs = readTexts(j, "proofs");
  if (!proofs) return fail(proofs.error());
  m.Proofs = std::move(*proofs);
  auto codecs = readTexts(j, "codecs");
  if (!codecs) return fail(codecs.error());
  m.Codecs = std::move(*codecs);
  if (present(j, "rights")) {
    session::Rights r = session::Rights::None();
    if (auto st = rightsFromJson(j["rights"], r); !st) return fail(st.error());
    m.Rights = r;
  }
  if (present(j, "displays")) {
    const Json& list = j["displays"];
    if (!list.is_array()) return fail(Error("ctl: displays is not a list"));
    for (const auto& d : list) {
      auto got = capture::displayFromJson(d);
      if (!got) return fail(got.error());
      m.Displays.push_back(std::move(*got));
    }
  }
  return m;
}

std::string encodeCtl(const ctlMsg& m) { return dumpCompact(toJson(m)); }

Result<ctlMsg> decodeCtl(std::span<const uint8_t> payload) {
  // The bytes are viewed as text without a copy; an empty payload is refused by the parser.
  auto j = parseWireJson(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!j) return fail(j.error());
  return ctlMsgFromJson(*j);
}

}  // namespace tazu::session
