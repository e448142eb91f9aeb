// The clipboard on wlroots desktops: the seat's selection through the
// data-control protocol (zwlr_data_control_manager_v1), which needs no
// window and no keyboard focus.
//
// Owning: `write` makes a data source offering the text as UTF-8 and puts
// it on the clipboard; each request for it is written out by a writer task
// of its own (a slow reader holds nobody else up), and the source lives
// until another program takes the clipboard (cancelled).
// Reading: the offer on the clipboard is asked for UTF-8 text through a
// pipe, read here with a bound on time and size.
// Watching: every selection event names the new offer; one that is not our
// own source counts as a change for `waitChange`.
//
// Threads: one event task dispatches the connection. Callers of read and
// write send their requests from their own threads (libwayland is
// thread-safe for that) under `mu_`, which also guards everything the
// event task's handlers touch; a wake-up descriptor lets them hurry the
// event task's flush. `readMu_` makes reads take turns.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "capture/wlroots/wayland.h"
#include "clipboard/clipboard.h"
#include "clipboard/wlroots/wlroots.h"
#include "data-control-client.h"

namespace tazu::clipboard::wlroots {

namespace {

using namespace std::chrono_literals;
using capture::wlroots::Conn;

// How long the owner of the clipboard gets to send each piece of its text,
// and a reader of ours to take each piece.
constexpr auto kAnswer = 2s;
// Writers at once; the oldest is stopped past this.
constexpr size_t kMaxWriters = 16;

// The mime types of text, best first. "STRING" is Latin-1.
constexpr std::string_view kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                           "STRING"};

struct FdClose {
  int fd = -1;
  ~FdClose() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is ready for `events`, at most `limit` or until `stop`.
bool ready(int fd, short events, std::chrono::milliseconds limit, const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stop.stop_requested()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 200)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

class WlrBoard final : public Board {
 public:
  ~WlrBoard() override {
    events_.request_stop();
    wake();
    if (events_.joinable()) events_.join();
    {
      std::lock_guard g(mu_);
      writers_.clear();  // stops and joins them
      dropOffer(current_);
      for (auto& o : offers_) dropOffer(o);
      offers_.clear();
      if (source_) zwlr_data_control_source_v1_destroy(source_);
      if (device_) zwlr_data_control_device_v1_destroy(device_);
      if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
      source_ = nullptr;
      device_ = nullptr;
      manager_ = nullptr;
    }
    if (conn_) (void)conn_->flush();
    conn_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  Status init(const std::string& display) {
    auto conn = Conn::open("clipboard", display);
    if (!conn) return fail(conn.error());
    conn_ = std::move(*conn);
    manager_ = static_cast<zwlr_data_control_manager_v1*>(conn_->bind(&zwlr_data_control_manager_v1_interface, 2));
    if (!manager_) return fail("clipboard: the compositor offers no data control (zwlr_data_control_manager_v1)");
    wl_seat* seat = conn_->seat();
    if (!seat) return fail("clipboard: the compositor has no seat");
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat);
    static const zwlr_data_control_device_v1_listener listener = {
        .data_offer = onDataOffer,
        .selection = onSelection,
        .finished = onFinished,
        .primary_selection = onPrimarySelection,
    };
    zwlr_data_control_device_v1_add_listener(device_, &listener, this);
    // The clipboard as it is now arrives as the first selection event.
    if (auto st = conn_->roundTrip(); !st) return st;
    {
      std::lock_guard g(mu_);
      seen_ = changes_;
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) return fail("clipboard: no eventfd");
    events_ = std::jthread([this](std::stop_token st) { loop(st); });
    return ok();
  }

  Result<std::string> read() override {
    std::lock_guard turn(readMu_);
    FdClose in;
    bool latin1 = false;
    {
      std::lock_guard g(mu_);
      if (broken_) return fail(Error("clipboard: the Wayland connection was lost"));
      if (source_) return *owned_;
      if (!current_ || current_->type.empty()) return std::string();  // no text on the clipboard
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error(std::string(kInUse)));
      zwlr_data_control_offer_v1_receive(current_->offer, current_->type.c_str(), fds[1]);
      ::close(fds[1]);
      in.fd = fds[0];
      latin1 = current_->type == "STRING";
    }
    wake();  // the event task flushes the request
    std::string text;
    char buf[65536];
    std::stop_source never;
    for (;;) {
      if (!ready(in.fd, POLLIN, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswer), never.get_token()))
        return fail(Error(std::string(kInUse)));
      ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error(std::string(kInUse)));
      if (n == 0) break;
      if (text.size() + size_t(n) > kMaxText) return fail(Error("clipboard: text too large"));
      text.append(buf, size_t(n));
    }
    if (latin1) {
      std::string out;
      for (unsigned char c : text) appendUtf8(c, out);
      return dropInvalidUtf8(out);
    }
    return dropInvalidUtf8(text);
  }

  Status write(const std::string& text) override {
    if (text.find('\0') != std::string::npos) return fail(Error("clipboard: text contains a NUL character"));
    {
      std::lock_guard g(mu_);
      if (broken_) return fail(Error("clipboard: the Wayland connection was lost"));
      if (source_) zwlr_data_control_source_v1_destroy(source_);
      source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
      static const zwlr_data_control_source_v1_listener listener = {.send = onSend, .cancelled = onCancelled};
      zwlr_data_control_source_v1_add_listener(source_, &listener, this);
      for (auto type : kTextTypes)
        if (type != "STRING") zwlr_data_control_source_v1_offer(source_, std::string(type).c_str());
      owned_ = std::make_shared<const std::string>(text);
      zwlr_data_control_device_v1_set_selection(device_, source_);
    }
    if (auto st = conn_->flush(); !st) return fail(Error(std::string(kInUse)));
    wake();
    return ok();
  }

  bool waitChange(Duration timeout, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    bool changed = cv_.wait_for(lock, stop, timeout, [this] { return changes_ != seen_; });
    seen_ = changes_;
    return changed;
  }

 private:
  struct Offer {
    zwlr_data_control_offer_v1* offer = nullptr;
    std::string type;  // the best text type offered; empty: no text
    size_t rank = std::size(kTextTypes);
  };

  static WlrBoard* self(void* data) { return static_cast<WlrBoard*>(data); }

  void dropOffer(std::unique_ptr<Offer>& o) {
    if (o && o->offer) zwlr_data_control_offer_v1_destroy(o->offer);
    o.reset();
  }

  static void onOfferType(void* data, zwlr_data_control_offer_v1*, const char* mime) {
    auto* o = static_cast<Offer*>(data);
    for (size_t i = 0; i < std::size(kTextTypes); ++i)
      if (kTextTypes[i] == mime && i < o->rank) o->rank = i, o->type = mime;
  }

  static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
    WlrBoard* b = self(data);
    std::lock_guard g(b->mu_);
    auto o = std::make_unique<Offer>();
    o->offer = id;
    static const zwlr_data_control_offer_v1_listener listener = {.offer = onOfferType};
    zwlr_data_control_offer_v1_add_listener(id, &listener, o.get());
    b->offers_.push_back(std::move(o));
  }

  // The offer record of `id` taken out of the list of announced ones.
  std::unique_ptr<Offer> takeOffer(zwlr_data_control_offer_v1* id) {
    for (auto it = offers_.begin(); it != offers_.end(); ++it) {
      if ((*it)->offer != id) continue;
      auto o = std::move(*it);
      offers_.erase(it);
      return o;
    }
    return nullptr;
  }

  static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
    WlrBoard* b = self(data);
    std::lock_guard g(b->mu_);
    b->dropOffer(b->current_);
    if (id) b->current_ = b->takeOffer(id);
    // Announced offers that were not chosen are of no use.
    for (auto& o : b->offers_) b->dropOffer(o);
    b->offers_.clear();
    // Another program's selection cancels our source before it is
    // announced, so while we hold a source the selection is ours.
    if (b->current_ && !b->source_) {
      ++b->changes_;
      b->cv_.notify_all();
    }
  }

  static void onPrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
    WlrBoard* b = self(data);
    std::lock_guard g(b->mu_);
    if (!id) return;
    if (auto o = b->takeOffer(id)) b->dropOffer(o);
  }

  static void onFinished(void* data, zwlr_data_control_device_v1*) {
    WlrBoard* b = self(data);
    std::lock_guard g(b->mu_);
    b->broken_ = true;
    b->cv_.notify_all();
  }

  static void onSend(void* data, zwlr_data_control_source_v1* src, const char* mime, int32_t fd) {
    WlrBoard* b = self(data);
    std::lock_guard g(b->mu_);
    if (src != b->source_ || !b->owned_) {
      ::close(fd);
      return;
    }
    (void)mime;  // every type we offer is the same UTF-8 text
    if (b->writers_.size() >= kMaxWriters) b->writers_.pop_front();
    std::erase_if(b->writers_, [](const Writer& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    b->writers_.push_back(Writer{done, std::jthread([fd, text = b->owned_, done](std::stop_token st) {
                                   writeAll(fd, *text, st);
                                   ::close(fd);
                                   done->store(true);
                                 })});
  }

  static void writeAll(int fd, const std::string& text, const std::stop_token& stop) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN &&
          ready(fd, POLLOUT, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswer), stop))
        continue;
      return;  // the reader went away or stopped reading
    }
  }

  static void onCancelled(void* data, zwlr_data_control_source_v1* src) {
    WlrBoard* b = self(data);
    std::lock_guard g(b->mu_);
    zwlr_data_control_source_v1_destroy(src);
    if (src == b->source_) b->source_ = nullptr;
  }

  void wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }

  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto r = conn_->wait([&] { return stop.stop_requested(); }, [] { return Duration(std::chrono::seconds(1)); },
                           false, wakeFd_);
      uint64_t n;
      while (::read(wakeFd_, &n, sizeof n) > 0) {
      }
      if (!r) {
        std::lock_guard g(mu_);
        broken_ = true;
        cv_.notify_all();
        return;
      }
    }
  }

  struct Writer {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread task;
  };

  std::unique_ptr<Conn> conn_;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  int wakeFd_ = -1;

  std::mutex readMu_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  zwlr_data_control_source_v1* source_ = nullptr;  // guarded by mu_: ours while on the clipboard
  std::shared_ptr<const std::string> owned_;      // guarded by mu_: its text
  std::vector<std::unique_ptr<Offer>> offers_;    // guarded by mu_: announced, not yet chosen
  std::unique_ptr<Offer> current_;                // guarded by mu_: the offer on the clipboard
  bool broken_ = false;                           // guarded by mu_
  uint64_t changes_ = 0, seen_ = 0;               // guarded by mu_: selections of other programs
  std::deque<Writer> writers_;                    // guarded by mu_

  std::jthread events_;  // last: stopped first
};

}  // namespace

Result<std::unique_ptr<Board>> openBoard(const std::string& display) {
  auto b = std::make_unique<WlrBoard>();
  if (auto st = b->init(display); !st) return fail(st.error());
  return std::unique_ptr<Board>(std::move(b));
}

}  // namespace tazu::clipboard::wlroots
