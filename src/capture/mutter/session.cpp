/*
 * Reads the monitor layout from the compositor and builds, shares and tears down the session that
 * records it. Shared() hands out a live session or has make() build one: connect, subscribe,
 * create the remote-desktop session, tie a screen cast to it, record each monitor, then start and
 * wait for the stream nodes. From then on a thread of the session's own runs its main context,
 * where onSignal and onConnClosed fill in nodes, mark the end and pass on clipboard signals.
 * Callers on other threads meet that thread only through the state under mu_ and the condition
 * variable.
 */
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "capture/mutter/mutter.h"
#include "desktop/bus.h"

namespace tazu::capture::mutter {

namespace {

// The service names double as interface names: callOn gets kRdName both as destination and as
// interface for CreateSession. The Session and Stream names are interfaces on the objects those
// calls create.
constexpr const char* kRdName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDcName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDcPath = "/org/gnome/Mutter/DisplayConfig";

// How long the compositor may take to announce the streams of a new session.
constexpr auto kStreamsLimit = std::chrono::seconds(5);
// The cursor drawn into the pictures.
constexpr uint32_t kCursorEmbedded = 1;

// Held for the whole of Shared(), including make(), so that callers arriving together wait and get
// one session instead of building one each.
std::mutex gSharedMu;
// Weak, so that this pointer does not keep a session running after its last user; lock() then
// gives null and a new one is made.
std::weak_ptr<Session> gShared;  // guarded by gSharedMu

// The error text of a failed call, freeing it.
Error busError(const std::string& what, GError* err) {
  std::string msg = "capture: " + what + ": " + (err ? err->message : "no answer");
  if (err) g_error_free(err);
  return Error(msg);
}

// Blocks until the answer or the time limit. Floating `args` are consumed, null means no
// arguments, and the caller must unref the answer. With `reply` given, an answer of another type
// is an error. NO_AUTO_START makes a call to an absent service fail instead of launching it.
Result<GVariant*> callOn(GDBusConnection* c, const char* dest, const std::string& path, const char* iface,
                         const char* method, GVariant* args, const GVariantType* reply = nullptr) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest, path.c_str(), iface, method, args, reply,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, desktop::kBusCallMs, nullptr, &err);
  if (!r) return fail(busError(std::string(method), err));
  return r;
}

// Takes over the answer and unrefs it. The path read with "&o" points into the answer, so it is
// copied before that.
Result<std::string> pathAnswer(Result<GVariant*> r) {
  if (!r) return fail(r.error());
  const char* p = nullptr;
  g_variant_get(*r, "(&o)", &p);
  std::string out = p;
  g_variant_unref(*r);
  return out;
}

}  // namespace

// Works in two passes: the first maps each connector to the size of its current mode, the second
// walks the logical monitors, which hold position and rotation, and looks the size up. `state`
// stays the caller's.
Result<std::vector<Display>> monitorsFromState(GVariant* state) {
  // The whole type is checked once here; the reads by index and format string below rely on it.
  if (!g_variant_is_of_type(state, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")))
    return fail("capture: the display configuration has an unknown form");
  // Physical size of each connector's current mode.
  std::map<std::string, std::pair<int, int>> sizes;
  GVariant* monitors = g_variant_get_child_value(state, 1);
  for (size_t i = 0, n = g_variant_n_children(monitors); i < n; ++i) {
    GVariant* m = g_variant_get_child_value(monitors, i);
    const char* connector = nullptr;
    GVariant* names = g_variant_get_child_value(m, 0);
    g_variant_get_child(names, 0, "&s", &connector);
    GVariant* modes = g_variant_get_child_value(m, 1);
    for (size_t k = 0, nm = g_variant_n_children(modes); k < nm; ++k) {
      GVariant* mode = g_variant_get_child_value(modes, k);
      int32_t w = 0, h = 0;
      g_variant_get_child(mode, 1, "i", &w);
      g_variant_get_child(mode, 2, "i", &h);
      GVariant* props = g_variant_get_child_value(mode, 6);
      // A mode without the property leaves this FALSE. A monitor with no current mode thus gets no
      // entry in `sizes`, and the second pass leaves it out.
      gboolean current = FALSE;
      g_variant_lookup(props, "is-current", "b", &current);
      // `connector` points into `names`; the map copies it as its key before `names` is released.
      if (current) sizes[connector] = {w, h};
      g_variant_unref(props);
      g_variant_unref(mode);
    }
    g_variant_unref(modes);
    g_variant_unref(names);
    g_variant_unref(m);
  }
  g_variant_unref(monitors);

  std::vector<Display> out;
  GVariant* logical = g_variant_get_child_value(state, 2);
  for (size_t i = 0, n = g_variant_n_children(logical); i < n; ++i) {
    GVariant* lm = g_variant_get_child_value(logical, i);
    int32_t x = 0, y = 0;
    double scale = 1;
    uint32_t transform = 0;
    gboolean primary = FALSE;
    g_variant_get_child(lm, 0, "i", &x);
    g_variant_get_child(lm, 1, "i", &y);
    g_variant_get_child(lm, 2, "d", &scale);
    g_variant_get_child(lm, 3, "u", &transform);
    g_variant_get_child(lm, 4, "b", &primary);
    GVariant* members = g_variant_get_child_value(lm, 5);
    // A mirrored logical monitor shows one picture: its first monitor
    // stands for it.
    if (g_variant_n_children(members) > 0) {
      GVariant* first = g_variant_get_child_value(members, 0);
      const char* connector = nullptr;
      g_variant_get_child(first, 0, "&s", &connector);
      auto it = sizes.find(connector);
      if (it != sizes.end()) {
        // A 1600x900 mode with transform 1 is listed as 900x1600, the size it takes up on the
        // desktop.
        auto [w, h] = it->second;
        // Transforms 1, 3, 5 and 7 turn the monitor a quarter.
        if (transform % 2 == 1) std::swap(w, h);
        out.push_back({.ID = connector, .X = x, .Y = y, .Width = w, .Height = h, .Primary = primary != FALSE});
      }
      g_variant_unref(first);
    }
    g_variant_unref(members);
    g_variant_unref(lm);
  }
  g_variant_unref(logical);
  // X decides before Y: a monitor at (0, 600) comes before one at (1280, 0). The ID settles equal
  // positions, so the numbering below does not depend on the order of the answer.
  std::ranges::sort(out, [](const Display& a, const Display& b) {
    return std::tie(a.X, a.Y, a.ID) < std::tie(b.X, b.Y, b.ID);
  });
  for (size_t i = 0; i < out.size(); ++i) out[i].Name = "Screen " + std::to_string(i + 1);
  return out;
}

Result<std::vector<Display>> listMonitors(GDBusConnection* c) {
  auto r = callOn(c, kDcName, kDcPath, kDcName, "GetCurrentState", nullptr);
  if (!r) return fail(r.error());
  auto list = monitorsFromState(*r);
  g_variant_unref(*r);
  return list;
}

Result<std::vector<Display>> displays() {
  std::string why;
  GDBusConnection* c = desktop::openBus(desktop::sessionBusAddress(desktop::processEnv), &why);
  if (!c) return fail(Error("capture: " + why));
  auto list = listMonitors(c);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return list;
}

Result<std::shared_ptr<Session>> Session::Shared(const std::string& connector) {
  std::lock_guard lock(gSharedMu);
  // A session is reused only if it is open and has the monitor asked for. Otherwise the new one
  // takes its place in gShared, while the old one lives on for those who still hold it. The new
  // session may lack the connector too, so callers check stream() themselves.
  if (auto s = gShared.lock(); s && !s->closed() && (connector.empty() || s->stream(connector))) return s;
  auto s = make();
  if (!s) return fail(s.error());
  gShared = *s;
  return s;
}

// On an early return the half-built session goes through ~Session, which is why the destructor
// tests each part before undoing it.
Result<std::shared_ptr<Session>> Session::make() {
  std::shared_ptr<Session> s(new Session());
  s->ctx_ = g_main_context_new();
  // The bus's signals, and the connection's own end, are dispatched on the
  // session's thread: everything is set up with its context as the default.
  g_main_context_push_thread_default(s->ctx_);
  // A context can be the default of only one thread at a time, so it must be popped here before
  // the session's thread pushes it. end() does that at the right moment and the destructor does it
  // on early returns; clearing `c` prevents a second pop. Being declared after `s`, it also pops
  // before the session releases the context.
  struct Pop {
    GMainContext* c;
    void end() {
      if (c) g_main_context_pop_thread_default(c);
      c = nullptr;
    }
    ~Pop() { end(); }
  } pop{s->ctx_};

  std::string why;
  s->bus_ = desktop::openBus(desktop::sessionBusAddress(desktop::processEnv), &why);
  if (!s->bus_) return fail(Error("capture: " + why));
  g_signal_connect(s->bus_, "closed", G_CALLBACK(onConnClosed), s.get());
  auto subscribe = [&](const char* sender, const char* iface, const char* member, const char* path,
                       const char* arg0) {
    s->subs_.push_back(g_dbus_connection_signal_subscribe(s->bus_, sender, iface, member, path, arg0,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, onSignal, s.get(), nullptr));
  };
  // Subscribed before the owner is asked for, so that an owner vanishing in between is still
  // noticed. The last argument limits the signal to kRdName, so onSignal need not compare the
  // name.
  subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kRdName);
  if (!desktop::busNameHasOwner(s->bus_, kRdName)) return fail(Error(std::string(kDesktopGone)));

  auto rd = pathAnswer(callOn(s->bus_, kRdName, kRdPath, kRdName, "CreateSession", nullptr));
  if (!rd) return fail(rd.error());
  s->rdPath_ = *rd;
  // No member is named, so one subscription brings all signals of this interface: the end of the
  // session and both clipboard signals.
  subscribe(nullptr, kRdSession, nullptr, s->rdPath_.c_str(), nullptr);
  auto idv = callOn(s->bus_, kRdName, s->rdPath_, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kRdSession, "SessionId"), G_VARIANT_TYPE("(v)"));
  if (!idv) return fail(idv.error());
  GVariant* inner = nullptr;
  g_variant_get(*idv, "(v)", &inner);
  std::string id = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
  g_variant_unref(inner);
  g_variant_unref(*idv);

  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // This id ties the screen cast to the remote-desktop session; below, only the latter is started,
  // and the destructor stops only that one.
  g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", g_variant_new_string(id.c_str()));
  auto sc = pathAnswer(callOn(s->bus_, kScName, kScPath, kScName, "CreateSession", g_variant_new("(a{sv})", &props)));
  if (!sc) return fail(sc.error());
  s->scPath_ = *sc;

  auto monitors = listMonitors(s->bus_);
  if (!monitors) return fail(monitors.error());
  if (monitors->empty()) return fail(Error(std::string(kNoDisplay)));
  for (const Display& d : *monitors) {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorEmbedded));
    auto st = pathAnswer(callOn(s->bus_, kScName, s->scPath_, kScSession, "RecordMonitor",
                                g_variant_new("(sa{sv})", d.ID.c_str(), &opts)));
    if (!st) return fail(st.error());
    // Must come before Start, or a node announced early would be missed. Signals arriving already
    // wait in the context until the thread below runs it, by which time streams_ is complete.
    subscribe(nullptr, kScStream, "PipeWireStreamAdded", st->c_str(), nullptr);
    std::lock_guard lock(s->mu_);
    s->streams_.push_back({.d = d, .path = *st});
  }

  // The session's thread takes the context over from here.
  pop.end();
  // A plain pointer: a shared_ptr held by the thread would keep the session from ever being
  // destroyed. It stays valid because the destructor joins the thread.
  Session* raw = s.get();
  s->thread_ = std::jthread([raw](std::stop_token stop) {
    g_main_context_push_thread_default(raw->ctx_);
    while (!stop.stop_requested()) g_main_context_iteration(raw->ctx_, TRUE);
    g_main_context_pop_thread_default(raw->ctx_);
  });

  auto started = callOn(s->bus_, kRdName, s->rdPath_, kRdSession, "Start", nullptr);
  if (!started) return fail(started.error());
  g_variant_unref(*started);

  // Declared after `s`, so a failing return unlocks mu_ before ~Session locks it again.
  std::unique_lock lock(s->mu_);
  // The wait releases mu_, which lets the signal thread store the nodes; node 0 means not
  // announced yet. Closing ends the wait as well, so closed_ is looked at first afterwards.
  bool all = s->cv_.wait_for(lock, kStreamsLimit, [&] {
    return s->closed_ || std::ranges::all_of(s->streams_, [](const Stream& st) { return st.node != 0; });
  });
  if (s->closed_) return fail(Error(std::string(kDesktopGone)));
  if (!all) return fail("capture: the compositor announced no picture stream");
  return s;
}

Session::~Session() {
  setClipboardHooks({});
  // An empty path means make() failed before there was a session to stop; a closed one needs no
  // Stop.
  if (bus_ && !rdPath_.empty() && !closed()) {
    if (auto r = callOn(bus_, kRdName, rdPath_, kRdSession, "Stop", nullptr)) g_variant_unref(*r);
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    // The thread sleeps inside the context iteration and would not see the stop request by itself.
    // A wakeup that comes just before it sleeps still makes the next iteration return.
    g_main_context_wakeup(ctx_);
    thread_.join();
  }
  if (bus_) {
    // Only after the join: no callback can now be running with this object as its `self`. The
    // handler for "closed" goes before the connection is closed.
    for (unsigned id : subs_) g_dbus_connection_signal_unsubscribe(bus_, id);
    g_signal_handlers_disconnect_by_data(bus_, this);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (ctx_) {
    // Callbacks still queued are dropped with the context, never run.
    g_main_context_unref(ctx_);
  }
}

// Gives a copy, so the caller can use it without the lock.
std::optional<Session::Stream> Session::stream(const std::string& connector) const {
  std::lock_guard lock(mu_);
  for (const Stream& s : streams_)
    if (s.d.ID == connector) return s;
  return std::nullopt;
}

bool Session::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Final: nothing sets closed_ back, and Shared() replaces such a session. The notify also ends a
// wait in make().
void Session::markClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Result<GVariant*> Session::call(const char* method, GVariant* args) {
  if (closed()) {
    // Sinks and drops the arguments, so that they are consumed here just as by a real call.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return fail(Error(std::string(kDesktopGone)));
  }
  // mu_ is not held during the call, so the signal thread is not blocked by it. A session that
  // closes meanwhile shows as the bus's own error.
  return callOn(bus_, kRdName, rdPath_, kRdSession, method, args);
}

Result<int> Session::callFd(const char* method, GVariant* args) {
  if (closed()) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return fail(Error(std::string(kDesktopGone)));
  }
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      bus_, kRdName, rdPath_.c_str(), kRdSession, method, args, G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      desktop::kBusCallMs, nullptr, &fds, nullptr, &err);
  if (!r) return fail(busError(method, err));
  int32_t index = -1;
  // The "h" value is an index into the list of descriptors sent along, not a descriptor.
  g_variant_get(r, "(h)", &index);
  g_variant_unref(r);
  int fd = -1;
  // The list hands out a duplicate, which stays open when the list is released below. No list or
  // an index outside it leaves -1, which becomes the error.
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, nullptr);
  if (fds) g_object_unref(fds);
  if (fd < 0) return fail(Error(std::string("capture: ") + method + " gave no file"));
  return fd;
}

void Session::setClipboardHooks(ClipboardHooks h) {
  std::lock_guard lock(mu_);
  clip_ = std::move(h);
}

void Session::onConnClosed(GDBusConnection*, gboolean, GError*, void* self) {
  static_cast<Session*>(self)->markClosed();
}

void Session::onSignal(GDBusConnection*, const char*, const char* path, const char*, const char* signal,
                       GVariant* params, void* self) {
  auto* s = static_cast<Session*>(self);
  std::string_view sig(signal);
  if (sig == "NameOwnerChanged") {
    const char *name = nullptr, *old = nullptr, *now = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old, &now);
    // The third argument is the new owner; an empty one means the name has none any more.
    if (now[0] == '\0') s->markClosed();
  } else if (sig == "Closed") {
    s->markClosed();
  } else if (sig == "PipeWireStreamAdded") {
    uint32_t node = 0;
    g_variant_get(params, "(u)", &node);
    std::lock_guard lock(s->mu_);
    // The object path tells which monitor the node belongs to. The waiter is woken for each stream
    // and tests again whether all have their node.
    for (Stream& st : s->streams_)
      if (st.path == path) st.node = node;
    s->cv_.notify_all();
  } else if (sig == "SelectionOwnerChanged" || sig == "SelectionTransfer") {
    // The hooks are copied under the lock and run without it: a hook that uses call() takes mu_
    // through closed(), which would deadlock here.
    ClipboardHooks h;
    {
      std::lock_guard lock(s->mu_);
      h = s->clip_;
    }
    if (sig == "SelectionOwnerChanged" && h.ownerChanged) {
      // Released once the hook returns; a hook that keeps the options must take its own reference.
      GVariant* opts = g_variant_get_child_value(params, 0);
      h.ownerChanged(opts);
      g_variant_unref(opts);
    } else if (sig == "SelectionTransfer" && h.transfer) {
      const char* mime = nullptr;
      uint32_t serial = 0;
      g_variant_get(params, "(&su)", &mime, &serial);
      h.transfer(mime, serial);
    }
  }
}

}  // namespace tazu::capture::mutter
