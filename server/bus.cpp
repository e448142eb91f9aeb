/*
 * Shares through Redis which node holds which id, which nodes are alive, and texts sent from one
 * node to another. Claims and node marks are keys that expire, so a node that stops renewing them
 * drops out by itself. Commands go through run(), which borrows a connection from a pool guarded
 * by poolMu_. The subscription has its own connection and thread, and subMu_ guards the descriptor
 * through which stop() wakes it.
 */
#include "server/bus.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <charconv>

#include "base/log.h"

namespace tazu::idserver {
namespace {

using namespace std::chrono_literals;

// Deletes the claim only when it is still this connection's.
constexpr char kRelease[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";
// The claim's value when its node is alive, else nil.
constexpr char kHolder[] =
    "local v = redis.call('GET', KEYS[1]) "
    "if not v then return false end "
    "local node = string.match(v, '^(%S+) ') "
    "if node and redis.call('EXISTS', 'tazu:node:' .. node) == 1 then return v end "
    "return false";

std::string idKey(const std::string& id) { return "tazu:id:" + id; }
// kHolder spells out this prefix itself, so the two must change together.
std::string nodeKey(const std::string& node) { return "tazu:node:" + node; }
std::string channel(const std::string& node) { return "tazu:to:" + node; }

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Only queues the command; redisGetReply sends it. The lengths go along so that arguments may hold
// any bytes, zeros included.
void append(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
}

}  // namespace

void Bus::ContextFree::operator()(redisContext* c) const { redisFree(c); }

// The first connection is pooled before the heartbeat, which then reuses it. The node is marked
// alive before the caller gets the Bus, because kHolder ignores claims of unmarked nodes.
Result<std::unique_ptr<Bus>> Bus::open(const std::string& address, std::string node) {
  std::unique_ptr<Bus> b(new Bus(address, std::move(node)));
  auto c = b->connect();
  if (!c) return fail(c.error());
  b->idle_.push_back(std::move(*c));
  if (auto s = b->heartbeat(); !s) return fail(s.error());
  return b;
}

Bus::~Bus() { stop(); }

// The stop request must come before the lock, to pair with the check in subscribe(). Shutting the
// socket down ends a blocked read, which the stop request alone would not. After the join a second
// call does nothing.
void Bus::stop() {
  if (sub_.joinable()) {
    sub_.request_stop();
    {
      std::lock_guard g(subMu_);
      if (subFd_ >= 0) ::shutdown(subFd_, SHUT_RDWR);
    }
    subCv_.notify_all();
    sub_.join();
  }
}

Result<Bus::Context> Bus::connect() const {
  timeval tv{1, 0};
  redisContext* raw = nullptr;
  std::string where;
  if (address_.starts_with("redis://")) {
    std::string rest = address_.substr(8);
    if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
    auto colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
    int port = 6379;
    if (colon != std::string::npos) {
      auto p = rest.substr(colon + 1);
      std::from_chars(p.data(), p.data() + p.size(), port);
    }
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    raw = redisConnectWithTimeout(host.c_str(), port, tv);
  } else {
    std::string path = address_.starts_with("unix:") ? address_.substr(5) : address_;
    raw = redisConnectUnixWithTimeout(path.c_str(), tv);
  }
  // Takes ownership before the check, so a context that failed to connect is freed too.
  Context c(raw);
  if (!c || c->err)
    return fail(Error("Redis: can't connect: " + std::string(c ? c->errstr : "out of memory")));
  timeval op{2, 0};
  redisSetTimeout(c.get(), op);
  return c;
}

// Sends the commands as one pipeline. On success replies has one entry per command, in order; a
// nil becomes an empty string, so positions still match.
Status Bus::run(const std::vector<std::vector<std::string>>& commands,
                std::vector<std::string>* replies) {
  for (int attempt = 0;; ++attempt) {
    Context c;
    {
      std::lock_guard g(poolMu_);
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    bool pooled = c != nullptr;
    if (!c) {
      auto fresh = connect();
      if (!fresh) return fail(fresh.error());
      c = std::move(*fresh);
    }
    for (const auto& cmd : commands) append(c.get(), cmd);
    std::string error;
    bool broken = false;
    if (replies) replies->clear();
    for (size_t i = 0; i < commands.size(); ++i) {
      void* out = nullptr;
      if (redisGetReply(c.get(), &out) != REDIS_OK) {
        broken = true;
        error = c->errstr;
        break;
      }
      Reply r(static_cast<redisReply*>(out));
      // A refused command does not end the loop: the remaining replies must be read before the
      // connection can serve another call. The first error is the one reported.
      if (r->type == REDIS_REPLY_ERROR) {
        if (error.empty()) error = std::string(r->str, r->len);
      } else if (replies) {
        if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
          replies->emplace_back(r->str, r->len);
        else if (r->type == REDIS_REPLY_INTEGER)
          replies->push_back(std::to_string(r->integer));
        else
          replies->emplace_back();
      }
    }
    if (!broken) {
      std::lock_guard g(poolMu_);
      idle_.push_back(std::move(c));
    } else if (pooled && attempt == 0) {
      // Redis may have carried out part of the first sending, so a repeated batch can take effect
      // twice.
      continue;  // the pooled connection broke (Redis restarted): once more on a new one
    }
    if (!error.empty()) return fail(Error("Redis: " + error));
    return ok();
  }
}

// Takes the id over whoever holds it and returns the value replaced, or an empty string if there
// was none. Node "n1" with token "t7" stores "n1 t7".
Result<std::string> Bus::claim(const std::string& id, const std::string& token) {
  std::vector<std::string> r;
  if (auto s =
          run({{"SET", idKey(id), node_ + " " + token, "EX", std::to_string(kClaimSeconds), "GET"}},
              &r);
      !s)
    return fail(s.error());
  return r.empty() ? std::string() : r[0];
}

// Renews the expiry of many claims in one round trip. It overwrites without asking who holds them
// now.
Status Bus::claimAll(const std::vector<std::pair<std::string, std::string>>& held) {
  if (held.empty()) return ok();
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(held.size());
  for (const auto& [id, token] : held)
    cmds.push_back({"SET", idKey(id), node_ + " " + token, "EX", std::to_string(kClaimSeconds)});
  return run(cmds);
}

// Succeeds also when the claim has passed to another connection and nothing is deleted.
Status Bus::release(const std::string& id, const std::string& token) {
  return run({{"EVAL", kRelease, "1", idKey(id), node_ + " " + token}});
}

// Splits at the first space, so "n1 t7" gives "n1" and "t7"; a node name must therefore contain no
// space. Both parts are empty when nobody holds the id or the holder's node is no longer alive.
Result<std::pair<std::string, std::string>> Bus::holder(const std::string& id) {
  std::vector<std::string> r;
  if (auto s = run({{"EVAL", kHolder, "1", idKey(id)}}, &r); !s) return fail(s.error());
  std::pair<std::string, std::string> out;
  if (!r.empty() && !r[0].empty()) {
    auto sp = r[0].find(' ');
    if (sp != std::string::npos) out = {r[0].substr(0, sp), r[0].substr(sp + 1)};
  }
  return out;
}

// Must be repeated within kNodeSeconds, or the mark expires and holder() treats this node's claims
// as absent.
Status Bus::heartbeat() {
  return run({{"SET", nodeKey(node_), "1", "EX", std::to_string(kNodeSeconds)}});
}

Result<std::vector<bool>> Bus::alive(const std::vector<std::string>& nodes) {
  std::vector<bool> out;
  if (nodes.empty()) return out;
  std::vector<std::vector<std::string>> cmds;
  for (const auto& n : nodes) cmds.push_back({"EXISTS", nodeKey(n)});
  std::vector<std::string> r;
  if (auto s = run(cmds, &r); !s) return fail(s.error());
  for (const auto& v : r) out.push_back(v == "1");
  return out;
}

// Success means Redis took the text, not that the node was subscribed to receive it.
Status Bus::publish(const std::string& node, const std::string& text) {
  return run({{"PUBLISH", channel(node), text}});
}

// Both callbacks run on the subscription thread, so they hold up later messages and must not call
// stop(), which would join its own thread.
void Bus::listen(std::function<void(std::string)> on, std::function<void()> reconnected) {
  on_ = std::move(on);
  reconnected_ = std::move(reconnected);
  sub_ = std::jthread([this](std::stop_token stop) { subscribe(stop); });
}

void Bus::subscribe(std::stop_token stop) {
  bool first = true, lost = false;
  auto pause = [&] {
    std::unique_lock l(subMu_);
    // The condition is never true, so this lasts the full second unless a stop is requested.
    subCv_.wait_for(l, stop, 1s, [] { return false; });
  };
  while (!stop.stop_requested()) {
    auto c = connect();
    if (!c) {
      if (!lost) logLine("tazu-idserver: bus: " + c.error().text() + "; trying again every second");
      lost = true;
      pause();
      continue;
    }
    {
      std::lock_guard g(subMu_);
      // Checked under the lock: either the stop is seen here, or stop() finds the descriptor and
      // shuts it down.
      if (stop.stop_requested()) break;
      subFd_ = (*c)->fd;  // from now on the destructor can end the reads below
    }
    // No time-out on the subscription's reads: it waits for messages.
    redisSetTimeout(c->get(), timeval{0, 0});
    append(c->get(), {"SUBSCRIBE", channel(node_)});
    void* out = nullptr;
    if (redisGetReply(c->get(), &out) != REDIS_OK) {
      {
        std::lock_guard g(subMu_);
        subFd_ = -1;
      }
      lost = true;
      pause();
      continue;
    }
    freeReplyObject(out);
    if (lost) logLine("tazu-idserver: bus: connected again");
    // Skipped only when the very first attempt succeeds. Redis does not keep messages published
    // while nobody was subscribed, so this tells the owner that some may have been missed.
    if (!first || lost) reconnected_();
    first = false;
    lost = false;
    for (;;) {
      out = nullptr;
      if (redisGetReply(c->get(), &out) != REDIS_OK) break;
      Reply r(static_cast<redisReply*>(out));
      // A published message arrives as three elements: the kind, the channel and the text.
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
          r->element[2]->type == REDIS_REPLY_STRING)
        on_(std::string(r->element[2]->str, r->element[2]->len));
    }
    {
      std::lock_guard g(subMu_);
      // Cleared before the context closes the descriptor, so stop() cannot shut down an unrelated
      // socket that got the same number.
      subFd_ = -1;
    }
    if (stop.stop_requested()) break;
    logLine("tazu-idserver: bus: lost the connection to Redis; reconnecting");
    lost = true;
    pause();
  }
}

}  // namespace tazu::idserver
