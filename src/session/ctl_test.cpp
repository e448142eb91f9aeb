// The records a session exchanges and shows: control messages, the page's
// snapshot, and the sentences made of codes and end reasons.
#include <gtest/gtest.h>

#include "base/time.h"
#include "session/session.h"

namespace tazu::session {
namespace {

// Every member the expected JSON shows is spelled out here, so the literal comparisons don't hang
// on the defaults of Display.
const capture::Display kLeft{.ID = "LEFT", .Name = "Screen 1", .X = 0, .Y = 0, .Width = 640, .Height = 480, .Primary = true};

// Whole strings are compared, so the order of the keys is checked along with their absence.
// Reordering the assignments in toJson fails here even though decoding would not notice.
TEST(CtlMsg, EmptyFieldsAreLeftOutButATypeAlwaysStays) {
  EXPECT_EQ(encodeCtl(ctlMsg{.T = "bye"}), R"({"t":"bye"})");
  EXPECT_EQ(encodeCtl(ctlMsg{.T = "denied", .Reason = "Wrong password"}),
            R"({"t":"denied","reason":"Wrong password"})");
  EXPECT_EQ(encodeCtl(ctlMsg{.T = "hello", .Name = "Desk", .Proofs = {"p1", "p2"}, .Codecs = {"vp8", "tiles"}}),
            R"({"t":"hello","name":"Desk","proofs":["p1","p2"],"codecs":["vp8","tiles"]})");
  // A grant of no rights still carries its rights record: the viewer needs it.
  EXPECT_EQ(encodeCtl(ctlMsg{.T = "granted", .Rights = Rights::None(), .Displays = {kLeft},
                             .Display = "LEFT", .Codec = "tiles"}),
            R"({"t":"granted","rights":{"control":false,"files":false,"clipboard":false,"sound":false,)"
            R"("print":false,"restart":false},"displays":[{"id":"LEFT","name":"Screen 1","x":0,"y":0,)"
            R"("width":640,"height":480,"primary":true}],"display":"LEFT","codec":"tiles"})");
  // FixedSalt is not set and has no key in the expected text: empty members are left out of the
  // nested record too.
  EXPECT_EQ(encodeCtl(ctlMsg{.T = "challenge", .Challenge = Challenge{.Nonce = "n", .OneTimeSalt = "s"}}),
            R"({"t":"challenge","challenge":{"nonce":"n","one_time_salt":"s"}})");
}

TEST(CtlMsg, EveryKindSurvivesTheWire) {
  const ctlMsg kinds[] = {
      {.T = "challenge", .Challenge = Challenge{.Nonce = "n", .OneTimeSalt = "o", .FixedSalt = "f"}},
      {.T = "hello", .Name = "Mörk ✓", .Proofs = {"a", "b"}, .Codecs = {"h264"}},
      {.T = "granted", .Rights = Rights::Defaults(), .Displays = {kLeft, {.ID = "R", .X = -5}},
       .Display = "LEFT", .Codec = "vp8"},
      {.T = "denied", .Reason = "Too many tries"},
      {.T = "bye"},
      {.T = "key"},
      {.T = "display", .Display = "RIGHT"},
      {.T = "display", .Display = "RIGHT", .Stream = 127},
      {.T = "restart"},
      {.T = "restarting"},
      {.T = "notice", .Text = "Ctrl+Alt+Del needs unattended access on the remote computer."},
      {.T = "chat", .Text = "hi\nthere"},
      {.T = "clip", .Text = "copied"},
  };
  for (const auto& m : kinds) {
    SCOPED_TRACE(m.T);
    std::string wire = encodeCtl(m);
    auto back = decodeCtl(asBytes(wire));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

TEST(CtlMsg, PayloadsThatAreNotTheRecordAreRefused) {
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      R"("bye")",
      R"({})",
      R"({"t":5})",
      R"({"t":"hello","proofs":"p"})",
      R"({"t":"hello","proofs":["p",3]})",
      R"({"t":"hello","codecs":{"a":1}})",
      R"({"t":"hello","name":7})",
      R"({"t":"granted","rights":[]})",
      R"({"t":"granted","rights":{"control":"yes"}})",
      R"({"t":"granted","displays":{"id":"x"}})",
      R"({"t":"granted","displays":[{"id":"x","width":-1}]})",
      R"({"t":"challenge","challenge":{"one_time_salt":"s"}})",
      R"({"t":"chat","text":["x"]})",
      R"({"t":"display","display":"R","stream":128})",
      R"({"t":"display","display":"R","stream":-1})",
      R"({"t":"display","display":"R","stream":"1"})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeCtl(asBytes(text)));
  }
}

TEST(CtlMsg, AbsentRightsAreOffAndNullsAndUnknownKeysAreIgnored) {
  // The null reason is read as absent, and "extra" is never looked up, so its list value can't
  // cause a type error.
  auto m = decodeCtl(asBytes(R"({"t":"granted","rights":{"control":true},"reason":null,"extra":[1]})"));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->Rights);
  EXPECT_EQ(*m->Rights, (Rights{.Control = true, .Files = false, .Clipboard = false, .Sound = false,
                                .Print = false, .Restart = false}));
  EXPECT_TRUE(m->Reason.empty());
  // A null record leaves the optional empty, which differs from a record with every right off: the
  // first says nothing about rights, the second refuses them all.
  auto noRights = decodeCtl(asBytes(R"({"t":"granted","rights":null})"));
  ASSERT_TRUE(noRights);
  EXPECT_FALSE(noRights->Rights);
}

TEST(InfoRecord, KeysInOrderDisplaysNullUntilAdmissionErrorOnlyWhenSet) {
  Info i{.SID = "s1", .Viewer = true, .PeerID = "123456789", .State = "ringing", .Sound = true};
  i.Started = parseRFC3339("2026-03-01T10:00:00.5Z").value();
  Json j = toJson(i);
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so this also needs a Json that keeps insertion
  // order; a sorted one would begin with "codec".
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sid", "viewer", "peerId", "peerName", "state", "safetyCode",
                                            "relayed", "rtt", "rights", "displays", "display", "codec",
                                            "sound", "started"}));
  EXPECT_TRUE(j["displays"].is_null());
  // Both sides are compared as instants, so the test doesn't fix how the half second is written.
  EXPECT_EQ(parseRFC3339(j["started"].get<std::string>()).value(), i.Started);
  EXPECT_EQ(j["rights"], toJson(Rights::None()));

  i.State = "ended";
  i.Error = "Denied";
  i.RTT = 15;
  // Set but empty: this must become [] and not null, so that a reader can tell "no monitors" from
  // "not admitted yet".
  i.Displays = std::vector<capture::Display>{};
  j = toJson(i);
  EXPECT_EQ(j["error"], "Denied");
  EXPECT_EQ(j["rtt"], 15);
  EXPECT_TRUE(j["displays"].is_array());
  // The error key comes last, after "started"; the keys before it keep their places when it
  // appears.
  EXPECT_EQ(j.back(), "Denied");
}

TEST(Messages, ServerCodesEndReasonsAndLinkEnds) {
  struct Case {
    std::string_view in;
    std::string_view server, end;
  };
  const Case cases[] = {
      {"busy", "Too many sessions", "Too many sessions"},  // a host at its own limit ends with "busy"
      {"self", "That's your own ID", "The connection was lost"},
      {"blocked", "This ID is blocked", "This ID is blocked"},
      {"offline", "Offline", "The connection was lost"},
      {"rate_limited", "Too many tries", "The connection was lost"},
      {"user", "The connection was lost", "The other computer ended the session"},
      {"denied", "The connection was lost", "Denied"},
      {"timeout", "The connection was lost", "No answer"},
      {"key_changed", "The connection was lost", "This computer's key has changed"},
      {"bad_signature", "The connection was lost", "The connection could not be verified"},
      {"restart", "The connection was lost", "The connection was lost"},
      {"", "The connection was lost", "The connection was lost"},
      {"something-new", "The connection was lost", "The connection was lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(serverMessage(c.in), c.server);
    EXPECT_EQ(endMessage(c.in), c.end);
    EXPECT_EQ(linkMessage(fail(peer::EndError(c.in))), c.end);
  }
  EXPECT_EQ(linkMessage(fail(peer::kNotVerifiedError)), "The connection could not be verified");
  EXPECT_EQ(linkMessage(fail(peer::kConnectionLost)), "The connection was lost");
  EXPECT_EQ(linkMessage(fail(peer::kConnectionClosed)), "The connection was lost");
  EXPECT_EQ(linkMessage(ok()), "The connection was lost");
}

// A peer's payload is bounded while it is read: deep nesting and huge objects
// are refused before any tree is walked, while a real grant with many
// monitors still goes through.
TEST(CtlMsg, DeepOrWidePayloadsAreRefusedWhileRead) {
  // The nesting sits under an unknown key, which is otherwise ignored, so depth is the only reason
  // to refuse this message. The exact error text shows that the JSON reader stopped it, not
  // ctlMsgFromJson.
  std::string deep = R"({"t":"chat","extra":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  auto d = decodeCtl(asBytes(deep));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "invalid JSON: nested too deeply");
  // The 5000 keys k0 to k4999 are distinct and unknown, so each alone would be harmless and only
  // their number is refused. The closing brace is added in the call below.
  std::string wide = R"({"t":"chat")";
  for (int i = 0; i < 5000; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
  auto w = decodeCtl(asBytes(wide + "}"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "invalid JSON: too many keys in an object");

  // The counterpart that must pass: 64 displays make a long list, but the nesting stays shallow
  // and each object has few keys, so neither limit is touched.
  ctlMsg grant{.T = "granted", .Rights = Rights::Defaults(), .Display = "D0", .Codec = "vp8"};
  for (int i = 0; i < 64; ++i) grant.Displays.push_back({.ID = "D" + std::to_string(i), .Width = 1920, .Height = 1080});
  auto back = decodeCtl(asBytes(encodeCtl(grant)));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, grant);
}

}  // namespace
}  // namespace tazu::session
