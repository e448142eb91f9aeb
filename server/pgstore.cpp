// The store in PostgreSQL, shared by every node of a cluster.
//
// Calls lease a connection from a small pool (one per thread that is inside
// a call at the same time) and give it back; a connection that broke is
// dropped, and a call that failed on a connection taken from the pool is
// tried once more on a fresh one, so a database restart costs no sign-in
// once the database is back. A dedicated connection LISTENs for changes of
// the blocked table, which a trigger announces with NOTIFY; it reconnects
// on its own and reads the whole list again after every change and every
// reconnection. Error texts never carry the connection string (it may hold
// a password).
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "server/store.h"

namespace tazu::idserver {
namespace {

constexpr int kDrawAttempts = 64;
constexpr int kSchemaVersion = 1;
// Taken while the schema is created or upgraded, so nodes starting together
// do not race.
constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock(7316427001)";
constexpr char kChannel[] = "tazu_blocked";

// Each entry brings the schema from the version before it to its own.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    "CREATE TABLE tazu_bindings ("
    "  id text PRIMARY KEY CHECK (id ~ '^[1-9][0-9]{8}$'),"
    "  pub text NOT NULL UNIQUE,"
    "  created bigint NOT NULL);"
    "CREATE TABLE tazu_blocked ("
    "  id text PRIMARY KEY CHECK (id ~ '^[1-9][0-9]{8}$'),"
    "  note text NOT NULL DEFAULT '',"
    "  since timestamptz NOT NULL DEFAULT now());"
    "CREATE FUNCTION tazu_blocked_changed() RETURNS trigger LANGUAGE plpgsql AS"
    "  $$BEGIN PERFORM pg_notify('tazu_blocked', ''); RETURN NULL; END$$;"
    "CREATE TRIGGER tazu_blocked_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE"
    "  ON tazu_blocked FOR EACH STATEMENT EXECUTE FUNCTION tazu_blocked_changed();",
};

std::string drawID() { return std::to_string(100000000 + randomBelow(900000000)); }

// The first line of libpq's message, which may span several.
std::string pgMessage(const PGconn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  if (auto nl = m.find('\n'); nl != std::string::npos) m.resize(nl);
  return m.empty() ? "unknown error" : m;
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, ConnFree>;

Result<PgConn> connect(const std::string& conninfo) {
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"3", "tazu-idserver", conninfo.c_str(), nullptr};
  PgConn c(PQconnectdbParams(keys, values, 1));
  if (!c || PQstatus(c.get()) != CONNECTION_OK)
    return fail(Error("PostgreSQL: can't connect: " + pgMessage(c.get())));
  // Notices ("already exists, skipping") are not errors and not worth a line.
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

// Runs a statement whose parameters are all text.
Result<PgResult> exec(PGconn* c, const char* sql, std::initializer_list<std::string_view> params,
                      ExecStatusType want) {
  std::vector<std::string> owned(params.begin(), params.end());
  std::vector<const char*> values;
  for (const auto& p : owned) values.push_back(p.c_str());
  PgResult r(PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0));
  if (!r || PQresultStatus(r.get()) != want) {
    std::string m = r ? PQresultErrorMessage(r.get()) : "";
    if (auto nl = m.find('\n'); nl != std::string::npos) m.resize(nl);
    return fail(Error("PostgreSQL: " + (m.empty() ? pgMessage(c) : m)));
  }
  return r;
}

std::string cell(const PgResult& r, int row = 0) {
  return std::string(PQgetvalue(r.get(), row, 0), PQgetlength(r.get(), row, 0));
}

Status setUpSchema(PGconn* c) {
  auto run = [&](const char* sql) -> Status {
    PgResult r(PQexec(c, sql));
    auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string m = r ? PQresultErrorMessage(r.get()) : pgMessage(c);
      if (auto nl = m.find('\n'); nl != std::string::npos) m.resize(nl);
      return fail(Error("PostgreSQL: setting up the tables: " + m));
    }
    return ok();
  };
  auto status = [&]() -> Status {
    if (auto s = run(kSchemaLock); !s) return s;
    if (auto s = run("CREATE TABLE IF NOT EXISTS tazu_schema (version integer NOT NULL)"); !s)
      return s;
    auto v = exec(c, "SELECT version FROM tazu_schema", {}, PGRES_TUPLES_OK);
    if (!v) return fail(v.error());
    int version = PQntuples(v->get()) > 0 ? std::atoi(cell(*v).c_str()) : 0;
    if (version > kSchemaVersion)
      return fail(Error("PostgreSQL: the tables are of a newer tazu-idserver (schema " +
                        std::to_string(version) + ", this one knows " +
                        std::to_string(kSchemaVersion) + ")"));
    for (int next = version + 1; next <= kSchemaVersion; ++next)
      if (auto s = run(kMigrations[next - 1]); !s) return s;
    if (version == 0) {
      if (auto s = run("INSERT INTO tazu_schema (version) VALUES (0)"); !s) return s;
    }
    if (version != kSchemaVersion) {
      auto u = exec(c, "UPDATE tazu_schema SET version = $1", {std::to_string(kSchemaVersion)},
                    PGRES_COMMAND_OK);
      if (!u) return fail(u.error());
    }
    return ok();
  };
  if (auto s = run("BEGIN"); !s) return s;
  auto s = status();
  if (!s) {
    PgResult(PQexec(c, "ROLLBACK"));
    return s;
  }
  return run("COMMIT");
}

class PgStore final : public Store {
 public:
  explicit PgStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~PgStore() override;

  Status start();

  Result<SignIn> signIn(std::string_view pub, std::string_view asked,
                        const std::function<bool(const std::string&)>& allowed) override;
  Result<std::string> keyOf(std::string_view id) override;
  Result<int64_t> count() override;
  void watchBlocked(std::function<void(BlockedList)> changed) override;

 private:
  // Runs `body` on a pooled connection; see the header comment for the retry.
  template <class T>
  Result<T> withConn(const std::function<Result<T>(PGconn*)>& body);
  Result<std::string> one(PGconn* c, const char* sql, std::string_view arg);
  void listen(std::stop_token stop);
  Result<BlockedList> readBlocked(PGconn* c);
  void deliver(BlockedList list);

  const std::string conninfo_;
  std::mutex poolMu_;
  std::vector<PgConn> idle_;

  std::mutex watchMu_;  // held while `changed_` runs, so clearing it waits for a call
  std::function<void(BlockedList)> changed_;
  int wake_ = -1;  // eventfd that ends the listener's wait
  std::jthread listener_;
};

PgStore::~PgStore() {
  if (listener_.joinable()) {
    listener_.request_stop();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    listener_.join();
  }
  if (wake_ >= 0) ::close(wake_);
}

Status PgStore::start() {
  auto c = connect(conninfo_);
  if (!c) return fail(c.error());
  if (auto s = setUpSchema(c->get()); !s) return s;
  idle_.push_back(std::move(*c));
  return ok();
}

template <class T>
Result<T> PgStore::withConn(const std::function<Result<T>(PGconn*)>& body) {
  for (int attempt = 0;; ++attempt) {
    PgConn c;
    {
      std::lock_guard g(poolMu_);
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    bool pooled = c != nullptr;
    if (!c) {
      auto fresh = connect(conninfo_);
      if (!fresh) return fail(fresh.error());
      c = std::move(*fresh);
    }
    auto r = body(c.get());
    if (PQstatus(c.get()) == CONNECTION_OK && PQtransactionStatus(c.get()) == PQTRANS_IDLE) {
      std::lock_guard g(poolMu_);
      idle_.push_back(std::move(c));
    } else if (!r && pooled && attempt == 0) {
      continue;  // the pooled connection had broken (a database restart): once more
    }
    return r;
  }
}

Result<std::string> PgStore::one(PGconn* c, const char* sql, std::string_view arg) {
  auto r = exec(c, sql, {arg}, PGRES_TUPLES_OK);
  if (!r) return fail(r.error());
  return PQntuples(r->get()) > 0 ? cell(*r) : std::string();
}

Result<Store::SignIn> PgStore::signIn(std::string_view pub, std::string_view asked,
                                      const std::function<bool(const std::string&)>& allowed) {
  return withConn<SignIn>([&](PGconn* c) -> Result<SignIn> {
    SignIn r;
    if (!asked.empty()) {
      auto owner = one(c, "SELECT pub FROM tazu_bindings WHERE id = $1", asked);
      if (!owner) return fail(owner.error());
      if (!owner->empty()) {
        if (*owner != pub)
          r.mismatch = true;
        else
          r.id = std::string(asked);
        return r;
      }
    }
    auto mine = one(c, "SELECT id FROM tazu_bindings WHERE pub = $1", pub);
    if (!mine) return fail(mine.error());
    if (!mine->empty()) {
      r.id = *mine;
      return r;
    }
    for (int i = 0; i < kDrawAttempts; ++i) {
      std::string id = drawID();
      if (!allowed(id)) continue;
      // A concurrent insert of the same key (on any node) makes this one
      // wait for it and then do nothing; the key's ID is read back below.
      auto ins = exec(c,
                      "INSERT INTO tazu_bindings (id, pub, created)"
                      " VALUES ($1, $2, extract(epoch FROM now())::bigint)"
                      " ON CONFLICT DO NOTHING RETURNING id",
                      {id, pub}, PGRES_TUPLES_OK);
      if (!ins) return fail(ins.error());
      if (PQntuples(ins->get()) == 1) {
        r.id = std::move(id);
        r.created = true;
        return r;
      }
      auto again = one(c, "SELECT id FROM tazu_bindings WHERE pub = $1", pub);
      if (!again) return fail(again.error());
      if (!again->empty()) {
        r.id = *again;
        return r;
      }
      // The drawn ID was taken: draw again.
    }
    return fail(Error("PostgreSQL: no free ID found"));
  });
}

Result<std::string> PgStore::keyOf(std::string_view id) {
  return withConn<std::string>(
      [&](PGconn* c) { return one(c, "SELECT pub FROM tazu_bindings WHERE id = $1", id); });
}

Result<int64_t> PgStore::count() {
  return withConn<int64_t>([&](PGconn* c) -> Result<int64_t> {
    auto r = exec(c, "SELECT count(*) FROM tazu_bindings", {}, PGRES_TUPLES_OK);
    if (!r) return fail(r.error());
    return std::stoll(cell(*r));
  });
}

Result<Store::BlockedList> PgStore::readBlocked(PGconn* c) {
  auto r = exec(c, "SELECT id FROM tazu_blocked", {}, PGRES_TUPLES_OK);
  if (!r) return fail(r.error());
  BlockedList list;
  for (int i = 0; i < PQntuples(r->get()); ++i) list.insert(cell(*r, i));
  return list;
}

void PgStore::deliver(BlockedList list) {
  std::lock_guard g(watchMu_);
  if (changed_) changed_(std::move(list));
}

void PgStore::watchBlocked(std::function<void(BlockedList)> changed) {
  {
    std::lock_guard g(watchMu_);
    changed_ = std::move(changed);
    if (!changed_) return;
  }
  // The list as it is now, before anyone signs in; the listener keeps it current.
  auto now = withConn<BlockedList>([&](PGconn* c) { return readBlocked(c); });
  if (now)
    deliver(std::move(*now));
  else
    logLine("tazu-idserver: can't read the blocked IDs: " + now.error().text());
  if (listener_.joinable()) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    logLine("tazu-idserver: can't watch the blocked IDs: no eventfd");
    return;
  }
  listener_ = std::jthread([this](std::stop_token stop) { listen(stop); });
}

void PgStore::listen(std::stop_token stop) {
  bool lost = false;
  // Waits until the connection's socket (or -1: nothing) is readable or a
  // second passes; false once the store is going away.
  auto wait = [&](int fd, int ms) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, fd >= 0 ? 2 : 1, ms);
    return !stop.stop_requested();
  };
  while (!stop.stop_requested()) {
    auto c = connect(conninfo_);
    if (c) {
      auto l = exec(c->get(), "LISTEN tazu_blocked", {}, PGRES_COMMAND_OK);
      if (!l) c = fail(l.error());
    }
    if (!c) {
      if (!lost)
        logLine("tazu-idserver: watching the blocked IDs: " + c.error().text() +
                "; trying again every second");
      lost = true;
      if (!wait(-1, 1000)) return;
      continue;
    }
    if (lost) logLine("tazu-idserver: watching the blocked IDs again");
    lost = false;
    PGconn* pc = c->get();
    bool reread = true;  // changes may have been missed while not listening
    for (;;) {
      if (reread) {
        auto list = readBlocked(pc);
        if (!list) break;
        deliver(std::move(*list));
        reread = false;
      }
      if (!wait(PQsocket(pc), -1)) return;
      if (!PQconsumeInput(pc)) break;
      while (PGnotify* n = PQnotifies(pc)) {
        if (std::string_view(n->relname) == kChannel) reread = true;
        PQfreemem(n);
      }
    }
    logLine("tazu-idserver: watching the blocked IDs: " + pgMessage(pc) + "; reconnecting");
    lost = true;
    if (!wait(-1, 1000)) return;
  }
}

}  // namespace

Result<std::unique_ptr<Store>> Store::openPostgres(const std::string& conninfo) {
  auto s = std::make_unique<PgStore>(conninfo);
  if (auto st = s->start(); !st) return fail(st.error());
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace tazu::idserver
