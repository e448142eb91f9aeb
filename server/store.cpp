/*
 * Keeps the bindings in one SQLite file through a single connection. Opening prepares the file,
 * the table and four statements, which the store then reuses until it is destroyed. Because
 * callers on different threads share that connection and those statements, each public call holds
 * one mutex from start to end. Sign-in tries the asked ID, then the key's own ID, then random
 * draws, and relies on the unique columns to settle races with other connections to the file.
 */
#include "server/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"

namespace tazu::idserver {
namespace {

// Bounds the draws, counting those `allowed` refuses as well as collisions, so a predicate that
// refuses everything ends in an error instead of an endless loop.
constexpr int kDrawAttempts = 64;

// The offset keeps the first digit from being 0: a draw of 0 gives "100000000", and 899999999
// gives "999999999".
std::string drawID() { return std::to_string(100000000 + randomBelow(900000000)); }

class SqliteStore final : public Store {
 public:
  ~SqliteStore() override;
  Result<SignIn> signIn(std::string_view pub, std::string_view asked,
                        const std::function<bool(const std::string&)>& allowed) override;
  Result<std::string> keyOf(std::string_view id) override;
  Result<int64_t> count() override;

 private:
  friend class Store;
  Error dbError(std::string_view what) const;
  // Returns the first column of the first row, or an empty string when there is no row. The caller
  // must hold `mu_`; taking it here would deadlock, since it is not recursive.
  Result<std::string> lookup(sqlite3_stmt* st, std::string_view arg);

  std::mutex mu_;
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* idOfKey_ = nullptr;
  sqlite3_stmt* keyOfId_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

}  // namespace

Error SqliteStore::dbError(std::string_view what) const {
  return Error("database " + file_.string() + ": " + std::string(what) + ": " +
               (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
  std::unique_ptr<SqliteStore> s(new SqliteStore());
  s->file_ = file;
  // Create the file owner-only before SQLite opens it: it links keys to IDs.
  {
    // Without O_TRUNC an existing database keeps its content, and the mode applies only when the
    // file is created. SQLite accepts the empty new file as an empty database.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error(sysError("open", file, errno)));
    ::close(fd);
  }
  // NOMUTEX turns off SQLite's own locking of the connection, so `mu_` has to serialize its use.
  if (sqlite3_open_v2(file.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail(s->dbError("open"));
  // Waits up to 5 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(s->db_, 5000);
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS bindings ("
      "  id TEXT PRIMARY KEY NOT NULL,"
      "  pub TEXT NOT NULL UNIQUE,"
      "  created INTEGER NOT NULL"
      ") WITHOUT ROWID;"
      "PRAGMA user_version=1;";
  char* msg = nullptr;
  if (sqlite3_exec(s->db_, setup, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return fail(Error("database " + file.string() + ": " + text));
  }
  struct {
    sqlite3_stmt** st;
    const char* sql;
  } prepared[] = {
      {&s->idOfKey_, "SELECT id FROM bindings WHERE pub = ?1"},
      {&s->keyOfId_, "SELECT pub FROM bindings WHERE id = ?1"},
      {&s->insert_,
       "INSERT INTO bindings (id, pub, created) VALUES (?1, ?2, strftime('%s','now'))"},
      {&s->count_, "SELECT count(*) FROM bindings"},
  };
  for (auto& p : prepared)
    if (sqlite3_prepare_v3(s->db_, p.sql, -1, SQLITE_PREPARE_PERSISTENT, p.st, nullptr) !=
        SQLITE_OK)
      return fail(s->dbError("prepare"));
  return std::unique_ptr<Store>(std::move(s));
}

// Statements go first, because sqlite3_close refuses to close a connection that still has some.
// After a failed open some are null, which finalize ignores.
SqliteStore::~SqliteStore() {
  for (auto* st : {idOfKey_, keyOfId_, insert_, count_}) sqlite3_finalize(st);
  if (db_) sqlite3_close(db_);
}

Result<std::string> SqliteStore::lookup(sqlite3_stmt* st, std::string_view arg) {
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  std::string out;
  if (rc == SQLITE_ROW) {
    auto* text = sqlite3_column_text(st, 0);
    out.assign(reinterpret_cast<const char*>(text), sqlite3_column_bytes(st, 0));
  } else if (rc != SQLITE_DONE) {
    sqlite3_reset(st);
    return fail(dbError("read"));
  }
  // The text was copied above because the reset invalidates it; resetting also ends the read, so
  // no old snapshot stays open.
  sqlite3_reset(st);
  return out;
}

Result<Store::SignIn> SqliteStore::signIn(std::string_view pub, std::string_view asked,
                                    const std::function<bool(const std::string&)>& allowed) {
  std::lock_guard g(mu_);
  SignIn r;
  if (!asked.empty()) {
    auto owner = lookup(keyOfId_, asked);
    if (!owner) return fail(owner.error());
    if (!owner->empty()) {
      if (*owner != pub) {
        r.mismatch = true;
        return r;
      }
      r.id = std::string(asked);
      return r;
    }
  }
  // An asked ID that nobody owns is not granted; the key gets its own ID or a drawn one.
  auto mine = lookup(idOfKey_, pub);
  if (!mine) return fail(mine.error());
  if (!mine->empty()) {
    r.id = *mine;
    return r;
  }
  for (int i = 0; i < kDrawAttempts; ++i) {
    std::string id = drawID();
    if (!allowed(id)) continue;
    sqlite3_reset(insert_);
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, pub.data(), static_cast<int>(pub.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (rc == SQLITE_DONE) {
      r.id = std::move(id);
      r.created = true;
      return r;
    }
    if (rc != SQLITE_CONSTRAINT) return fail(dbError("write"));
    // Either the drawn ID was taken, or another connection just bound this key.
    auto again = lookup(idOfKey_, pub);
    if (!again) return fail(again.error());
    // Still no ID for the key means the drawn ID collided, so the loop draws another.
    if (!again->empty()) {
      r.id = *again;
      return r;
    }
  }
  return fail(Error("database " + file_.string() + ": no free ID found"));
}

Result<std::string> SqliteStore::keyOf(std::string_view id) {
  std::lock_guard g(mu_);
  return lookup(keyOfId_, id);
}

Result<int64_t> SqliteStore::count() {
  std::lock_guard g(mu_);
  sqlite3_reset(count_);
  if (sqlite3_step(count_) != SQLITE_ROW) {
    sqlite3_reset(count_);
    return fail(dbError("read"));
  }
  int64_t n = sqlite3_column_int64(count_, 0);
  sqlite3_reset(count_);
  return n;
}

}  // namespace tazu::idserver
