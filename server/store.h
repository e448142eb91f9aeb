// The bindings of IDs to device keys, and the IDs an operator has blocked.
//
// Each nine-digit ID belongs to exactly one public key and each key to
// exactly one ID, for good: both columns are unique, so a key that signs in
// again (after losing its "id.txt", after a server restart, on another node)
// gets the ID it had. New IDs are drawn at random from the whole range
// (first digit not 0) and retried on the rare collision. Binding is one
// statement that the unique columns make atomic, so concurrent sign-ins of
// one key, through one process or several sharing the database, all get the
// same ID. Every statement has bound parameters.
//
// Two stores: one SQLite file (one node, the default) and PostgreSQL (any
// number of nodes sharing it). Both are safe to use from any thread; each
// call is one short transaction and may block for its round trip.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tazu::idserver {

class Store {
 public:
  // SQLite: opens (creating when missing, mode 0600) the database file.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  // PostgreSQL: `conninfo` is a libpq connection string or URI
  // ("postgresql://user@host/db" or "host=... dbname=..."). The schema is
  // created or upgraded before this returns.
  static Result<std::unique_ptr<Store>> openPostgres(const std::string& conninfo);

  virtual ~Store() = default;

  // The outcome of a sign-in with key `pub` asking for `asked` (may be empty).
  struct SignIn {
    std::string id;         // the ID bound to the key (empty when mismatch)
    bool mismatch = false;  // `asked` belongs to another key
    bool created = false;   // the key had no ID; `id` was just drawn
  };
  // Resolves the ID of a signing-in key: the asked ID when it is the key's,
  // else the key's ID, else a new random ID for which `allowed` holds.
  virtual Result<SignIn> signIn(std::string_view pub, std::string_view asked,
                                const std::function<bool(const std::string&)>& allowed) = 0;

  // The key bound to `id`, or empty.
  virtual Result<std::string> keyOf(std::string_view id) = 0;
  // Number of bindings.
  virtual Result<int64_t> count() = 0;

  // The IDs blocked in the store itself (beside the --block flags). `changed`
  // gets the whole list now (when the store keeps one) and again after every
  // change, on a thread of the store, until the store is destroyed. The
  // SQLite store keeps none.
  using BlockedList = std::set<std::string>;
  virtual void watchBlocked(std::function<void(BlockedList)> changed) { (void)changed; }
};

}  // namespace tazu::idserver
