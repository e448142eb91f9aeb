// The ID server: its parts on their own (settings, limits, TURN credentials,
// the store), and the real binary on loopback spoken to over raw WebSockets,
// hostile clients included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "company/file.h"
#include "peer/crypto.h"
#include "peer/msg.h"
#include "server/config.h"
#include "server/limiter.h"
#include "server/store.h"
#include "server/turn.h"
#include "support/idserver.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::idserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using peer::Key;
using peer::Msg;

// ---------------------------------------------------------------------------
// Settings

Result<Config> parse(std::vector<std::string> args) {
  // Keeps only the settings half of the parse result and passes an error on untouched, so the
  // tests below can compare its exact text.
  auto c = parseCommandLine(args);
  if (!c) return fail(c.error());
  return c->config;
}

// Mixes the two spellings, "--stun URL" and "--stun=URL", and repeats --stun and --block to show
// how list settings build up from several flags.
TEST(IdServerConfig, FlagsGiveEverySetting) {
  auto c = parse({"--listen", "[::1]:8443", "--db", "/tmp/x.db", "--path", "/v2/remote/signal",
                  "--stun", "stun:a.example.com", "--stun=stun:b.example.com", "--turn",
                  "turn:t.example.com:3478?transport=udp", "--turn-secret", "s3cret", "--turn-ttl",
                  "600", "--ring-timeout", "5", "--max-sessions", "3", "--rings-per-minute", "7",
                  "--sign-ins-per-minute", "0", "--block", "123456789", "--block", "123456789",
                  "--block", "987654321", "--idle-timeout", "9", "--threads", "2"});
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // The brackets only separate an IPv6 address from its port, so the stored host comes without
  // them.
  EXPECT_EQ(c->listenHost, "::1");
  EXPECT_EQ(c->listenPort, 8443);
  EXPECT_EQ(c->db, "/tmp/x.db");
  EXPECT_EQ(c->path, "/v2/remote/signal");
  EXPECT_EQ(c->stun, (std::vector<std::string>{"stun:a.example.com", "stun:b.example.com"}));
  EXPECT_EQ(c->turn, std::vector<std::string>{"turn:t.example.com:3478?transport=udp"});
  EXPECT_EQ(c->turnSecret, "s3cret");
  EXPECT_EQ(c->turnTTL, std::chrono::seconds(600));
  EXPECT_EQ(c->ringTimeout, std::chrono::seconds(5));
  EXPECT_EQ(c->idleTimeout, std::chrono::seconds(9));
  EXPECT_EQ(c->maxSessions, 3);
  EXPECT_EQ(c->ringsPerMinute, 7);
  EXPECT_EQ(c->signInsPerMinute, 0);
  // Three --block flags name two distinct IDs: the repeat is dropped and the order of first
  // appearance is kept.
  EXPECT_EQ(c->blocked, (std::vector<std::string>{"123456789", "987654321"}));
  EXPECT_EQ(c->threads, 2);
  EXPECT_FALSE(c->tls());
}

TEST(IdServerConfig, StoreFromFlagOrFile) {
  test::TempDir dir;
  // A file line splits at the first gap only: what follows "store" is one value, although it
  // contains spaces and equals signs itself.
  test::spit(dir / "server.conf",
             "listen 127.0.0.1:0\nstore host=/run/postgresql dbname=ids user=tazu\n");
  auto file = parse({"--config", (dir / "server.conf").string()});
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->store, "host=/run/postgresql dbname=ids user=tazu");
  // A store given without a db is complete on its own. serve() picks PostgreSQL whenever store is
  // non-empty and opens the db file otherwise.
  EXPECT_TRUE(file->db.empty());
  auto flag = parse({"--listen", "127.0.0.1:0", "--store", "postgres://tazu@db.example.com/ids"});
  ASSERT_TRUE(flag.has_value()) << flag.error().text();
  EXPECT_EQ(flag->store, "postgres://tazu@db.example.com/ids");
  // A bad value is never echoed: it may hold a password.
  auto bad = parse({"--listen", "127.0.0.1:0", "--store", "mysql://u:hunter2@h/db"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text().find("hunter2"), std::string::npos);
}

TEST(IdServerConfig, FileWithFlagsOverriding) {
  test::TempDir dir;
  // The file also holds a comment, a blank line and a setting with stray spaces around name and
  // value, which the parser has to accept.
  test::spit(dir / "server.conf",
             "# settings\n"
             "listen 0.0.0.0:9000\n"
             "db /var/lib/ids.db\n"
             "\n"
             "  stun   stun:one.example.com  \n"
             "stun stun:two.example.com\n"
             "block 111111111\n"
             "ring-timeout 12\n");
  test::spit(dir / "turn.secret", "  from-a-file\n");
  auto c = parse({"--config", (dir / "server.conf").string(), "--stun", "stun:flag.example.com",
                  "--ring-timeout", "3", "--turn", "turns:t.example.com", "--turn-secret-file",
                  (dir / "turn.secret").string()});
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->listenHost, "0.0.0.0");
  EXPECT_EQ(c->listenPort, 9000);
  EXPECT_EQ(c->db, "/var/lib/ids.db");
  EXPECT_EQ(c->stun, std::vector<std::string>{"stun:flag.example.com"});  // flag replaces the list
  // No --block flag is given here, so the file's entry survives. Flags override setting by
  // setting, not the file as a whole.
  EXPECT_EQ(c->blocked, std::vector<std::string>{"111111111"});
  EXPECT_EQ(c->ringTimeout, std::chrono::seconds(3));
  // The spaces and the newline around the secret in its file are trimmed; kept, they would become
  // part of the key and change each password derived from it.
  EXPECT_EQ(c->turnSecret, "from-a-file");
}

// Each bad command line must fail with one line that starts with the program's name and contains
// the expected fragment. Fragments that hold a file name and line number also pin down where the
// fault is reported.
TEST(IdServerConfig, BadSettingsAreOneClearLine) {
  test::TempDir dir;
  // The first two lines are valid, so the error has to point at the third: "bad.conf:3".
  test::spit(dir / "bad.conf", "listen 127.0.0.1:1\ndb x.db\nfrobnicate 3\n");
  test::spit(dir / "nested.conf", "config other.conf\n");
  std::vector<std::string> base = {"--listen", "127.0.0.1:0", "--db", "x.db"};
  // Appends to a command line that is valid by itself, so the extra arguments are the only
  // possible cause of the error. It works on a copy, which keeps the cases independent of each
  // other.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    // A part of the message, searched for anywhere in it; this lets a case leave out temporary
    // paths that differ from run to run.
    std::string error;
  } cases[] = {
      {{"--db", "x.db"}, "tazu-idserver: no listen address: give --listen HOST:PORT"},
      {{"--listen", "127.0.0.1:0"}, "tazu-idserver: no database: give --db FILE"},
      {with({"--listen", "localhost"}), "not \"localhost\""},
      {with({"--listen", "::1:80"}), "HOST:PORT"},
      {with({"--listen", "1.2.3.4:70000"}), "HOST:PORT"},
      {with({"--frob", "1"}), "tazu-idserver: unknown flag --frob (see --help)"},
      {with({"--ring-timeout"}), "--ring-timeout needs a value"},
      {with({"--ring-timeout", "0"}), "ring-timeout wants a whole number from 1 to 3600, not \"0\""},
      {with({"--max-sessions", "ten"}), "max-sessions wants a whole number"},
      {with({"--turn-ttl", "10"}), "turn-ttl wants a whole number from 60"},
      {with({"--block", "012345678"}), "block wants an ID of 9 digits"},
      {with({"--block", "12345678"}), "block wants an ID of 9 digits"},
      {with({"--stun", "http://x"}), "stun wants a URL starting with stun: or stuns:"},
      {with({"--turn", "turn:x"}), "--turn needs --turn-secret or --turn-secret-file"},
      {with({"--tls-cert", "c.pem"}), "TLS needs both --tls-cert and --tls-key"},
      {with({"--path", "v1/remote"}), "path wants an absolute URL path"},
      {with({"--turn-secret-file", (dir / "missing").string()}), "turn-secret-file: "},
      {with({"stray"}), "unexpected argument \"stray\""},
      {{"--config", (dir / "bad.conf").string()}, "bad.conf:3: unknown setting \"frobnicate\""},
      {{"--config", (dir / "nested.conf").string()}, "nested.conf:1: a config file can't name another"},
      {{"--config", (dir / "none.conf").string()}, "tazu-idserver: config: "},
      {with({"--store", "postgresql://u@h/db"}), "give either --db FILE or --store, not both"},
      {{"--listen", "127.0.0.1:0", "--store", "mysql://u:pw@h/db"},
       "store wants a PostgreSQL URI (postgresql://USER@HOST/DB) or a connection string"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // Prints the expected fragment on failure, since the loop alone would not tell which case was
    // wrongly accepted.
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find('\n'), std::string::npos) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("tazu-idserver: ")) << r.error().text();
  }
}

// ---------------------------------------------------------------------------
// Limits, TURN credentials, the store

TEST(IdServerLimiter, PerKeyBucketRefillsOverAMinute) {
  FakeClock clock;
  // Three per minute means a bucket of 3 tokens that gains one every 20 seconds. The fake clock
  // moves only through advance(), so the three takes below empty the bucket with no refill in
  // between.
  KeyedLimiter lim(3, clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lim.take("a"), 0);
  int64_t wait = lim.take("a");
  // The next token is 20 seconds away; the range leaves room for rounding when the wait is turned
  // into whole seconds.
  EXPECT_GE(wait, 19);
  EXPECT_LE(wait, 20);
  EXPECT_EQ(lim.take("b"), 0);  // keys are independent
  // Exactly one token comes back in 20 seconds, so the first take passes and the one right after
  // it has to wait again.
  clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(lim.take("a"), 0);
  EXPECT_GT(lim.take("a"), 0);
  // Full buckets are forgotten after a quiet minute.
  clock.advance(std::chrono::minutes(2));
  // After two minutes the buckets of "a" and "b" are full again. This take sweeps them out and
  // leaves only the new bucket for "c", which is why the size is 1.
  EXPECT_EQ(lim.take("c"), 0);
  EXPECT_EQ(lim.size(), 1u);
  KeyedLimiter none(0, clock);
  // The clock stands still here, so a limit of 0 cannot be passing thanks to refills: it has to
  // mean no limit.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(none.take("a"), 0);
}

TEST(IdServerTurn, RestCredentials) {
  // RFC 2202 test case 2.
  EXPECT_EQ(turnPassword("Jefe", "what do ya want for nothing?"), "7/ogkrQdA2RRlHpI4FJavBTpdNk=");
  IceServers ice({"stun:s.example.com"}, {"turn:t.example.com", "turns:t.example.com:443"}, "k",
                 std::chrono::seconds(600));
  // A fixed time makes the expiry predictable: 1767225600 in Unix seconds, plus the 600 seconds of
  // lifetime, gives 1767226200.
  WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  auto g = ice.grant("123456789", now);
  int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 600;
  EXPECT_EQ(g.expires, expires);
  // STUN needs no credentials and gets an entry of its own; the two TURN URLs share the second
  // entry and its one username and password.
  ASSERT_EQ(g.servers.size(), 2u);
  EXPECT_EQ(g.servers[0].URLs, std::vector<std::string>{"stun:s.example.com"});
  EXPECT_TRUE(g.servers[0].Username.empty());
  EXPECT_EQ(g.servers[1].URLs.size(), 2u);
  // The username carries the expiry in front of the ID, here "1767226200:123456789". The password
  // is computed over that whole string, so changing the expiry would invalidate it.
  EXPECT_EQ(g.servers[1].Username, std::to_string(expires) + ":123456789");
  EXPECT_EQ(g.servers[1].Credential, turnPassword("k", g.servers[1].Username));
  // Without TURN there is nothing that expires.
  EXPECT_EQ(IceServers({"stun:s"}, {}, "", std::chrono::seconds(60)).grant("1", now).expires, 0);
}

// The inner block ends the first store's life before the file is opened again, so the later checks
// read what was written to disk and not what an object still held in memory.
TEST(IdServerStore, OneIDPerKeyForGoodAcrossReopen) {
  test::TempDir dir;
  std::string a = Key::generate().Pub(), b = Key::generate().Pub();
  auto all = [](const std::string&) { return true; };
  std::string idA;
  {
    auto s = Store::open(dir / "ids.db");
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto r = (*s)->signIn(a, "", all);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->created);
    idA = r->id;
    ASSERT_EQ(idA.size(), 9u);
    // Matches the rule of the block setting, which rejects "012345678": an ID has nine digits and
    // no leading zero.
    EXPECT_NE(idA[0], '0');
    // Asking for its own ID, or for nothing, or for a free ID gives the key's ID.
    for (std::string ask : {idA, std::string(), std::string("100000000")}) {
      auto again = (*s)->signIn(a, ask, all);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->id, idA);
      EXPECT_FALSE(again->created);
      EXPECT_FALSE(again->mismatch);
    }
    // Another key asking for it is refused.
    auto other = (*s)->signIn(b, idA, all);
    // A refusal is a successful call with mismatch set and an empty id; the error side of the
    // result is left for cases such as finding no allowed ID.
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->mismatch);
    EXPECT_TRUE(other->id.empty());
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ids.db").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = Store::open(dir / "ids.db");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*(*s)->keyOf(idA), a);
  auto r = (*s)->signIn(a, "", all);
  EXPECT_EQ(r->id, idA);
  // New IDs skip the ones `allowed` refuses; when nothing is allowed, it says so.
  auto none = (*s)->signIn(b, "", [](const std::string&) { return false; });
  EXPECT_FALSE(none.has_value());
  // Key b was turned away twice, once for asking for a's ID and once because no ID was allowed.
  // Neither attempt may leave a row behind, so a's binding is the only one.
  EXPECT_EQ(*(*s)->count(), 1);
}

TEST(IdServerStore, KeysAreDataNotSQL) {
  test::TempDir dir;
  auto s = Store::open(dir / "ids.db");
  ASSERT_TRUE(s.has_value());
  std::string evil = "x'); DROP TABLE bindings; --";
  // Both strings the client controls carry SQL here, the key and the ID it asks for. The sign-in
  // still succeeds and assigns an ID.
  auto r = (*s)->signIn(evil, "1' OR '1'='1", [](const std::string&) { return true; });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The key has to come back byte for byte, which shows that it was stored as given, quotes
  // included; the count below shows that the table is still there with one row.
  EXPECT_EQ(*(*s)->keyOf(r->id), evil);
  EXPECT_EQ(*(*s)->count(), 1);
}

TEST(IdServerStore, UnusableFileIsAClearError) {
  test::TempDir dir;
  // The parent folder doesn't exist and open() doesn't create it. The message must name the path,
  // so that an operator can see which setting to correct.
  auto s = Store::open(dir / "missing-folder" / "ids.db");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text().find("missing-folder"), std::string::npos) << s.error().text();
  // This file exists and can be read but is not a database. open() itself has to notice that,
  // before any sign-in depends on the store.
  test::spit(dir / "junk.db", std::string(4096, 'x'));
  auto junk = Store::open(dir / "junk.db");
  ASSERT_FALSE(junk.has_value());
  EXPECT_NE(junk.error().text().find("junk.db"), std::string::npos) << junk.error().text();
}

}  // namespace
}  // namespace tazu::idserver
