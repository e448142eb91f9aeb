// The session manager: the map of live sessions, the routing of signalling
// messages, ringing and being rung.
#include "session/manager.h"

#include <condition_variable>
#include <cstdlib>

#include "base/log.h"
#include "codec/encode.h"
#include "files/transfer.h"
#include "input/input.h"
#include "session/id.h"

namespace tazu::session {

// Counts the sessions that still exist (ended or not), so that the manager
// outlives every task that refers to it.
struct Manager::Live {
  std::mutex mu;
  std::condition_variable_any cv;
  // Guarded by `mu`; raised by `liveToken` and lowered when the last copy of a token goes.
  size_t n = 0;
};

Manager::Manager(Options opts)
    : opts_(std::move(opts)),
      prompts_(NewPrompts(opts_.clock)),
      name_(opts_.Name),
      live_(std::make_shared<Live>()) {}

// Ends every session, then waits up to `limits.shutdown` for the count of live ones to reach zero.
// Sessions hold a reference to this manager, so returning while one still runs would leave it
// using freed memory; the program is aborted instead.
Manager::~Manager() {
  EndAll();
  const Instant deadline = opts_.clock.now() + opts_.limits.shutdown;
  std::unique_lock lock(live_->mu);
  if (opts_.clock.waitUntil(live_->cv, lock, deadline, {}, [this] { return live_->n == 0; })) return;
  const size_t left = live_->n;
  lock.unlock();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.limits.shutdown).count();
  logLine("session manager: " + std::to_string(left) + (left == 1 ? " session" : " sessions") +
          " still running " + std::to_string(ms) + " ms after being ended; stopping the program");
  std::abort();
}

std::unique_ptr<Manager> NewManager(Options opts) { return std::make_unique<Manager>(std::move(opts)); }

// The token points at nothing and exists for its deleter, which `shared_ptr` runs even for a null
// pointer once the last copy is gone. The deleter captures `live_` by value, not `this`: as soon
// as the count is zero the destructor may finish, and the notify that follows still needs a valid
// condition variable.
std::shared_ptr<void> Manager::liveToken() {
  {
    std::lock_guard g(live_->mu);
    ++live_->n;
  }
  return std::shared_ptr<void>(nullptr, [live = live_](void*) {
    {
      std::lock_guard g(live->mu);
      --live->n;
    }
    live->cv.notify_all();
  });
}

void Manager::SetName(std::string name) {
  std::lock_guard g(nameMu_);
  name_ = std::move(name);
}

std::string Manager::Name() const {
  std::lock_guard g(nameMu_);
  return name_;
}

void Manager::emit(std::string_view name, const Json& payload) const {
  // Without an `Emit` hook, events are dropped.
  if (opts_.Emit) opts_.Emit(name, payload);
}

std::vector<codec::Codec> Manager::hostCodecs() {
  // The codecs are looked up at the first call, and callers arriving meanwhile wait for it. After
  // that `codecs_` no longer changes, so it is read without a lock.
  std::call_once(codecsOnce_, [this] { codecs_ = codec::Available(); });
  return codecs_;
}

Result<std::shared_ptr<Session>> Manager::get(std::string_view sid) const {
  std::lock_guard g(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return fail(Error(std::string(kSessionEnded)));
  // The caller gets a share of its own, so the session stays valid after the lock is dropped even
  // if it is removed from the map.
  return it->second;
}

// The slot is swapped under the lock but the replaced session is ended after it, since `mu_` is
// not recursive and ending a session may lead back to `remove`.
void Manager::add(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard g(mu_);
    auto& slot = sessions_[s->sid()];
    replaced = std::move(slot);
    slot = s;
  }
  // The server names each session once; an earlier one under the same ID
  // can no longer be reached, so it must not run on unseen.
  if (replaced) replaced->end(std::string(kConnectionLost));
}

void Manager::remove(const Session& s) {
  std::shared_ptr<Session> gone;  // released after the lock: it may be the last reference
  {
    std::lock_guard g(mu_);
    auto it = sessions_.find(s.sid());
    // Compares the object as well as the ID. If session A under "s1" was replaced by B, removing A
    // finds B in the slot and must leave it there.
    if (it == sessions_.end() || it->second.get() != &s) return;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
}

// The order of the checks matters. A "request" creates its session, so it comes before the lookup;
// messages for an unknown session are dropped. "error", "start" and "denied" are handled here even
// when a link exists, while everything else goes to the link once there is one. An "end" therefore
// finishes the session here only before the link is made.
void Manager::Handle(const peer::Msg& msg) {
  if (msg.T == "error" && msg.SID.empty()) return;  // sign-in's or a request's
  if (msg.T == "request") {
    request(msg);
    return;
  }
  auto found = get(msg.SID);
  if (!found) return;
  std::shared_ptr<Session> s = std::move(*found);
  if (msg.T == "error") {
    s->end(serverMessage(msg.Code));
  } else if (msg.T == "start") {
    s->start(msg);
  } else if (msg.T == "denied") {
    s->end(std::string(kDenied));
  } else if (std::shared_ptr<peer::Link> l = s->link()) {
    l->Signal(msg);
  } else if (msg.T == "end") {
    s->end(endMessage(msg.Reason));
  }
}

bool Manager::roomToHost() const {
  const int max = opts_.MaxSessions ? opts_.MaxSessions() : kDefaultMaxSessions;
  std::lock_guard g(mu_);
  int hosting = 0;
  for (const auto& [sid, s] : sessions_)
    if (!s->viewer()) ++hosting;
  return hosting < max;
}

void Manager::request(const peer::Msg& msg) {
  if (msg.SID.empty()) return;
  // Refused before anything is made for it: the viewer reads the reason as
  // "Too many sessions".
  if (!roomToHost()) {
    (void)opts_.Signal.Send(peer::Msg{.T = peer::kMsgEnd, .SID = msg.SID, .Reason = peer::kReasonBusy});
    return;
  }
  // Shown as its nine digits; a "from" that is no ID is kept as it came, and
  // "start" then refuses the session.
  auto from = ParseID(msg.From);
  auto s = std::make_shared<Session>(
      *this, Session::Params{.sid = msg.SID, .viewer = false, .peerID = from ? *from : msg.From, .peerName = msg.Name});
  add(s);
  if (!opts_.Signal.Send(peer::Msg{.T = "allow", .SID = msg.SID})) s->end(std::string(kConnectionLost));
}

// Rings the other computer and returns the new session's ID. The session is made inside the `Ring`
// callback, so `made` stays null when the ring fails before a session is named.
Result<std::string> Manager::Connect(std::stop_token stop, std::string_view id,
                                     std::string_view password,
                                     const std::vector<std::string>& codecs, bool trust) {
  auto parsed = ParseID(id);
  if (!parsed) return fail(parsed.error());
  if (*parsed == opts_.Signal.ID()) return fail(Error(std::string(kOwnID)));
  std::vector<codec::Codec> wanted = codec::parseCodecs(codecs);
  // Added whatever the caller asked for, so the list is never empty.
  wanted.push_back(codec::Codec::Tiles);

  std::shared_ptr<Session> made;
  Status rung = opts_.Signal.Ring(stop, *parsed, Name(), true, [&](const std::string& sid) {
    // On the client's reading task, before any later message of the session.
    made = std::make_shared<Session>(*this, Session::Params{.sid = sid,
                                                            .viewer = true,
                                                            .peerID = *parsed,
                                                            .password = std::string(password),
                                                            .codecs = wanted,
                                                            .trust = trust});
    add(made);
  });
  if (rung && made) {
    // The session is already in the map and may have ended before `Ring` returned; its ID is
    // returned all the same.
    if (!made->ended()) made->changed();
    return made->sid();
  }
  // Only an error from the server has a code to turn into a sentence; other failures, including a
  // stop, share the general one.
  if (!rung && rung.error().is(peer::kServerError)) return fail(Error(serverMessage(rung.error().code())));
  return fail(Error(std::string(kNotConnectedSentence)));
}

std::vector<Info> Manager::Sessions() const {
  std::vector<Info> out;
  std::lock_guard g(mu_);
  out.reserve(sessions_.size());
  // Runs with `mu_` held, so `snapshot` must not call anything that takes that lock.
  for (const auto& [sid, s] : sessions_) out.push_back(s->snapshot());
  return out;
}

void Manager::End(std::string_view sid) {
  if (auto s = get(sid)) (*s)->close("user");
}

// Closes from a copy, outside the lock: a close may lead to `remove`, which takes `mu_` and would
// change the map during the walk.
void Manager::EndAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard g(mu_);
    for (const auto& [sid, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) s->close("user");
}

bool Manager::Answer(std::string_view sid, bool allow, const session::Rights& rights) {
  return prompts_->Reply(sid, session::Answer{.Allow = allow, .Rights = rights});
}

// ---------------------------------------------------------------- the page's operations

Status Manager::Input(std::string_view sid, const Json& event) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  if (!(*s)->snapshot().Rights.Control) return ok();  // dropped without a word
  // Only well-formed events leave, in their one wire form.
  auto e = input::eventFromJson(event);
  if (!e) return fail(e.error());
  std::shared_ptr<peer::Link> l = (*s)->link();
  peer::Channel* ch = l ? l->Channel("input") : nullptr;
  // The right to control does not guarantee a link, which may be missing or have no "input"
  // channel.
  if (!ch) return fail(Error(std::string(kConnectionLost)));
  return ch->send(asBytes(input::encodeEvent(*e)), true);
}

void Manager::RequestKey(std::string_view sid) {
  auto s = get(sid);
  // An unknown session, the host's side and a session without a link are all ignored, as there is
  // nobody to ask for a key frame.
  if (!s || !(*s)->viewer() || !(*s)->link()) return;
  (void)(*s)->send(ctlMsg{.T = ctl::kKey});
}

Status Manager::ShowDisplay(std::string_view sid, std::string_view id) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  // Success means the request was sent, not that the monitor changed. The host ignores an ID it
  // does not know and answers with "display" after a switch.
  return (*s)->send(ctlMsg{.T = ctl::kDisplay, .Display = std::string(id)});
}

Status Manager::SetSound(std::string_view sid, bool on) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  (*s)->setSound(on);
  return ok();
}

Status Manager::Restart(std::string_view sid) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  // The host skips a "restart" it did not grant without replying, so the refusal has to be told
  // here.
  if (!(*s)->snapshot().Rights.Restart) return fail(Error(std::string(kNoRestart)));
  return (*s)->send(ctlMsg{.T = ctl::kRestart});
}

Result<chat::Message> Manager::Chat(std::string_view sid, std::string_view text) {
  auto s = get(sid);
  if (!s) return fail(s.error());
  return (*s)->chat(text);
}

std::vector<chat::Message> Manager::ChatLog(std::string_view sid) const {
  auto s = get(sid);
  // An unknown session gives an empty log, where `Chat` gives an error.
  if (!s) return {};
  return (*s)->chatLog();
}

Result<std::shared_ptr<files::Transfer>> Manager::Transfer(std::string_view sid) const {
  auto s = get(sid);
  if (!s) return fail(s.error());
  std::shared_ptr<files::Transfer> t = (*s)->transfer();
  // A session that is ending closes its engine before the manager lets go of
  // it: in between, the session has ended, whatever its rights were.
  if (!t) return fail(Error(std::string((*s)->ended() ? kSessionEnded : kNoFiles)));
  return t;
}

}  // namespace tazu::session
