// The bindings of IDs to device keys, kept in one SQLite file.
//
// Each nine-digit ID belongs to exactly one public key and each key to
// exactly one ID, for good: the table has both columns unique, so a key that
// signs in again (after losing its "id.txt", after a server restart) gets
// the ID it had. New IDs are drawn at random from the whole range (first
// digit not 0) and retried on the rare collision. Every statement is
// prepared once with bound parameters. The store is safe to use from any
// thread (one lock around the connection); each call is one short
// transaction.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tazu::idserver {

class Store {
 public:
  // Opens (creating when missing, mode 0600) the database file.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The outcome of a sign-in with key `pub` asking for `asked` (may be empty).
  struct SignIn {
    std::string id;         // the ID bound to the key (empty when mismatch)
    bool mismatch = false;  // `asked` belongs to another key
    bool created = false;   // the key had no ID; `id` was just drawn
  };
  // Resolves the ID of a signing-in key: the asked ID when it is the key's,
  // else the key's ID, else a new random ID for which `allowed` holds.
  Result<SignIn> signIn(std::string_view pub, std::string_view asked,
                        const std::function<bool(const std::string&)>& allowed);

  // The key bound to `id`, or empty.
  Result<std::string> keyOf(std::string_view id);
  // Number of bindings.
  Result<int64_t> count();

 private:
  Store() = default;
  Error dbError(std::string_view what) const;
  Result<std::string> lookup(sqlite3_stmt* st, std::string_view arg);

  std::mutex mu_;
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* idOfKey_ = nullptr;
  sqlite3_stmt* keyOfId_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

}  // namespace tazu::idserver
