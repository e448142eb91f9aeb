#include "files/transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/encoding.h"
#include "base/files.h"
#include "base/sync.h"
#include "base/time.h"

namespace tazu::files {

namespace {

// The only state that is not final. finish, room and acked test for it to tell whether a transfer
// can still change.
constexpr std::string_view kGoing = "going";
constexpr std::string_view kDone = "done";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kCancelled = "cancelled";

// Entries per 'l' message are gathered up to this many bytes of JSON, well
// below what one channel message may hold.
constexpr size_t kListPart = 192 * 1024;
// Stands for "no time known". toJson writes it for an unset time, and entryFromJson leaves the
// time unset for any date in year 1.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

// Every JSON body decoded into one record; absent keys stay empty.
struct detail::Record {
  uint32_t id = 0;
  std::string path, name, sha256, error;
  int64_t size = 0;
  int64_t done = 0;
  bool print = false;
  bool more = false;
  bool end = false;
  // Stays null when the key is absent, so answered tests for an array before it walks the entries.
  Json entries;
};

namespace {

using detail::Record;

std::optional<Record> decode(std::span<const uint8_t> body) {
  auto j = parseWireJson(asText(body));
  if (!j || !j->is_object()) return std::nullopt;
  Record r;
  int64_t id = 0;
  if (!readInt(*j, "id", id) || id < 0 || id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  r.id = static_cast<uint32_t>(id);
  if (!readString(*j, "path", r.path) || !readString(*j, "name", r.name) ||
      !readString(*j, "sha256", r.sha256) || !readString(*j, "error", r.error) ||
      !readInt(*j, "size", r.size) || !readInt(*j, "done", r.done) || !readBool(*j, "print", r.print) || !readBool(*j, "more", r.more) ||
      !readBool(*j, "end", r.end))
    return std::nullopt;
  if (auto it = j->find("entries"); it != j->end()) {
    if (!it->is_null() && !it->is_array()) return std::nullopt;
    r.entries = *it;
  }
  return r;
}

// Trailing slashes are ignored: "/home/a/" gives "a". For "/" alone the result is empty.
std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Highest byte first, the order in which data puts the id together again: 0x01020304 is sent as 01
// 02 03 04.
void putID(uint8_t* p, uint32_t id) {
  p[0] = static_cast<uint8_t>(id >> 24);
  p[1] = static_cast<uint8_t>(id >> 16);
  p[2] = static_cast<uint8_t>(id >> 8);
  p[3] = static_cast<uint8_t>(id);
}

// A running SHA-256 of a file as it goes by. OpenSSL's uses the
// processor's SHA instructions where it has them: several times the speed
// of a portable one, and every byte of a transfer is hashed on both sides.
// A digest that could not be made is empty, which matches no file's.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const uint8_t* data, size_t size) {
    // One failed step leaves ok_ false for good, so hexDigest returns "" instead of the digest of
    // only some of the bytes.
    if (ok_) ok_ = EVP_DigestUpdate(ctx_, data, size) == 1;
  }
  // Lower-case hex of the digest; "" when it failed. Call once.
  std::string hexDigest() {
    uint8_t sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, sum, &size) != 1 || size != 32) return {};
    // The context is used up by the final step; a second call returns "".
    ok_ = false;
    return hex(std::span<const uint8_t>(sum, size));
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

}  // namespace

Json toJson(const Event& e) {
  Json j;
  j["id"] = e.ID;
  j["name"] = e.Name;
  j["out"] = e.Out;
  j["print"] = e.Print;
  j["size"] = e.Size;
  j["done"] = e.Done;
  j["state"] = e.State;
  putIfSet(j, "path", e.Path);
  putIfSet(j, "error", e.Error);
  return j;
}

Json toJson(const Entry& e) {
  Json j;
  j["dir"] = e.Dir;
  j["modified"] = e.Modified == WallTime{} ? std::string(kZeroTime) : formatRFC3339(e.Modified);
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["size"] = e.Size;
  return j;
}

Result<Entry> entryFromJson(const Json& j) {
  if (!j.is_object()) return fail("files: an entry is not an object");
  Entry e;
  std::string modified;
  // All five reads run while the list is built, before the loop looks at the first result. The
  // first failure in list order is the one returned.
  for (auto r : {readString(j, "name", e.Name), readString(j, "path", e.Path), readBool(j, "dir", e.Dir),
                 readInt(j, "size", e.Size), readString(j, "modified", modified)})
    if (!r) return fail(r.error());
  if (!modified.empty() && !modified.starts_with("0001-")) {
    // A date that cannot be parsed does not spoil the entry; its time just stays unset.
    if (auto t = parseRFC3339(modified)) e.Modified = *t;
  }
  return e;
}

struct Transfer::Outgoing {
  // Guarded by the engine's lock.
  Event ev;
  int64_t sent = 0;       // bytes handed to the channel
  int64_t acked = 0;      // bytes the receiver says it has written
  bool heard = false;     // an acknowledgement has come
  bool windowed = true;   // counted in the window (see kFirstAck)
  bool ending = false;    // all sent; waits for the receiver's word on the whole file
  bool stored = false;    // the receiver said it has stored the whole file
  fs::path path;          // while it waits for a stream (SendFile beyond kMaxOutgoing)
};

// Whoever removes it from in_ under the engine's lock, drop or ended, alone decides how it ends.
// The engine's lock and fileMu are taken one after the other, never nested.
struct Transfer::Incoming {
  Event ev;            // guarded by the engine's lock
  int64_t acked = 0;   // guarded by the engine's lock: "done" when last acknowledged
  fs::path dir;
  fs::path tmp;
  std::mutex fileMu;  // guards the fields below: Handle writes, Cancel or Close may drop
  // -1 once the file is closed. data may still hold the pointer after a drop and checks this
  // before it writes.
  int fd = -1;
  Sha256 sha;
};

// Filled by answered on behalf of a waiting List. Once complete is set, later parts for the same
// id are ignored.
struct Transfer::Listing {
  // Guarded by the engine's lock.
  std::vector<Entry> entries;
  std::string error;
  bool complete = false;
  tazu::Event answered;
};

// Held by unique_ptr so that its address stays the same when streams_ grows; the thread keeps a
// raw pointer to it.
struct Transfer::Stream {
  std::atomic<bool> finished{false};
  std::jthread thread;
};

std::shared_ptr<tazu::Event> Transfer::Wake::event() {
  std::lock_guard g(mu_);
  return ev_;
}

void Transfer::Wake::set() {
  std::shared_ptr<tazu::Event> fired;
  {
    std::lock_guard g(mu_);
    fired = std::exchange(ev_, std::make_shared<tazu::Event>());
  }
  fired->set();
}

Transfer::Transfer(peer::Channel& channel, Options options, Report report, Clock& clock)
    : ch_(channel), opt_(std::move(options)), report_(std::move(report)), clock_(clock) {
  ensureSodium();
}

// The threads use this object, so they must be over before its members go. Close asks them to
// stop, and the joins wait until they have.
Transfer::~Transfer() {
  Close();
  std::vector<std::unique_ptr<Stream>> streams;
  {
    std::lock_guard g(streamsMu_);
    streams.swap(streams_);
  }
  for (auto& s : streams)
    if (s->thread.joinable()) s->thread.join();
}

// The host gets odd ids from 3 (3, 5, 7) and the other side even ones from 2 (2, 4, 6), so both
// can start transfers at the same moment without choosing the same id.
uint32_t Transfer::newID() { return 2 + 2 * counter_.fetch_add(1) + (opt_.Host ? 1 : 0); }

// Call it with mu_ released and a copy of the event, as the callers here do; the callback can then
// take its time, or call back in, without holding up the engine.
void Transfer::report(const Event& e) {
  if (report_) report_(e);
}

Status Transfer::sendJson(char kind, const Json& j) {
  std::string msg(1, kind);
  msg += dumpCompact(j);
  return ch_.send(asBytes(msg), true);
}

// The name goes along only when a fetch is refused: the other side does not know the id yet and
// finds its request by name.
void Transfer::sendFailure(uint32_t id, std::string_view error, std::string_view name) {
  Json j;
  j["error"] = error;
  j["id"] = id;
  if (!name.empty()) j["name"] = name;
  (void)sendJson('X', j);
}

// ---- Sending

Result<uint32_t> Transfer::SendFile(const fs::path& path) {
  if (!opt_.Files) return fail(Error(std::string(kNotAllowed)));
  return send(path, false, newID(), {}, true);
}

Result<uint32_t> Transfer::SendPrintJob(const fs::path& path, const std::string& name) {
  if (!opt_.Host || !opt_.Print) return fail(Error(std::string(kNotAllowed)));
  return send(path, true, newID(), name, true);
}

std::string OpenFault(const fs::path& path, int err) {
  if (err == ENOENT || err == ENOTDIR) return std::string(kNoSuchFile);
  if (err == EACCES || err == EPERM) return std::string(kCantRead);
  return sysError("open", path, err);
}

namespace {

// Opens a regular file for reading; anything else is refused before it is
// opened. The path is first opened as a bare reference (O_PATH: a device, a
// named pipe or a socket sees no open), its type read from that, and the
// same file is then opened through the reference. A link counts as what it
// points to, as in a listing.
Result<int> openRegular(const fs::path& path) {
  int ref = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (ref < 0) return fail(Error(OpenFault(path, errno)));
  struct stat st {};
  if (::fstat(ref, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(ref);
    return fail(Error(std::string(kOnlyFiles)));
  }
  const std::string through = "/proc/self/fd/" + std::to_string(ref);
  int fd = ::open(through.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  const int err = errno;
  ::close(ref);
  if (fd < 0) return fail(Error(OpenFault(path, err)));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error(std::string(kOnlyFiles)));
  }
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

}  // namespace

Result<uint32_t> Transfer::send(const fs::path& path, bool print, uint32_t id, std::string name, bool wait) {
  bool now = false;
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(Error(std::string(kEnded)));
    now = sending_ < kMaxOutgoing;
    if (!now && !wait) return fail(Error(std::string(kTooMany)));
    if (now) ++sending_;  // held from here; given back on every way out
  }
  auto opened = openRegular(path);
  if (!opened) {
    if (now) {
      std::lock_guard g(mu_);
      --sending_;
    }
    return fail(opened.error());
  }
  const int fd = *opened;
  struct stat st {};
  (void)::fstat(fd, &st);

  auto out = std::make_shared<Outgoing>();
  if (name.empty()) name = path.filename().string();
  out->ev = {id, std::move(name), true, print, static_cast<int64_t>(st.st_size), 0,
             std::string(kGoing), {}, {}};
  {
    std::lock_guard g(mu_);
    if (closed_) {
      ::close(fd);
      if (now) --sending_;
      return fail(Error(std::string(kEnded)));
    }
    out_[id] = out;
    if (!now) {
      // Offered once a stream ends; opened again then, so that waiting
      // files hold no descriptor.
      out->path = path;
      waiting_.push_back(out);
    }
  }
  if (!now) {
    ::close(fd);
    startWaiting();  // a stream may have ended since the look above
    return id;
  }
  if (auto s = start(out, fd); !s) {
    std::lock_guard g(mu_);
    out_.erase(id);
    return fail(s.error());
  }
  return id;
}

Status Transfer::start(const std::shared_ptr<Outgoing>& out, int fd) {
  auto giveBack = [&] {
    ::close(fd);
    std::lock_guard g(mu_);
    --sending_;
  };
  Json offer;
  {
    std::lock_guard g(mu_);
    offer["id"] = out->ev.ID;
    offer["name"] = out->ev.Name;
    offer["print"] = out->ev.Print;
    offer["size"] = out->ev.Size;
  }
  if (auto s = sendJson('O', offer); !s) {
    giveBack();
    return s;
  }
  std::lock_guard g(streamsMu_);
  if (stop_.stop_requested()) {  // closing: no stream starts any more
    giveBack();
    return fail(Error(std::string(kEnded)));
  }
  std::erase_if(streams_, [](const std::unique_ptr<Stream>& s) {
    if (!s->finished.load()) return false;
    s->thread.join();
    return true;
  });
  auto s = std::make_unique<Stream>();
  Stream* raw = s.get();
  s->thread = std::jthread([this, raw, out, fd, stop = stop_.get_token()] {
    stream(stop, out, fd);
    {
      std::lock_guard g(mu_);
      --sending_;
    }
    startWaiting();
    raw->finished.store(true);
  });
  streams_.push_back(std::move(s));
  return ok();
}

void Transfer::startWaiting() {
  for (;;) {
    std::shared_ptr<Outgoing> next;
    fs::path path;
    {
      std::lock_guard g(mu_);
      if (closed_ || sending_ >= kMaxOutgoing) return;
      while (!waiting_.empty() && !next) {
        std::shared_ptr<Outgoing> o = std::move(waiting_.front());
        waiting_.pop_front();
        if (o->ev.State == kGoing) next = std::move(o);  // not cancelled while it waited
      }
      if (!next) return;
      ++sending_;
      path = std::move(next->path);
    }
    auto opened = openRegular(path);
    if (opened) {
      struct stat st {};
      (void)::fstat(*opened, &st);
      {
        std::lock_guard g(mu_);
        next->ev.Size = static_cast<int64_t>(st.st_size);
      }
      auto s = start(next, *opened);  // gives the place back when it fails
      if (!s) finish(next, kFailed, s.error().text());
    } else {
      {
        std::lock_guard g(mu_);
        --sending_;
      }
      finish(next, kFailed, opened.error().text());
    }
  }
}

void Transfer::stream(std::stop_token stop, std::shared_ptr<Outgoing> out, int fd) {
  const uint32_t id = out->ev.ID;
  Sha256 sha;
  std::vector<uint8_t> buf(5 + kPiece);  // 'D', the id, the piece
  buf[0] = 'D';
  putID(buf.data() + 1, id);
  Instant last = clock_.now();
  auto going = [&] {
    std::lock_guard g(mu_);
    return out->ev.State == kGoing;
  };

  while (going()) {
    // The channel's buffer drains on real time, whatever clock paces the
    // reports; the wait ends when the transport has taken enough, the
    // channel closes or the engine stops.
    // A channel that closes ends the wait too; the next send then fails.
    (void)ch_.waitBuffered(kHighWater, Instant::max(), stop);
    if (stop.stop_requested() || !going()) break;

    ssize_t n;
    do n = ::read(fd, buf.data() + 5, kPiece);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      if (!room(stop, out, n)) break;
      sha.update(buf.data() + 5, static_cast<size_t>(n));
      if (auto s = ch_.send(std::span(buf.data(), 5 + static_cast<size_t>(n)), true); !s) {
        finish(out, kFailed, s.error().text());
        break;
      }
      std::optional<Event> progress;
      {
        std::lock_guard g(mu_);
        out->ev.Done += n;
        Instant now = clock_.now();
        if (now - last > kProgressEvery && out->ev.State == kGoing) {
          last = now;
          progress = out->ev;
        }
      }
      if (progress) report(*progress);
    } else if (n == 0) {
      Json end;
      end["id"] = id;
      end["sha256"] = sha.hexDigest();
      (void)sendJson('E', end);
      // A receiver that acknowledges says when the file is stored (or why
      // not); only then is it done here.
      // Its first acknowledgement may still be on the way (a small file is
      // all sent at once); one that has not come within kFirstAck never will.
      bool wait = false, over = false;
      const Instant sentAll = clock_.now();
      for (;;) {
        std::shared_ptr<tazu::Event> woken = wake_.event();
        {
          std::lock_guard g(mu_);
          if (out->ev.State != kGoing) break;
          if (out->heard || clock_.now() - sentAll >= kFirstAck) {
            wait = out->heard && !out->stored;
            out->ending = wait;
            break;
          }
        }
        if (!woken->wait(sentAll + kFirstAck, stop, clock_) && stop.stop_requested()) {
          over = true;
          break;
        }
      }
      if (!wait && !over) finish(out, kDone);
      break;
    } else {
      std::string err = sysError("read", out->ev.Name, errno);
      sendFailure(id, err);
      finish(out, kFailed, err);
      break;
    }
  }
  ::close(fd);
}

bool Transfer::room(std::stop_token stop, const std::shared_ptr<Outgoing>& out, int64_t n) {
  const Instant began = clock_.now();
  for (;;) {
    // Taken before the look at the window: a change after the look sets it.
    std::shared_ptr<tazu::Event> woken = wake_.event();
    Instant until = Instant::max();
    bool left = false;
    {
      std::lock_guard g(mu_);
      if (out->ev.State != kGoing) return false;
      if (out->windowed && !out->heard && clock_.now() - began >= kFirstAck) {
        leaveWindow(*out);
        left = true;
      }
      if (!out->windowed || inFlight_ + n <= kWindow) {
        out->sent += n;
        if (out->windowed) inFlight_ += n;
        if (left) wake_.set();  // its share of the window is free for the others
        return true;
      }
      if (!out->heard) until = began + kFirstAck;
    }
    // Acknowledgements, the end of any file and Close wake the wait.
    if (!woken->wait(until, stop, clock_) && stop.stop_requested()) return false;
  }
}

// Call with mu_ held. Gives back what this transfer still had in flight: with 300 bytes sent and
// 100 acknowledged, inFlight_ falls by 200. The flag makes sure this happens once.
void Transfer::leaveWindow(Outgoing& out) {
  if (!out.windowed) return;
  out.windowed = false;
  inFlight_ -= out.sent - out.acked;
}

void Transfer::acked(const Record& r) {
  std::shared_ptr<Outgoing> stored;
  {
    std::lock_guard g(mu_);
    auto it = out_.find(r.id);
    if (it == out_.end()) return;
    Outgoing& o = *it->second;
    const bool first = !o.heard;
    o.heard = true;
    if (o.ev.State != kGoing) return;
    if (r.end) {
      o.stored = true;
      if (o.ending) stored = it->second;
    } else {
      const int64_t done = std::clamp(r.done, o.acked, o.sent);
      if (o.windowed) {
        inFlight_ -= done - o.acked;
      } else if (first) {
        // Given up on too early: the receiver does acknowledge, so what it
        // has not yet written counts in the window again.
        o.windowed = true;
        inFlight_ += o.sent - done;
      }
      o.acked = done;
    }
  }
  wake_.set();
  if (stored) finish(stored, kDone);
}

bool Transfer::finish(const std::shared_ptr<Outgoing>& out, std::string_view state, std::string error,
                      bool alsoDone) {
  Event copy;
  {
    std::lock_guard g(mu_);
    if (out->ev.State != kGoing && !(alsoDone && out->ev.State == kDone)) return false;
    leaveWindow(*out);
    out->ev.State = state;
    out->ev.Error = std::move(error);
    copy = out->ev;
  }
  wake_.set();  // its stream stops waiting, and its window is free for the others
  report(copy);
  return true;
}

// ---- Receiving

bool Transfer::drop(const std::shared_ptr<Incoming>& in, std::string_view state, std::string error) {
  {
    std::lock_guard g(mu_);
    auto it = in_.find(in->ev.ID);
    if (it == in_.end() || it->second != in) return false;
    in_.erase(it);
  }
  {
    std::lock_guard f(in->fileMu);
    ::unlink(in->tmp.c_str());  // while its lock is held (createPart)
    if (in->fd >= 0) ::close(in->fd);
    in->fd = -1;
  }
  Event copy;
  {
    std::lock_guard g(mu_);
    in->ev.State = state;
    in->ev.Error = std::move(error);
    copy = in->ev;
  }
  report(copy);
  return true;
}

void Transfer::offered(const Record& r) {
  if (!r.print) {
    std::lock_guard g(mu_);
    if (auto it = fetches_.find(r.name); it != fetches_.end()) fetches_.erase(it);
  }
  bool accept = r.print ? !opt_.Host && opt_.Print && !opt_.PrintDir.empty()
                        : opt_.Files && !opt_.NoIncoming;
  bool tooMany = false;
  {
    std::lock_guard g(mu_);
    if (in_.contains(r.id)) accept = false;  // an id names one transfer at a time
    tooMany = in_.size() >= kMaxIncoming;
  }
  if (!accept) {
    sendFailure(r.id, kNotAllowed);
    return;
  }
  if (tooMany) {
    sendFailure(r.id, kTooMany);
    return;
  }
  std::string name = safeName(r.name);
  if (r.print) name = name.substr(0, name.rfind('.')) + ".pdf";
  const fs::path dir = r.print ? opt_.PrintDir : opt_.Downloads;

  if (r.print) {
    if (auto s = makeDirs(dir); !s) {
      sendFailure(r.id, s.error().text());
      return;
    }
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      sendFailure(r.id, sysError("mkdir", dir, ec.value()));
      return;
    }
  }

  // A file that can't fit is refused before anything is written; what the
  // files already on their way here still need counts as taken.
  if (struct statvfs fsInfo {}; r.size > 0 && ::statvfs(dir.c_str(), &fsInfo) == 0) {
    int64_t needed = 0;
    {
      std::lock_guard g(mu_);
      for (auto& [id, other] : in_)
        if (other->dir == dir) needed += std::max<int64_t>(0, other->ev.Size - other->ev.Done);
    }
    const auto avail = static_cast<unsigned __int128>(fsInfo.f_bavail) * fsInfo.f_frsize;
    if (static_cast<unsigned __int128>(r.size) + static_cast<uint64_t>(needed) > avail) {
      std::string err = "There is not enough free space for " + name + " in " + dir.string() + ".";
      sendFailure(r.id, err);
      report(Event{r.id, name, false, r.print, r.size, 0, std::string(kFailed), {}, err});
      return;
    }
  }

  auto in = std::make_shared<Incoming>();
  in->dir = dir;
  auto part = createPart(dir, name, r.print ? 0600 : 0666);
  if (!part) {
    sendFailure(r.id, part.error().text());
    return;
  }
  in->fd = part->fd;
  in->tmp = std::move(part->path);
  in->ev = {r.id, name, false, r.print, r.size, 0, std::string(kGoing), {}, {}};

  Event copy;
  {
    std::lock_guard g(mu_);
    if (closed_) {
      ::close(in->fd);
      ::unlink(in->tmp.c_str());
      return;
    }
    in_[r.id] = in;
    copy = in->ev;
  }
  report(copy);
  sendAck(r.id, 0);
}

void Transfer::sendAck(uint32_t id, int64_t done) {
  Json j;
  j["done"] = done;
  j["id"] = id;
  (void)sendJson('A', j);
}

void Transfer::data(std::span<const uint8_t> body) {
  if (body.size() < 4) return;
  const uint32_t id = (uint32_t{body[0]} << 24) | (uint32_t{body[1]} << 16) | (uint32_t{body[2]} << 8) | body[3];
  auto bytes = body.subspan(4);
  std::shared_ptr<Incoming> in;
  bool tooMuch = false;
  {
    std::lock_guard g(mu_);
    auto it = in_.find(id);
    // Pieces already on their way when a transfer was dropped end up here and are ignored.
    if (it == in_.end()) return;
    in = it->second;
    // With size 10 and 8 bytes written, a piece of 2 is accepted and a piece of 3 ends the
    // transfer.
    tooMuch = in->ev.Done + static_cast<int64_t>(bytes.size()) > in->ev.Size;
  }
  if (tooMuch) {
    // The other side is told only if this call ended the transfer; one cancelled meanwhile needs
    // no second message.
    if (drop(in, kFailed, std::string(kTooMuchData))) sendFailure(id, kTooMuchData);
    return;
  }
  std::string err;
  {
    std::lock_guard f(in->fileMu);
    if (in->fd < 0) return;  // dropped meanwhile
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(in->fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = sysError("write", in->dir / in->ev.Name, n < 0 ? errno : ENOSPC);
        break;
      }
      at += static_cast<size_t>(n);
    }
    // Only a piece written in full is hashed, so the digest covers the same bytes as the file.
    if (err.empty()) in->sha.update(bytes.data(), bytes.size());
  }
  if (!err.empty()) {
    if (drop(in, kFailed, err)) sendFailure(id, err);
    return;
  }
  int64_t ack = -1;
  {
    std::lock_guard g(mu_);
    in->ev.Done += static_cast<int64_t>(bytes.size());
    // Acknowledged in steps of at least kAckEvery instead of per piece, which keeps the return
    // traffic small.
    if (in->ev.Done - in->acked >= kAckEvery) ack = in->acked = in->ev.Done;
  }
  if (ack >= 0) sendAck(id, ack);
}

void Transfer::ended(const Record& r) {
  std::shared_ptr<Incoming> in;
  int64_t done = 0, size = 0;
  {
    std::lock_guard g(mu_);
    auto it = in_.find(r.id);
    if (it == in_.end()) return;
    in = it->second;
    in_.erase(it);
    done = in->ev.Done;
    size = in->ev.Size;
  }
  std::string err, path, name = in->ev.Name;
  {
    std::lock_guard f(in->fileMu);
    char head[5] = {};
    bool pdf = ::pread(in->fd, head, 5, 0) == 5 && std::memcmp(head, "%PDF-", 5) == 0;
    std::string digest = in->sha.hexDigest();
    // The part's lock stays held through this second descriptor until it
    // is renamed or deleted: RemoveStaleParts leaves it alone.
    const int held = ::dup(in->fd);
    if (::close(in->fd) != 0)
      err = sysError("close", in->dir / name, errno);
    else if (done != size || digest != r.sha256)
      err = kDamaged;
    else if (in->ev.Print && !pdf)
      err = kNotPDF;
    in->fd = -1;
    // The final name is taken only if nothing took it meanwhile: the
    // rename never replaces a file (or a link) that appeared after freeName.
    for (int attempt = 0; err.empty(); ++attempt) {
      auto target = freeName(in->dir, name);
      if (!target) {
        err = target.error().text();
        break;
      }
      path = target->string();
      if (::renameat2(AT_FDCWD, in->tmp.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST || attempt == 20) err = sysError("rename", *target, errno);
    }
    if (!err.empty()) ::unlink(in->tmp.c_str());
    if (held >= 0) ::close(held);
  }
  Event copy;
  {
    std::lock_guard g(mu_);
    in->ev.Path = path;
    if (err.empty()) {
      in->ev.State = kDone;
      in->ev.Name = fs::path(path).filename().string();
    } else {
      in->ev.State = kFailed;
      in->ev.Error = err;
    }
    copy = in->ev;
  }
  // The sender learns the outcome: stored, or why not.
  if (err.empty()) {
    Json j;
    j["done"] = done;
    j["end"] = true;
    j["id"] = r.id;
    (void)sendJson('A', j);
  } else {
    sendFailure(r.id, err);
  }
  report(copy);
}

// ---- Cancel and failure from either side

void Transfer::stopped(const Record& r, bool cancel) {
  std::shared_ptr<Incoming> in;
  std::shared_ptr<Outgoing> out;
  {
    std::lock_guard g(mu_);
    if (auto it = in_.find(r.id); it != in_.end())
      in = it->second;
    else if (auto o = out_.find(r.id); o != out_.end())
      out = o->second;
  }
  std::string state(cancel ? kCancelled : kFailed);
  std::string error = cancel ? "" : r.error;
  if (in)
    drop(in, state, error);
  else if (out)
    finish(out, state, error, !cancel);
  else if (!cancel && fetchRefused(r.name))
    // A fetch the other side could not answer: the failure is reported
    // under the id it chose, as an incoming transfer that never began.
    report(Event{r.id, r.name, false, false, 0, 0, std::string(kFailed), {}, r.error});
}

// True if Get had asked for this name. One request is forgotten each time, and a failure nobody
// asked about goes unreported.
bool Transfer::fetchRefused(const std::string& name) {
  std::lock_guard g(mu_);
  auto it = fetches_.find(name);
  if (it == fetches_.end()) return false;
  fetches_.erase(it);
  return true;
}

void Transfer::Cancel(uint32_t id) {
  std::shared_ptr<Incoming> in;
  std::shared_ptr<Outgoing> out;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    if (auto o = out_.find(id); o != out_.end() && o->second->ev.State == kGoing)
      out = o->second;
    else if (auto it = in_.find(id); it != in_.end())
      in = it->second;
  }
  // False when the transfer ended by itself in the meantime; then the other side gets no cancel
  // message.
  bool cancelled = out ? finish(out, kCancelled) : in ? drop(in, kCancelled) : false;
  if (!cancelled) return;
  Json j;
  j["id"] = id;
  (void)sendJson('C', j);
}

// Later calls do nothing. Sends no message to the other side and does not wait for the stream
// threads. finish and drop take mu_ themselves, so the transfers are collected under the lock and
// ended after it.
void Transfer::Close() {
  std::vector<std::shared_ptr<Outgoing>> outs;
  std::vector<std::shared_ptr<Incoming>> ins;
  std::vector<std::shared_ptr<Listing>> lists;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, o] : out_) outs.push_back(o);
    for (auto& [id, i] : in_) ins.push_back(i);
    for (auto& [id, l] : lists_) {
      if (!l->complete) {
        l->complete = true;
        l->error = kEnded;
      }
      lists.push_back(l);
    }
  }
  stop_.request_stop();
  for (auto& l : lists) l->answered.set();
  for (auto& o : outs) finish(o, kCancelled);
  for (auto& i : ins) drop(i, kCancelled);
}

// ---- Folders

Result<std::vector<Entry>> Transfer::List(const std::string& path, std::stop_token stop) {
  const uint32_t id = newID();
  auto l = std::make_shared<Listing>();
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(Error(std::string(kEnded)));
    lists_[id] = l;
  }
  auto forget = [&] {
    std::lock_guard g(mu_);
    lists_.erase(id);
  };
  Json ask;
  ask["id"] = id;
  ask["path"] = path;
  // The wait is counted from before the ask leaves, so an answer's time
  // never includes the time the ask took to send.
  const Instant deadline = clock_.now() + kListWait;
  if (auto s = sendJson('L', ask); !s) {
    forget();
    return fail(s.error());
  }
  bool answered = l->answered.wait(deadline, stop, clock_);
  forget();
  if (!answered) return fail(stop.stop_requested() ? Error(kCanceled) : Error(std::string(kNoAnswer)));
  std::lock_guard g(mu_);
  if (!l->error.empty()) return fail(Error(l->error));
  // Moving is fine here: after forget, answered can no longer find this listing to add to it.
  return std::move(l->entries);
}

// Only asks. The file itself comes later as an ordinary offer, and a refusal as a failure that
// carries the name remembered here.
Status Transfer::Get(const std::string& path) {
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(Error(std::string(kEnded)));
  }
  // Remembered before it is asked for: the answer may come at once.
  const std::string name = lastElement(path);
  bool remembered = false;
  {
    std::lock_guard g(mu_);
    // Beyond the limit the request is still sent, but a refusal of it will not be reported.
    if (fetches_.size() < kMaxFetches) {
      fetches_.insert(name);
      remembered = true;
    }
  }
  Json j;
  j["path"] = path;
  auto st = sendJson('G', j);
  if (!st && remembered) (void)fetchRefused(name);
  return st;
}

void Transfer::fetch(const Record& r) {
  if (!opt_.Host || !opt_.Files) return;
  const uint32_t id = newID();
  Result<uint32_t> sent = !r.path.empty() && r.path.front() == '/' ? send(r.path, false, id, {}, false)
                                                                   : fail(Error(std::string(kOnlyFiles)));
  if (!sent) sendFailure(id, sent.error().text(), lastElement(r.path));
}

void Transfer::list(const Record& r) {
  auto answer = [&](const Json& entries, std::string_view error, bool more) {
    Json j;
    j["entries"] = entries;
    j["error"] = error;
    j["id"] = r.id;
    if (more) j["more"] = true;
    (void)sendJson('l', j);
  };
  if (!opt_.Host || !opt_.Files) return answer(nullptr, kNotAllowed, false);
  auto entries = listFolder(r.path);
  if (!entries) return answer(nullptr, entries.error().text(), false);
  Json part = Json::array();
  size_t bytes = 0;
  for (auto& e : *entries) {
    Json j = toJson(e);
    // The extra byte is for the comma between entries.
    size_t n = dumpCompact(j).size() + 1;
    // An entry too large for a part still goes out, alone, because an empty part is never sent
    // early.
    if (bytes + n > kListPart && !part.empty()) {
      answer(part, "", true);
      part = Json::array();
      bytes = 0;
    }
    part.push_back(std::move(j));
    bytes += n;
  }
  // Sent even when the folder is empty: the message without "more" is what completes the listing
  // on the other side.
  answer(part, "", false);
}

void Transfer::answered(const Record& r) {
  std::shared_ptr<Listing> l;
  {
    std::lock_guard g(mu_);
    auto it = lists_.find(r.id);
    if (it == lists_.end() || it->second->complete) return;
    l = it->second;
    if (r.entries.is_array())
      for (auto& j : r.entries)
        if (auto e = entryFromJson(j); e && l->entries.size() < kMaxEntries) l->entries.push_back(std::move(*e));
    // An error ends the listing even if more parts were announced.
    if (r.more && r.error.empty()) return;
    l->error = r.error;
    l->complete = true;
  }
  l->answered.set();
}

// ---- Dispatch

void Transfer::Handle(std::span<const uint8_t> msg) {
  if (msg.empty()) return;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
  }
  const char kind = static_cast<char>(msg[0]);
  // Data goes first because its body is a raw id and file bytes, not JSON.
  if (kind == 'D') return data(msg.subspan(1));
  auto r = decode(msg.subspan(1));
  // A message that does not decode is dropped without an answer, as are unknown kinds below.
  if (!r) return;
  switch (kind) {
    case 'O': return offered(*r);
    case 'E': return ended(*r);
    case 'C': return stopped(*r, true);
    case 'X': return stopped(*r, false);
    case 'G': return fetch(*r);
    case 'L': return list(*r);
    case 'l': return answered(*r);
    case 'A': return acked(*r);
    default: return;
  }
}

}  // namespace tazu::files
