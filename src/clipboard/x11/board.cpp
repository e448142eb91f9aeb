// The X11 clipboard: the CLIPBOARD selection, on a connection of its own.
//
// Owning: `write` keeps the text and takes the selection with a window of
// its own; the event task serves other programs' requests for it (TARGETS,
// TIMESTAMP, UTF8_STRING, TEXT, and STRING when the text is Latin-1), large
// texts in INCR chunks as the requestor deletes each one.
// Reading: `read` asks the owner to convert the selection to UTF8_STRING
// onto a property of our window and collects it, in INCR chunks when the
// owner sends it so.
// Watching: XFIXES reports each new owner of the selection; an owner other
// than our own window counts as a change for `waitChange`.
//
// Threads: one event task reads every event. Callers of read and write wait
// for their replies on their own threads (XCB is thread-safe); a reply read
// there can leave events in XCB's queue, so they wake the event task
// afterwards through an eventfd. `mu_` guards the state the event task
// shares with callers; `readMu_` makes reads take turns.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "capture/x11/connect.h"
#include "clipboard/clipboard.h"
#include "clipboard/x11/x11.h"

namespace tazu::clipboard {

namespace {

using namespace std::chrono_literals;

// How long the owner of the selection gets to answer, per step.
constexpr auto kAnswer = 2s;
// INCR transfers served at once; the oldest is dropped past this.
constexpr size_t kMaxOutgoing = 16;

template <class T>
std::unique_ptr<T, decltype(&std::free)> own(T* p) {
  return {p, &std::free};
}

struct ConnClose {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Latin-1 form of `s`, or nothing when it holds a character beyond U+00FF.
std::optional<std::string> latin1(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0 || cp > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(cp));
    i += n;
  }
  return out;
}

std::string fromLatin1(std::string_view s) {
  std::string out;
  for (unsigned char c : s) appendUtf8(c, out);
  return out;
}

class X11Board final : public Board {
 public:
  ~X11Board() override {
    events_.request_stop();
    wake();
    if (events_.joinable()) events_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  Status init(const std::string& display) {
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (!name || !*name) return fail(Error("clipboard: no X display (DISPLAY is not set)"));
    int screenNo = 0;
    c_.reset(capture::x11::connectDisplay(name, &screenNo));
    if (xcb_connection_has_error(c_.get())) return fail(Error("clipboard: cannot connect to X display " + quote(name)));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_.get()));
    for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail(Error("clipboard: no such X screen"));
    xcb_screen_t* screen = it.data;

    const xcb_query_extension_reply_t* fx = xcb_get_extension_data(c_.get(), &xcb_xfixes_id);
    if (!fx || !fx->present) return fail(Error("clipboard: the X server has no XFIXES extension"));
    fixesEvent_ = fx->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    free(xcb_xfixes_query_version_reply(c_.get(), xcb_xfixes_query_version(c_.get(), 5, 0), nullptr));

    const char* names[] = {"CLIPBOARD", "UTF8_STRING", "TARGETS", "INCR", "TEXT", "TIMESTAMP", "TAZU_CLIPBOARD"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i)
      cookies[i] = xcb_intern_atom(c_.get(), 0, uint16_t(strlen(names[i])), names[i]);
    xcb_atom_t* out[] = {&clipboard_, &utf8_, &targets_, &incr_, &text_, &timestamp_, &prop_};
    for (size_t i = 0; i < std::size(names); ++i) {
      auto r = own(xcb_intern_atom_reply(c_.get(), cookies[i], nullptr));
      if (!r) return fail(Error("clipboard: the X connection was lost"));
      *out[i] = r->atom;
    }

    win_ = xcb_generate_id(c_.get());
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_xfixes_select_selection_input(c_.get(), win_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // A chunk well below the largest request, so INCR serves big texts.
    chunk_ = std::min<size_t>(size_t(xcb_get_maximum_request_length(c_.get())) * 4 - 64, 256 * 1024);
    if (!roundTrip()) return fail(Error("clipboard: the X connection was lost"));

    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) return fail(Error("clipboard: no eventfd"));
    events_ = std::jthread([this](std::stop_token st) { loop(st); });
    return ok();
  }

  Result<std::string> read() override {
    std::lock_guard turn(readMu_);
    {
      std::lock_guard g(mu_);
      if (owner_) return *owned_;
      answered_ = false;
    }
    xcb_delete_property(c_.get(), win_, prop_);
    xcb_convert_selection(c_.get(), win_, clipboard_, utf8_, prop_, XCB_CURRENT_TIME);
    xcb_flush(c_.get());
    uint64_t base;
    xcb_atom_t got;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kAnswer, [this] { return answered_; })) return fail(Error(std::string(kInUse)));
      got = answeredProp_;
      base = newValues_;
    }
    if (got == XCB_NONE) return std::string();  // no text on the clipboard
    auto first = getProperty();
    if (!first) return fail(Error(std::string(kInUse)));
    if (first->type != incr_) return first->type == utf8_ ? dropInvalidUtf8(first->data) : std::string();
    // INCR: each chunk is a new value of our property; a chunk of length 0 ends it.
    std::string text;
    bool tooLarge = false;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kAnswer, [&] { return newValues_ > base; })) return fail(Error(std::string(kInUse)));
        ++base;
      }
      auto part = getProperty();
      if (!part) return fail(Error(std::string(kInUse)));
      if (part->data.empty()) break;
      if (text.size() + part->data.size() > kMaxText) tooLarge = true;
      if (!tooLarge) text += part->data;
    }
    if (tooLarge) return fail(Error("clipboard: text too large"));
    return dropInvalidUtf8(text);
  }

  Status write(const std::string& text) override {
    if (text.find('\0') != std::string::npos) return fail(Error("clipboard: text contains a NUL character"));
    {
      std::lock_guard g(mu_);
      owned_ = std::make_shared<const std::string>(text);
      owner_ = true;
    }
    xcb_set_selection_owner(c_.get(), win_, clipboard_, XCB_CURRENT_TIME);
    auto r = own(xcb_get_selection_owner_reply(c_.get(), xcb_get_selection_owner(c_.get(), clipboard_), nullptr));
    wake();
    if (!r || r->owner != win_) {
      std::lock_guard g(mu_);
      owner_ = false;
      return fail(Error(std::string(kInUse)));
    }
    return ok();
  }

  bool waitChange(Duration timeout, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    bool changed = cv_.wait_for(lock, stop, timeout, [this] { return changes_ != seen_; });
    seen_ = changes_;
    return changed;
  }

 private:
  struct Prop {
    xcb_atom_t type;
    std::string data;
  };

  std::optional<Prop> getProperty() {
    auto r = own(xcb_get_property_reply(
        c_.get(), xcb_get_property(c_.get(), 1, win_, prop_, XCB_GET_PROPERTY_TYPE_ANY, 0, (kMaxText + 1024) / 4 + 1),
        nullptr));
    wake();
    if (!r) return std::nullopt;
    const char* p = static_cast<const char*>(xcb_get_property_value(r.get()));
    size_t n = size_t(xcb_get_property_value_length(r.get()));
    if (r->type == XCB_ATOM_STRING) return Prop{utf8_, fromLatin1(std::string_view(p, n))};
    return Prop{r->type, std::string(p, n)};
  }

  bool roundTrip() {
    auto r = own(xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
    return r != nullptr;
  }

  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  void loop(std::stop_token stop) {
    const int fd = xcb_get_file_descriptor(c_.get());
    while (!stop.stop_requested()) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_.get())) {
        handle(ev);
        free(ev);
      }
      xcb_flush(c_.get());
      if (xcb_connection_has_error(c_.get())) {
        std::lock_guard g(mu_);
        cv_.notify_all();
        return;
      }
      pollfd fds[] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      ::poll(fds, 2, 1000);
      uint64_t n;
      while (::read(wakeFd_, &n, sizeof n) > 0) {
      }
    }
  }

  void handle(xcb_generic_event_t* ev) {
    const uint8_t type = ev->response_type & 0x7f;
    if (type == fixesEvent_) {
      auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      if (e->selection != clipboard_ || e->owner == win_) return;
      std::lock_guard g(mu_);
      if (e->owner != XCB_NONE) ++changes_;
      cv_.notify_all();
      return;
    }
    switch (type) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR: {
        std::lock_guard g(mu_);
        owner_ = false;
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        if (e->requestor != win_) break;
        std::lock_guard g(mu_);
        answered_ = true;
        answeredProp_ = e->property;
        cv_.notify_all();
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (e->window == win_) {
          if (e->atom == prop_ && e->state == XCB_PROPERTY_NEW_VALUE) {
            std::lock_guard g(mu_);
            ++newValues_;
            cv_.notify_all();
          }
        } else if (e->state == XCB_PROPERTY_DELETE) {
          next(e->window, e->atom);
        }
        break;
      }
      default:
        break;
    }
  }

  // Answers one request for the selection (property None: refused).
  void serve(const xcb_selection_request_event_t& req) {
    xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
    std::shared_ptr<const std::string> text;
    {
      std::lock_guard g(mu_);
      if (owner_) text = owned_;
    }
    bool done = false;
    if (text && req.selection == clipboard_) {
      if (req.target == targets_) {
        std::vector<xcb_atom_t> list = {targets_, timestamp_, utf8_, text_};
        if (latin1(*text)) list.push_back(XCB_ATOM_STRING);
        xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                            uint32_t(list.size()), list.data());
        done = true;
      } else if (req.target == timestamp_) {
        uint32_t t = XCB_CURRENT_TIME;
        xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_INTEGER, 32, 1, &t);
        done = true;
      } else if (req.target == utf8_ || req.target == text_) {
        done = send(req.requestor, property, utf8_, text);
      } else if (req.target == XCB_ATOM_STRING) {
        if (auto l = latin1(*text)) done = send(req.requestor, property, XCB_ATOM_STRING,
                                                std::make_shared<const std::string>(std::move(*l)));
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = done ? property : XCB_NONE;
    xcb_send_event(c_.get(), 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c_.get());
  }

  // Puts `data` on the requestor's property, or starts an INCR transfer.
  bool send(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
            std::shared_ptr<const std::string> data) {
    if (data->size() <= chunk_) {
      xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, requestor, property, type, 8, uint32_t(data->size()),
                          data->data());
      return true;
    }
    uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_.get(), requestor, XCB_CW_EVENT_MASK, &events);
    uint32_t size = uint32_t(data->size());
    xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
    if (outgoing_.size() >= kMaxOutgoing) outgoing_.erase(outgoing_.begin());
    outgoing_[{requestor, property}] = Outgoing{std::move(data), type, 0};
    return true;
  }

  // The requestor took a chunk (deleted the property): the next one, and
  // finally an empty one.
  void next(xcb_window_t requestor, xcb_atom_t property) {
    auto it = outgoing_.find({requestor, property});
    if (it == outgoing_.end()) return;
    Outgoing& o = it->second;
    size_t n = std::min(chunk_, o.data->size() - o.offset);
    xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, requestor, property, o.type, 8, uint32_t(n),
                        o.data->data() + o.offset);
    o.offset += n;
    if (n == 0) outgoing_.erase(it);
    xcb_flush(c_.get());
  }

  struct Outgoing {
    std::shared_ptr<const std::string> data;
    xcb_atom_t type;
    size_t offset;
  };

  std::unique_ptr<xcb_connection_t, ConnClose> c_;
  xcb_window_t win_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, targets_ = 0, incr_ = 0, text_ = 0, timestamp_ = 0, prop_ = 0;
  uint8_t fixesEvent_ = 0;
  size_t chunk_ = 256 * 1024;
  int wakeFd_ = -1;

  std::mutex readMu_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool owner_ = false;                          // guarded by mu_
  std::shared_ptr<const std::string> owned_;    // guarded by mu_
  bool answered_ = false;                       // guarded by mu_: our conversion was answered
  xcb_atom_t answeredProp_ = XCB_NONE;          // guarded by mu_
  uint64_t newValues_ = 0;                      // guarded by mu_: new values of our property
  uint64_t changes_ = 0, seen_ = 0;             // guarded by mu_: new owners other than us
  // INCR transfers in progress; only the event task touches them.
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Outgoing> outgoing_;

  std::jthread events_;  // last: stopped first
};

}  // namespace

namespace x11 {

Result<std::unique_ptr<Board>> openBoard(const std::string& display) {
  auto b = std::make_unique<X11Board>();
  if (auto r = b->init(display); !r) return fail(r.error());
  return std::unique_ptr<Board>(std::move(b));
}

}  // namespace x11

}  // namespace tazu::clipboard
