// The clipboard of GNOME on Wayland through the remote-desktop session that
// capture and input share (capture/mutter/mutter.h).
//
// Mutter tells the session when the clipboard gets a new owner (with the
// types it offers, and whether the owner is this session) and asks the
// session for its text when a program pastes what the session put there.
// Texts travel through file descriptors in both directions. An owner change
// caused by our own write is not a change "by another program", so the
// watcher never sends a received text back.
//
// The session's signal thread calls the hooks; they hold the board's state
// (not the board), so a board that goes away while a hook runs is no fault.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "capture/mutter/mutter.h"
#include "clipboard/clipboard.h"
#include "clipboard/mutter/mutter.h"

namespace tazu::clipboard::mutter {

namespace {

using capture::mutter::Session;

// The types a text is offered as, and read as (the first one offered).
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
// The longest wait for the other end of a transfer.
constexpr int kTransferMs = 2000;

struct State {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t changes = 0;            // owner changes by other programs
  bool ours = false;               // the session owns the clipboard
  std::vector<std::string> types;  // what the current owner offers
  std::string text;                // what we offer while we own it
};

// Writes all of `data` to `fd`, each wait bounded; closes `fd`.
bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  bool okay = true;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kTransferMs) <= 0) {
      okay = false;
      break;
    }
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      okay = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return okay;
}

// Reads `fd` to its end (at most `limit` bytes), each wait bounded; closes it.
Result<std::string> readAll(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kTransferMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      return fail("clipboard: the clipboard's owner did not send its text");
    }
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      ::close(fd);
      return fail(Error(std::string("clipboard: ") + std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // One byte more than the limit is enough to know the text is too long.
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

class MutterBoard final : public Board {
 public:
  explicit MutterBoard(std::shared_ptr<Session> s) : s_(std::move(s)), st_(std::make_shared<State>()) {}

  Status init() {
    std::weak_ptr<State> weak = st_;
    Session* session = s_.get();
    s_->setClipboardHooks({
        .ownerChanged =
            [weak](GVariant* opts) {
              auto st = weak.lock();
              if (!st) return;
              gboolean mine = FALSE;
              g_variant_lookup(opts, "session-is-owner", "b", &mine);
              std::vector<std::string> types;
              // Mutter sends the list wrapped in a tuple, "(as)".
              GVariant* list = g_variant_lookup_value(opts, "mime-types", nullptr);
              if (list && g_variant_is_of_type(list, G_VARIANT_TYPE("(as)"))) {
                GVariant* inner = g_variant_get_child_value(list, 0);
                g_variant_unref(list);
                list = inner;
              }
              if (list && !g_variant_is_of_type(list, G_VARIANT_TYPE("as"))) {
                g_variant_unref(list);
                list = nullptr;
              }
              if (list) {
                for (size_t i = 0, n = g_variant_n_children(list); i < n; ++i) {
                  const char* t = nullptr;
                  g_variant_get_child(list, i, "&s", &t);
                  types.emplace_back(t);
                }
                g_variant_unref(list);
              }
              std::lock_guard lock(st->mu);
              st->ours = mine;
              st->types = std::move(types);
              if (!mine) {
                ++st->changes;
                st->cv.notify_all();
              }
            },
        // The session outlives its hooks: it clears them before it goes.
        .transfer =
            [weak, session](const std::string&, uint32_t serial) {
              std::string text;
              if (auto st = weak.lock()) {
                std::lock_guard lock(st->mu);
                text = st->text;
              }
              auto fd = session->callFd("SelectionWrite", g_variant_new("(u)", serial));
              bool okay = fd && writeAll(*fd, text);
              if (auto r = session->call("SelectionWriteDone", g_variant_new("(ub)", serial, okay ? TRUE : FALSE)))
                g_variant_unref(*r);
            },
    });
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto r = s_->call("EnableClipboard", g_variant_new("(a{sv})", &b));
    if (!r) return fail(Error("clipboard: " + r.error().text()));
    g_variant_unref(*r);
    return ok();
  }

  ~MutterBoard() override {
    s_->setClipboardHooks({});
    if (auto r = s_->call("DisableClipboard", nullptr)) g_variant_unref(*r);
  }

  Result<std::string> read() override {
    std::string type;
    {
      std::lock_guard lock(st_->mu);
      if (st_->ours) return st_->text;
      for (const char* t : kTextTypes) {
        if (std::find(st_->types.begin(), st_->types.end(), t) != st_->types.end()) {
          type = t;
          break;
        }
      }
    }
    // Nothing, or only a picture.
    if (type.empty()) return std::string();
    auto fd = s_->callFd("SelectionRead", g_variant_new("(s)", type.c_str()));
    if (!fd) return fail(Error("clipboard: " + fd.error().text()));
    return readAll(*fd, kMaxText);
  }

  Status write(const std::string& text) override {
    {
      std::lock_guard lock(st_->mu);
      st_->text = text;
    }
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    for (const char* t : kTextTypes) g_variant_builder_add(&types, "s", t);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "mime-types", g_variant_builder_end(&types));
    auto r = s_->call("SetSelection", g_variant_new("(a{sv})", &opts));
    if (!r) return fail(Error("clipboard: " + r.error().text()));
    g_variant_unref(*r);
    std::lock_guard lock(st_->mu);
    st_->ours = true;
    return ok();
  }

  bool waitChange(Duration timeout, std::stop_token stop) override {
    std::unique_lock lock(st_->mu);
    const uint64_t seen = seen_;
    bool changed = st_->cv.wait_for(lock, stop, timeout, [&] { return st_->changes != seen || s_->closed(); });
    if (!changed || st_->changes == seen) return false;
    seen_ = st_->changes;
    return true;
  }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<State> st_;
  uint64_t seen_ = 0;  // owner changes the watcher has been told of
};

}  // namespace

Result<std::unique_ptr<Board>> openBoard() {
  auto s = Session::Shared();
  if (!s) return fail(Error("clipboard: " + s.error().text()));
  auto b = std::make_unique<MutterBoard>(*s);
  if (auto r = b->init(); !r) return fail(r.error());
  return std::unique_ptr<Board>(std::move(b));
}

}  // namespace tazu::clipboard::mutter
