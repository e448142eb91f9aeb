/*
 * Checks the JSON form of messages and the reading of ICE candidates. The message tests compare
 * exact texts or go through encodeMsg and decodeMsg together; the candidate test runs one table
 * through both isCandidate and readCandidate.
 */
#include "peer/msg.h"

#include <gtest/gtest.h>

namespace tazu::peer {
namespace {

TEST(Msg, EmptyFieldsAreLeftOutButTypeStays) {
  Msg m;
  m.T = "ping";
  EXPECT_EQ(encodeMsg(m), R"({"t":"ping"})");
  Msg a;
  a.T = "auth";
  a.V = 1;
  a.Pub = "P";
  a.Sig = "S";
  a.App = "1.0.0";
  a.OS = "linux";
  // The comparison is of exact text, so it also fixes the member order: the order in which toJson
  // adds them, not alphabetical.
  EXPECT_EQ(encodeMsg(a), R"({"t":"auth","v":1,"pub":"P","sig":"S","app":"1.0.0","os":"linux"})");
}

TEST(Msg, RoundTripsEveryField) {
  Msg m;
  m.T = "start";
  m.SID = "s";
  m.Role = "viewer";
  m.Peer = "123456789";
  m.PeerPub = "k";
  // The first server has neither name nor credential and the second has both, so the text below
  // shows them left out and written.
  m.ICE = {{{"stun:127.0.0.1:3478"}, "", ""}, {{"turn:a", "turn:b"}, "u", "p"}};
  m.Expires = 1700000000;
  m.C = Json{{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}};
  m.Online = true;
  m.Retry = 3;
  std::string text = encodeMsg(m);
  EXPECT_NE(text.find(R"("ice":[{"urls":["stun:127.0.0.1:3478"]},{"urls":["turn:a","turn:b"],"username":"u","credential":"p"}])"), std::string::npos) << text;
  auto back = decodeMsg(text);
  ASSERT_TRUE(back);
  // Comparing the two texts catches a set field that decoding drops, because the second encoding
  // would then lack it.
  EXPECT_EQ(encodeMsg(*back), text);
}

TEST(Msg, DecodeRefusesWrongTypes) {
  const char* bad[] = {
      "[]", "\"x\"", R"({"t":1})", R"({"t":"x","v":"1"})", R"({"t":"x","online":"yes"})",
      R"({"t":"x","ice":{}})", R"({"t":"x","ice":[{"urls":[1]}]})", R"({"t":"x","expires":1.5})",
      "{",
  };
  for (const char* b : bad) EXPECT_FALSE(decodeMsg(b).has_value()) << b;
  // Unknown keys are ignored; null counts as absent; "c" keeps any JSON value.
  auto ok = decodeMsg(R"({"t":"ice","x":1,"sid":null,"c":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->SID, "");
  EXPECT_TRUE(ok->C.is_null());
}

TEST(Candidate, WhatTheLinkPassesOnAndWhatTheConnectionReads) {
  struct Case {
    const char* json;
    // The two results differ just for an index out of range (65536 and -1): isCandidate does not
    // look at the index, readCandidate refuses it.
    bool usable;        // isCandidate
    bool read;          // readCandidate succeeds
    const char* mid;
    int index;
  } cases[] = {
      {R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":3})", true, true, "0", 3},
      {R"({"candidate":"candidate:1"})", true, true, "", 0},
      {R"({"candidate":"candidate:1","sdpMid":7,"sdpMLineIndex":"2"})", true, true, "", 0},
      {R"({"candidate":"candidate:1","sdpMLineIndex":65535})", true, true, "", 65535},
      {R"({"candidate":"candidate:1","sdpMLineIndex":65536})", true, false, "", 0},
      {R"({"candidate":"candidate:1","sdpMLineIndex":-1})", true, false, "", 0},
      {R"({"candidate":""})", false, false, "", 0},
      {R"({"candidate":5})", false, false, "", 0},
      {R"({"sdpMid":"0"})", false, false, "", 0},
      {R"("candidate:1")", false, false, "", 0},
      {"null", false, false, "", 0},
  };
  for (const Case& c : cases) {
    Json j = Json::parse(c.json);
    EXPECT_EQ(isCandidate(j), c.usable) << c.json;
    auto r = readCandidate(j);
    ASSERT_EQ(r.has_value(), c.read) << c.json;
    // A refused candidate has no fields to compare; mid and index in those rows are fillers.
    if (!r) continue;
    EXPECT_EQ(r->line, j["candidate"].get<std::string>());
    EXPECT_EQ(r->mid, c.mid) << c.json;
    EXPECT_EQ(r->index, c.index) << c.json;
  }
}

}  // namespace
}  // namespace tazu::peer
