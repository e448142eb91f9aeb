// What the parts of a session (admission, viewer, host, screen, files,
// clipboard) use of the session they belong to: the control channel, the
// record the page sees, its tasks, clock and stop token, its events and its
// end. `Session` is the one real port; a test hands a part a port of its
// own (a queue of control messages and a record in memory) and runs the
// part's rules without a link, an ID server or a desktop.
//
// Threads: every operation may be called from any thread, as on `Session`
// (session/session.h), whose comments describe each of them in full.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "session/ctl.h"

namespace tazu::session {

struct Info;

class Port {
 public:
  virtual ~Port() = default;

  virtual const std::string& sid() const = 0;
  // The port as its owner shares it: channel hooks hold it weakly, tasks
  // that use it strongly (empty when no shared_ptr owns the port).
  virtual std::weak_ptr<Port> weak() = 0;
  // Every wait and time-out of the session.
  virtual Clock& clock() const = 0;
  // Fires when the session has ended.
  virtual std::stop_token token() const = 0;

  // Encodes and sends one control message.
  virtual Status send(const ctlMsg& m) = 0;
  // The next control message of one of `types` before `deadline` (others are
  // dropped); fails with the sentence the session ends with.
  virtual Result<ctlMsg> waitCtl(Instant deadline, std::initializer_list<std::string_view> types) = 0;
  // The next control message for a control loop; empty once `stop` fires.
  virtual std::optional<ctlMsg> nextCtl(std::stop_token stop) = 0;

  // A copy of the record.
  virtual Info snapshot() const = 0;
  // Applies `change` to the record and tells the page.
  virtual void set(const std::function<void(Info&)>& change) = 0;
  // Raises an event on the page.
  virtual void emit(std::string_view name, const Json& payload) = 0;
  // Starts a task of the session; it must stop on the token it is given.
  virtual void spawn(std::function<void(std::stop_token)> task) = 0;

  // Tells the other side why (as "denied") and ends the session with `reason`.
  virtual void deny(const std::string& reason) = 0;
  // Ends the session once with `error` (empty: no error).
  virtual void end(const std::string& error) = 0;
};

}  // namespace tazu::session
