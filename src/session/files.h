// Files and print jobs in a session, on both sides: the file-transfer
// engine on "files", the host's print watcher, and the reports that reach
// the page ("transfer", and "printjob" for a print job that arrived whole).
//
// The engine is made at admission when files or print are granted, before
// the other side learns of it, and lives until the session's end; it is then
// closed and destroyed on a task of its own: the engine's streaming threads
// call back into the session, so the last reference must never be dropped
// on one of them.
//
// A viewer hooks "files" before "hello" (`hold`): the host may send as soon
// as it has granted, before the viewer has read "granted", so messages that
// come before the engine are kept (a bounded few) and handed to it first.
//
// A host with print watches the spool folder; each finished job is sent and
// its spool file deleted once its transfer has ended.
//
// Threads: `hold` and `start` on the session's run task, `close` from the
// session's end, `transfer` on any thread. The "files" hook runs on that
// channel's thread, the engine's reports on its own threads, the print
// watcher on a task of the session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "session/session.h"

namespace tazu::files {
struct Event;
}

namespace tazu::session {

class Files {
 public:
  // `s` owns this part and outlives it.
  explicit Files(Session& s) : s_(s) {}
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Viewer, before "hello": hooks "files" and keeps what comes before the engine.
  void hold();
  // At admission: makes the engine when `e` grants files or print, and
  // hands it every "files" message (those kept first). Nothing once closed.
  void start(const Session::Extras& e);
  // Host with print: the spool folder's watcher, as a task of the session.
  void watchPrinter();
  // The engine, or null.
  std::shared_ptr<files::Transfer> transfer() const;
  // From the session's end: closes the engine and lets it go on a task.
  void close();

 private:
  struct Gate;
  // The gate, made at the first call; the "files" hook is set on it once.
  std::shared_ptr<Gate> gate();
  // The watcher found a finished print job.
  void printJob(const std::filesystem::path& path, const std::string& name);
  // A report of the engine.
  void event(const files::Event& e);

  Session& s_;
  mutable std::mutex mu_;
  bool closed_ = false;                        // guarded by mu_: close has run
  std::shared_ptr<files::Transfer> transfer_;  // guarded by mu_
  // What the "files" hook hands messages to (its own lock; guarded by mu_).
  std::shared_ptr<Gate> gate_;
  // Host: the spool files of print jobs being sent, by transfer id, and the
  // ids of print jobs that ended before printJob recorded them (guarded by mu_).
  std::map<uint32_t, std::filesystem::path> printing_;
  std::set<uint32_t> printOver_;
};

}  // namespace tazu::session
