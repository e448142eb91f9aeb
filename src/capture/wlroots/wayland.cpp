/*
 * Keeps a live model of the compositor's globals and outputs, fed by Wayland listeners. Conn::open
 * connects, attaches the registry listener and makes two round trips; after that the callbacks
 * change the lists whenever wait(), pump() or roundTrip() dispatches events. Those callbacks
 * therefore run on the caller's own thread, inside these calls. Reading follows libwayland's
 * protocol of prepare, flush, poll, then read or cancel, and a broken connection becomes an error
 * text in lost().
 */
#include "capture/wlroots/wayland.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "xdg-output-unstable-v1-client.h"

namespace tazu::capture::wlroots {

namespace {

constexpr uint32_t kOutputVersion = 4;     // name and description
constexpr uint32_t kXdgOutputVersion = 3;  // name; done no longer needed

// Events we take no interest in.
template <class... A>
void ignore(void*, A...) {}

void onGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {}

void onMode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
  auto* o = static_cast<Output*>(data);
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  o->modeWidth = w;
  o->modeHeight = h;
  // The logical size wins whichever event comes first. With a 3840x2160 mode and a logical size of
  // 1920x1080, width and height end as 1920x1080, and a later mode event changes only modeWidth
  // and modeHeight.
  if (!o->logicalSize) o->width = w, o->height = h;
}

void onOutputName(void* data, wl_output*, const char* name) {
  auto* o = static_cast<Output*>(data);
  // Fills an empty name only, while onXdgName overwrites, so the xdg_output name prevails in
  // either order of arrival.
  if (o->name.empty()) o->name = name;
}

const wl_output_listener kOutputListener = {
    .geometry = onGeometry,
    .mode = onMode,
    .done = ignore<wl_output*>,
    .scale = ignore<wl_output*, int32_t>,
    .name = onOutputName,
    .description = ignore<wl_output*, const char*>,
};

void onLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
}

void onLogicalSize(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
  auto* o = static_cast<Output*>(data);
  o->width = w;
  o->height = h;
  o->logicalSize = true;
}

void onXdgName(void* data, zxdg_output_v1*, const char* name) {
  // The xdg_output name is the one the compositor's own tools show.
  static_cast<Output*>(data)->name = name;
}

const zxdg_output_v1_listener kXdgListener = {
    .logical_position = onLogicalPosition,
    .logical_size = onLogicalSize,
    .done = ignore<zxdg_output_v1*>,
    .name = onXdgName,
    .description = ignore<zxdg_output_v1*, const char*>,
};

// The xdg_output goes before the wl_output it was made from. The release request tells the
// compositor that the output is no longer used, but older versions lack it, so there only the
// client's proxy is destroyed.
void drop(Output& o) {
  if (o.xdg) zxdg_output_v1_destroy(o.xdg);
  if (!o.output) return;
  if (wl_output_get_version(o.output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) wl_output_release(o.output);
  else wl_output_destroy(o.output);
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::open(std::string_view who, const std::string& display) {
  const char* env = std::getenv("WAYLAND_DISPLAY");
  // A non-empty argument comes first, then the environment. A variable set to an empty string
  // fails like an unset one.
  const std::string name = !display.empty() ? display : env ? env : "";
  if (name.empty()) return fail(Error(std::string(who) + ": no Wayland display (WAYLAND_DISPLAY is not set)"));
  std::unique_ptr<Conn> c(new Conn(std::string(who)));
  c->d_ = wl_display_connect(name.c_str());
  if (!c->d_) return fail(Error(std::string(who) + ": cannot connect to Wayland display " + quote(name)));
  c->registry_ = wl_display_get_registry(c->d_);
  static const wl_registry_listener listener = {.global = onGlobal, .global_remove = onGlobalRemove};
  // The listener holds the raw Conn pointer. It stays valid when the unique_ptr is moved, because
  // the object itself stays in place on the heap.
  wl_registry_add_listener(c->registry_, &listener, c.get());
  // The first round trip brings the globals (and binds the outputs and the
  // xdg_output manager), the second what the outputs tell about themselves.
  if (auto st = c->roundTrip(); !st) return fail(st.error());
  if (auto st = c->roundTrip(); !st) return fail(st.error());
  return c;
}

Conn::~Conn() {
  // Without a display nothing else was created, as when connecting failed in open().
  if (!d_) return;
  for (auto& o : outputs_) drop(*o);
  if (xdgManager_) zxdg_output_manager_v1_destroy(xdgManager_);
  if (seat_) {
    if (wl_seat_get_version(seat_) >= WL_SEAT_RELEASE_SINCE_VERSION) wl_seat_release(seat_);
    else wl_seat_destroy(seat_);
  }
  if (registry_) wl_registry_destroy(registry_);
  // Sends the queued release requests before the connection closes. The proxies had to be
  // destroyed earlier, while the display still existed.
  wl_display_flush(d_);
  wl_display_disconnect(d_);
}

void Conn::onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  auto* c = static_cast<Conn*>(data);
  c->globals_.push_back({name, interface, version});
  const std::string_view iface = interface;
  if (iface == wl_output_interface.name) {
    c->addOutput(name, version);
  } else if (iface == zxdg_output_manager_v1_interface.name && !c->xdgManager_) {
    c->xdgManager_ = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(c->registry_, name, &zxdg_output_manager_v1_interface, std::min(version, kXdgOutputVersion)));
    // The manager may be announced after some outputs. Those catch up here, and later ones get
    // their xdg_output in addOutput; watchXdg skips an output that already has one.
    for (auto& o : c->outputs_) c->watchXdg(*o);
  }
}

void Conn::onGlobalRemove(void* data, wl_registry*, uint32_t name) {
  auto* c = static_cast<Conn*>(data);
  std::erase_if(c->globals_, [&](const Global& g) { return g.name == name; });
  std::erase_if(c->outputs_, [&](const std::unique_ptr<Output>& o) {
    if (o->global != name) return false;
    // Frees the protocol objects before the Output is erased, since their listeners point at it.
    drop(*o);
    return true;
  });
}

void Conn::addOutput(uint32_t name, uint32_t version) {
  auto o = std::make_unique<Output>();
  o->global = name;
  o->output = static_cast<wl_output*>(
      wl_registry_bind(registry_, name, &wl_output_interface, std::min(version, kOutputVersion)));
  // The listener keeps a pointer to the Output, so it is allocated separately: growth of outputs_
  // moves only the unique_ptrs.
  wl_output_add_listener(o->output, &kOutputListener, o.get());
  watchXdg(*o);
  outputs_.push_back(std::move(o));
}

void Conn::watchXdg(Output& o) {
  if (!xdgManager_ || o.xdg) return;
  o.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager_, o.output);
  zxdg_output_v1_add_listener(o.xdg, &kXdgListener, &o);
}

bool Conn::has(std::string_view interface) const {
  return std::ranges::any_of(globals_, [&](const Global& g) { return g.interface == interface; });
}

void* Conn::bind(const wl_interface* iface, uint32_t maxVersion, uint32_t* version) {
  for (const Global& g : globals_) {
    if (g.interface != iface->name) continue;
    // Also capped by what the generated client code knows. Offered 1 with a maxVersion of 3 binds
    // 1, which is how wlrSource::start learns that copy_with_damage is absent.
    uint32_t v = std::min({g.version, maxVersion, uint32_t(iface->version)});
    if (version) *version = v;
    return wl_registry_bind(registry_, g.name, iface, v);
  }
  return nullptr;
}

std::vector<const Output*> Conn::outputs() const {
  std::vector<const Output*> out;
  for (const auto& o : outputs_) out.push_back(o.get());
  return out;
}

const Output* Conn::output(uint32_t global) const {
  for (const auto& o : outputs_)
    if (o->global == global) return o.get();
  return nullptr;
}

wl_seat* Conn::seat() {
  // A missing seat is not remembered, so the next call looks again. The destructor releases the
  // seat.
  if (!seat_) seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
  return seat_;
}

Status Conn::lost() const {
  int err = wl_display_get_error(d_);
  // Only a protocol error carries an interface and a code; other errors get the general text.
  if (err == EPROTO) {
    const wl_interface* iface = nullptr;
    uint32_t id = 0;
    uint32_t code = wl_display_get_protocol_error(d_, &iface, &id);
    return fail(Error(who_ + ": the compositor refused a request (" + (iface ? iface->name : "?") + " error " +
                      std::to_string(code) + ")"));
  }
  return fail(Error(who_ + ": the Wayland connection was lost"));
}

Status Conn::alive() const {
  if (wl_display_get_error(d_) != 0) return lost();
  return ok();
}

Status Conn::flush() {
  // EAGAIN means the socket is full: the rest stays queued and a later flush sends it.
  if (wl_display_flush(d_) < 0 && errno != EAGAIN) return lost();
  return alive();
}

Status Conn::pump() {
  // prepare_read refuses while events are queued, so they are dispatched first. Once it succeeds,
  // every path must either read or cancel.
  while (wl_display_prepare_read(d_) != 0) {
    if (wl_display_dispatch_pending(d_) < 0) return lost();
  }
  if (wl_display_flush(d_) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(d_);
    return lost();
  }
  pollfd p{wl_display_get_fd(d_), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    if (wl_display_read_events(d_) < 0) return lost();
  } else {
    wl_display_cancel_read(d_);
  }
  if (wl_display_dispatch_pending(d_) < 0) return lost();
  return ok();
}

Status Conn::roundTrip() {
  bool done = false;
  wl_callback* cb = wl_display_sync(d_);
  static const wl_callback_listener listener = {
      .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(cb, &listener, &done);
  // Uses the steady clock rather than a caller's Clock, so the limit holds in real time.
  const auto until = std::chrono::steady_clock::now() + kReplyLimit;
  auto r = wait([&] { return done; }, [&] { return Duration(until - std::chrono::steady_clock::now()); });
  // A late answer must not write to `done` once it is gone.
  wl_callback_destroy(cb);
  if (!r) return fail(r.error());
  if (!*r) return fail(Error(who_ + ": the compositor does not answer"));
  return ok();
}

Result<bool> Conn::wait(const std::function<bool()>& done, const std::function<Duration()>& left, bool slice,
                        int wakeFd) {
  const int fd = wl_display_get_fd(d_);
  for (;;) {
    if (wl_display_dispatch_pending(d_) < 0) return fail(lost().error());
    if (done()) return true;
    const Duration l = left();
    if (l <= Duration::zero()) return false;
    while (wl_display_prepare_read(d_) != 0) {
      if (wl_display_dispatch_pending(d_) < 0) return fail(lost().error());
    }
    // The loop above may have dispatched the very event awaited. Without this second check poll()
    // could sleep although the condition already holds.
    if (done()) {
      wl_display_cancel_read(d_);
      return true;
    }
    const bool pending = wl_display_flush(d_) < 0;
    if (pending && errno != EAGAIN) {
      wl_display_cancel_read(d_);
      return fail(lost().error());
    }
    // Rounds up: 0.4 ms left becomes 1 ms, where truncation would give 0 and spin until the
    // deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(l).count();
    if (slice) ms = 1;
    // Asks for POLLOUT only while unsent requests remain, since a writable socket would otherwise
    // wake poll() at once.
    pollfd ps[2] = {{fd, short(POLLIN | (pending ? POLLOUT : 0)), 0}, {wakeFd, POLLIN, 0}};
    const pollfd& p = ps[0];
    int n = ::poll(ps, wakeFd >= 0 ? 2 : 1, int(std::min<int64_t>(ms, 1 << 30)));
    if (n < 0 && errno != EINTR) {
      wl_display_cancel_read(d_);
      return fail(Error(who_ + ": poll: " + std::strerror(errno)));
    }
    if (n > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP))) {
      if (wl_display_read_events(d_) < 0) return fail(lost().error());
    } else {
      // Reached on a time-out, a signal, or when only POLLOUT or wakeFd fired. The read must be
      // given up before the loop prepares another.
      wl_display_cancel_read(d_);
    }
    // Handles what has arrived and sends any replies before returning, and the result is whatever
    // done() then says. Nothing is read from wakeFd here, so the caller must drain it or the next
    // wait ends early too.
    if (wakeFd >= 0 && (ps[1].revents & POLLIN)) {
      if (wl_display_dispatch_pending(d_) < 0) return fail(lost().error());
      if (wl_display_flush(d_) < 0 && errno != EAGAIN) return fail(lost().error());
      return done();
    }
  }
}

}  // namespace tazu::capture::wlroots
