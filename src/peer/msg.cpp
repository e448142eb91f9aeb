/*
 * Converts between Msg records and the JSON text of the wire, and picks apart ICE candidates.
 * Going out, encodeMsg builds an object through toJson and dumps it. Coming in, decodeMsg parses
 * the text and msgFromJson fills a record, stopping at the first field that fails. A candidate
 * travels through both directions as raw JSON in C; isCandidate and readCandidate look inside it.
 */
#include "peer/msg.h"

namespace tazu::peer {

Json toJson(const ICEServer& s) {
  Json j = Json::object();
  // Written even when the list is empty, unlike the two fields below.
  j["urls"] = s.URLs;
  putIfSet(j, "username", s.Username);
  putIfSet(j, "credential", s.Credential);
  return j;
}

Result<ICEServer> iceServerFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("json: ice server is not an object"));
  ICEServer s;
  // A missing or null "urls" is accepted and leaves the list empty.
  if (auto it = j.find("urls"); it != j.end() && !it->is_null()) {
    // The WebRTC form allows one URL as a plain string.
    if (it->is_string()) {
      s.URLs.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& u : *it) {
        if (!u.is_string()) return fail(Error("json: urls is not a list of strings"));
        s.URLs.push_back(u.get<std::string>());
      }
    } else {
      return fail(Error("json: urls is not a list of strings"));
    }
  }
  if (auto r = readString(j, "username", s.Username); !r) return fail(r.error());
  if (auto r = readString(j, "credential", s.Credential); !r) return fail(r.error());
  return s;
}

Json toJson(const Msg& m) {
  Json j = Json::object();
  j["t"] = m.T;
  putIfSet(j, "v", m.V);
  putIfSet(j, "nonce", m.Nonce);
  putIfSet(j, "pub", m.Pub);
  putIfSet(j, "id", m.ID);
  putIfSet(j, "sig", m.Sig);
  putIfSet(j, "app", m.App);
  putIfSet(j, "os", m.OS);
  putIfSet(j, "new", m.New);
  putIfSet(j, "ref", m.Ref);
  putIfSet(j, "online", m.Online);
  putIfSet(j, "to", m.To);
  putIfSet(j, "name", m.Name);
  putIfSet(j, "mode", m.Mode);
  putIfSet(j, "sid", m.SID);
  putIfSet(j, "from", m.From);
  putIfSet(j, "role", m.Role);
  putIfSet(j, "peer", m.Peer);
  putIfSet(j, "peer_pub", m.PeerPub);
  if (!m.ICE.empty()) {
    Json list = Json::array();
    for (const auto& s : m.ICE) list.push_back(toJson(s));
    j["ice"] = std::move(list);
  }
  putIfSet(j, "expires", m.Expires);
  putIfSet(j, "sdp", m.SDP);
  // A discarded value is what a failed non-throwing parse yields; it is no JSON value, so it is
  // left out like null.
  if (!m.C.is_null() && !m.C.is_discarded()) j["c"] = m.C;
  putIfSet(j, "reason", m.Reason);
  putIfSet(j, "code", m.Code);
  putIfSet(j, "retry", m.Retry);
  return j;
}

std::string encodeMsg(const Msg& m) { return dumpCompact(toJson(m)); }

Result<Msg> msgFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("json: message is not an object"));
  Msg m;
  // Pairs a JSON key with the text member it fills, so that one loop reads them all. A new text
  // field needs a row here and a line in toJson.
  struct S {
    const char* key;
    std::string Msg::*field;
  };
  static const S strings[] = {
      {"t", &Msg::T},           {"nonce", &Msg::Nonce}, {"pub", &Msg::Pub},
      {"id", &Msg::ID},         {"sig", &Msg::Sig},     {"app", &Msg::App},
      {"os", &Msg::OS},         {"ref", &Msg::Ref},     {"to", &Msg::To},
      {"name", &Msg::Name},     {"mode", &Msg::Mode},   {"sid", &Msg::SID},
      {"from", &Msg::From},     {"role", &Msg::Role},   {"peer", &Msg::Peer},
      {"peer_pub", &Msg::PeerPub}, {"sdp", &Msg::SDP},  {"reason", &Msg::Reason},
      {"code", &Msg::Code},
  };
  // An absent "t" passes like any other absent text and leaves T empty, so callers must compare T
  // themselves.
  for (const auto& s : strings)
    if (auto r = readString(j, s.key, m.*s.field); !r) return fail(r.error());
  if (auto r = readInt(j, "v", m.V); !r) return fail(r.error());
  if (auto r = readInt(j, "expires", m.Expires); !r) return fail(r.error());
  if (auto r = readInt(j, "retry", m.Retry); !r) return fail(r.error());
  if (auto r = readBool(j, "new", m.New); !r) return fail(r.error());
  if (auto r = readBool(j, "online", m.Online); !r) return fail(r.error());
  if (auto it = j.find("ice"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(Error("json: ice is not a list"));
    for (const auto& e : *it) {
      auto s = iceServerFromJson(e);
      if (!s) return fail(s.error());
      m.ICE.push_back(std::move(*s));
    }
  }
  // Copied whatever its kind: a number or a list passes here and is refused later by isCandidate
  // or readCandidate.
  if (auto it = j.find("c"); it != j.end()) m.C = *it;
  return m;
}

Result<Msg> decodeMsg(std::string_view text) {
  auto j = parseWireJson(text);
  if (!j) return fail(j.error());
  return msgFromJson(*j);
}

bool isCandidate(const Json& c) {
  if (!c.is_object()) return false;
  auto it = c.find("candidate");
  // The type test must come before get_ref, which throws when the value is not a string.
  return it != c.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

Result<CandidateLine> readCandidate(const Json& c) {
  if (!c.is_object()) return fail(Error("peer: a candidate is not an object"));
  auto line = c.find("candidate");
  if (line == c.end() || !line->is_string() || line->get_ref<const std::string&>().empty())
    return fail(Error("peer: a candidate without a candidate line"));
  CandidateLine out{.line = line->get<std::string>()};
  // A value of another type counts as absent: "sdpMid":7 gives mid "", and "sdpMLineIndex":"2"
  // below gives index 0.
  if (auto m = c.find("sdpMid"); m != c.end() && m->is_string()) out.mid = m->get<std::string>();
  if (auto i = c.find("sdpMLineIndex"); i != c.end() && i->is_number_integer()) {
    auto v = i->get<int64_t>();
    // Checked at 64 bits, before narrowing to int: 65535 passes, while 65536 and -1 fail the whole
    // candidate.
    if (v < 0 || v > 0xffff) return fail(Error("peer: a candidate with a bad line index"));
    out.index = static_cast<int>(v);
  }
  return out;
}

}  // namespace tazu::peer
