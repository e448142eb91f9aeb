// The stores side by side: SQLite and PostgreSQL keep the same binding
// rules; PostgreSQL's schema, its blocked list and what happens while the
// database is away.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "base/sync.h"
#include "peer/crypto.h"
#include "server/store.h"
#include "support/postgres.h"
#include "support/tempdir.h"

namespace tazu::idserver {
namespace {

using peer::Key;
using namespace std::chrono_literals;

const auto kAll = [](const std::string&) { return true; };

// One server for the whole suite: starting one costs about half a second.
class PgStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_ = new test::Postgres(); }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  static std::unique_ptr<Store> open() {
    auto s = Store::openPostgres(pg_->conninfo());
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
  }
  static test::Postgres* pg_;
};
test::Postgres* PgStoreTest::pg_ = nullptr;

TEST_F(PgStoreTest, BindingRulesAreThoseOfSqlite) {
  test::TempDir dir;
  auto sqlite = Store::open(dir / "ids.db");
  ASSERT_TRUE(sqlite.has_value());
  auto pg = open();
  for (Store* s : {sqlite->get(), pg.get()}) {
    SCOPED_TRACE(s == pg.get() ? "PostgreSQL" : "SQLite");
    std::string a = Key::generate().Pub(), b = Key::generate().Pub();
    auto r = s->signIn(a, "", kAll);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->created);
    ASSERT_EQ(r->id.size(), 9u);
    EXPECT_NE(r->id[0], '0');
    for (std::string ask : {r->id, std::string(), std::string("100000000")}) {
      auto again = s->signIn(a, ask, kAll);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->id, r->id);
      EXPECT_FALSE(again->created);
      EXPECT_FALSE(again->mismatch);
    }
    auto other = s->signIn(b, r->id, kAll);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->mismatch);
    EXPECT_TRUE(other->id.empty());
    EXPECT_EQ(*s->keyOf(r->id), a);
    EXPECT_EQ(*s->keyOf("999999999"), "");
    // Keys and IDs are data, never SQL.
    std::string evil = "x'); DROP TABLE tazu_bindings; DROP TABLE bindings; --";
    auto e = s->signIn(evil, "1' OR '1'='1", kAll);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_EQ(*s->keyOf(e->id), evil);
    // New IDs skip the ones `allowed` refuses; when nothing is allowed, it says so.
    EXPECT_FALSE(s->signIn(b, "", [](const std::string&) { return false; }).has_value());
    EXPECT_GE(*s->count(), 2);
  }
}

TEST_F(PgStoreTest, SchemaIsVersioned) {
  auto first = open();
  auto second = open();  // the tables are there: nothing to do
  EXPECT_EQ(pg_->sql("SELECT version FROM tazu_schema"), "1\n");
  EXPECT_THROW(pg_->sql("INSERT INTO tazu_blocked (id) VALUES ('012345678')"), std::runtime_error);
  pg_->sql("UPDATE tazu_schema SET version = 99");
  auto newer = Store::openPostgres(pg_->conninfo());
  pg_->sql("UPDATE tazu_schema SET version = 1");
  ASSERT_FALSE(newer.has_value());
  EXPECT_NE(newer.error().text().find("newer tazu-idserver (schema 99"), std::string::npos)
      << newer.error().text();
  auto nowhere =
      Store::openPostgres("host=/nonexistent dbname=x user=secret-user password=hunter2");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_NE(nowhere.error().text().find("PostgreSQL: can't connect"), std::string::npos);
  EXPECT_EQ(nowhere.error().text().find("hunter2"), std::string::npos);
}

// Three nodes, many connections each, one new key at the same moment.
TEST_F(PgStoreTest, ConcurrentSignInsOfOneKeyGetOneID) {
  std::vector<std::unique_ptr<Store>> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(open());
  constexpr int kPerNode = 6;
  for (int round = 0; round < 5; ++round) {
    std::string pub = Key::generate().Pub();
    std::barrier go(3 * kPerNode);
    std::vector<Result<Store::SignIn>> got(3 * kPerNode, fail(Error("not run")));
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 3 * kPerNode; ++i)
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          got[i] = nodes[i % 3]->signIn(pub, "", kAll);
        });
    }
    int created = 0;
    for (const auto& r : got) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->id, got[0]->id);
      created += r->created;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(pg_->sql("SELECT count(*) FROM tazu_bindings WHERE pub = '" + pub + "'"), "1\n");
  }
}

TEST_F(PgStoreTest, BlockedListReachesEveryNode) {
  Queue<Store::BlockedList> seenA(100), seenB(100);  // outlive the stores' threads
  auto a = open(), b = open();
  a->watchBlocked([&](Store::BlockedList l) { seenA.tryPush(std::move(l)); });
  b->watchBlocked([&](Store::BlockedList l) { seenB.tryPush(std::move(l)); });
  // Waits for a list that has (or lacks) `id`.
  auto until = [](Queue<Store::BlockedList>& q, const std::string& id, bool has) {
    for (;;) {
      auto l = q.pop(Clock::real().now() + 10s);
      if (!l) return false;
      if (l->contains(id) == has) return true;
    }
  };
  pg_->sql("INSERT INTO tazu_blocked (id, note) VALUES ('555555555', 'test')");
  EXPECT_TRUE(until(seenA, "555555555", true));
  EXPECT_TRUE(until(seenB, "555555555", true));
  pg_->sql("DELETE FROM tazu_blocked");
  EXPECT_TRUE(until(seenA, "555555555", false));
  EXPECT_TRUE(until(seenB, "555555555", false));
  // After watching stops, nothing more is delivered.
  b->watchBlocked(nullptr);
  pg_->sql("INSERT INTO tazu_blocked (id) VALUES ('666666666')");
  EXPECT_TRUE(until(seenA, "666666666", true));
  pg_->sql("DELETE FROM tazu_blocked");
  EXPECT_TRUE(until(seenA, "666666666", false));
  while (auto l = seenB.pop(Clock::real().now())) EXPECT_FALSE(l->contains("666666666"));
}

TEST_F(PgStoreTest, DatabaseAwayAndBack) {
  Queue<Store::BlockedList> seen(100);
  auto s = open();
  s->watchBlocked([&](Store::BlockedList l) { seen.tryPush(std::move(l)); });
  std::string pub = Key::generate().Pub();
  auto before = s->signIn(pub, "", kAll);
  ASSERT_TRUE(before.has_value());
  pg_->stop();
  auto away = s->signIn(Key::generate().Pub(), "", kAll);
  EXPECT_FALSE(away.has_value());
  if (!away) {
    EXPECT_TRUE(away.error().text().starts_with("PostgreSQL: ")) << away.error().text();
  }
  pg_->start();
  // The pooled connection broke with the restart; the call is not lost.
  auto back = s->signIn(pub, "", kAll);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->id, before->id);
  // The watcher reconnects and reads the list again.
  pg_->sql("INSERT INTO tazu_blocked (id) VALUES ('777777777')");
  bool found = false;
  while (auto l = seen.pop(Clock::real().now() + 10s))
    if ((found = l->contains("777777777"))) break;
  EXPECT_TRUE(found);
  pg_->sql("DELETE FROM tazu_blocked");
}

}  // namespace
}  // namespace tazu::idserver
