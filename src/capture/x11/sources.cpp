// The two picture sources on X11.
//
// damageSource — change-driven. A DAMAGE object on the root window reports
// (once, until we take it) that something was drawn; Next then takes the
// damaged region, keeps the rectangles that touch the monitor and copies only
// those through MIT-SHM into the picture it already holds. Between changes it
// sleeps in poll() on the connection, so an idle screen costs nothing.
//
// pacedSource — the fallback when SHM or DAMAGE is missing (a remote server,
// a stripped-down one): a plain GetImage of the whole monitor at most `fps`
// times a second, whether or not anything changed.
//
// Both watch the monitor's geometry. Adding or changing a RandR monitor gives
// only a ConfigureNotify on the root window, a screen resize gives that and
// RandR events; on either the monitor is looked up again by its ID. Still
// there with a new rectangle: what depends on the size is re-made, Next
// returns kScreenUnchanged once and the pictures after it have the new size.
// Gone: Next fails with noMonitor, and the caller re-opens (or picks another).
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "capture/x11/x11.h"

namespace tazu::capture::x11 {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

// More damaged rectangles than this are fetched as their bounding box: one
// round trip beats many for scattered small changes.
constexpr size_t kMaxRects = 8;

// What both sources share: the connection, the monitor and its geometry,
// the owned picture, and the watch for geometry changes.
class x11Source : public Source {
 public:
  x11Source(Conn conn, Display d, Clock& clock) : conn_(std::move(conn)), d_(std::move(d)), clock_(clock) {}

 protected:
  // Asks for the events that tell of geometry changes.
  void watchGeometry() {
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_.get(), conn_.root(), XCB_CW_EVENT_MASK, &mask);
    auto* ext = xcb_get_extension_data(conn_.get(), &xcb_randr_id);
    if (ext && ext->present) {
      randrBase_ = ext->first_event;
      xcb_randr_select_input(conn_.get(), conn_.root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
  }

  // Sorts one event; returns false for events the subclass should look at.
  bool geometryEvent(const xcb_generic_event_t* ev) {
    uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_CONFIGURE_NOTIFY ||
        (randrBase_ && (type == randrBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                        type == randrBase_ + XCB_RANDR_NOTIFY))) {
      geometryDirty_ = true;
      return true;
    }
    return type == 0;  // an error of a request sent without waiting: nothing to do
  }

  // Looks the monitor up again after a geometry event. True when its
  // rectangle or the part of it on the screen changed.
  Result<bool> refreshGeometry() {
    geometryDirty_ = false;
    auto m = findMonitor(conn_, d_.ID);
    if (!m) return fail(m.error());
    if (!*m) return fail(noMonitor(d_.ID));
    auto root = conn_.rootRect();
    if (!root) return fail(root.error());
    Rect area = intersect(rectOf(**m), *root);
    if (rectOf(**m) == rectOf(d_) && area == area_) return false;
    d_ = **m;
    area_ = area;
    return true;
  }

  Status fetchArea() {
    auto root = conn_.rootRect();
    if (!root) return fail(root.error());
    area_ = intersect(rectOf(d_), *root);
    return ok();
  }

  // Resizes the picture to the monitor, black where it is off the screen.
  void prepareFull() { resize(frame_, d_.Width, d_.Height, area_ != rectOf(d_)); }

  void Close() override {
    releaseExtras();
    conn_.close();
  }
  // Frees what a subclass made on the server, while the connection is open.
  virtual void releaseExtras() {}

  Conn conn_;
  Display d_;         // the monitor as last seen (its geometry may have changed since Open)
  Rect area_;         // the monitor's part of the root window; what is copied
  Clock& clock_;      // deadlines and picture times
  Frame frame_;       // handed out by Next; overwritten by the next call
  uint8_t randrBase_ = 0;
  bool geometryDirty_ = false;
};

class damageSource final : public x11Source {
 public:
  using x11Source::x11Source;
  ~damageSource() override { releaseExtras(); }

  // Sets up DAMAGE, XFIXES and SHM; fails when any is missing.
  Status start() {
    xcb_connection_t* c = conn_.get();
    auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    auto* dmg = xcb_get_extension_data(c, &xcb_damage_id);
    auto* fix = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!shm || !shm->present || !dmg || !dmg->present || !fix || !fix->present)
      return fail("capture: the X server lacks SHM, DAMAGE or XFIXES");
    auto sv = own(awaitReply<xcb_shm_query_version_reply_t>(c, xcb_shm_query_version(c)));
    if (!sv || sv->major_version < 1 || (sv->major_version == 1 && sv->minor_version < 2))
      return fail("capture: the X server's SHM cannot share descriptors");
    // Both versions must be announced before the extensions take requests.
    auto fv = own(awaitReply<xcb_xfixes_query_version_reply_t>(c, xcb_xfixes_query_version(c, 5, 0)));
    auto dv = own(awaitReply<xcb_damage_query_version_reply_t>(c, xcb_damage_query_version(c, 1, 1)));
    if (!fv || fv->major_version < 2 || !dv) return fail("capture: DAMAGE or XFIXES too old");
    damageEvent_ = dmg->first_event + XCB_DAMAGE_NOTIFY;

    watchGeometry();
    if (auto st = fetchArea(); !st) return st;
    if (auto st = shm_.reserve(c, bytesFor(d_)); !st) return st;
    damage_ = xcb_generate_id(c);
    region_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, region_, 0, nullptr);
    auto created = xcb_damage_create_checked(c, damage_, conn_.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (auto st = settle(c); !st) {
      xcb_discard_reply(c, created.sequence);
      damage_ = 0;
      return st;
    }
    auto* err = xcb_request_check(c, created);
    if (err) {
      std::free(err);
      damage_ = 0;
      return fail("capture: the X server would not report changes");
    }
    return ok();
  }

  Result<const Frame*> Next(Duration timeout) override {
    if (auto st = conn_.alive(); !st) return fail(st.error());
    const Instant deadline = clock_.now() + timeout;
    for (;;) {
      // Take everything already queued before sleeping: replies read during
      // the round trips below may have queued events that poll() won't see.
      while (auto* ev = xcb_poll_for_event(conn_.get())) {
        if (!geometryEvent(ev) && (ev->response_type & 0x7f) == damageEvent_) damaged_ = true;
        std::free(ev);
      }
      if (auto st = conn_.alive(); !st) return fail(st.error());
      if (geometryDirty_) {
        auto changed = refreshGeometry();
        if (!changed) return fail(changed.error());
        if (*changed) {
          if (auto st = shm_.reserve(conn_.get(), bytesFor(d_)); !st) return fail(st.error());
          full_ = true;
          return fail(kScreenUnchanged);
        }
      }
      if (full_) return grabFull();
      if (damaged_) {
        damaged_ = false;
        auto rects = takeDamage();
        if (!rects) return fail(rects.error());
        if (!rects->empty()) return grab(*rects);
      }
      Duration left = deadline - clock_.now();
      if (left <= Duration::zero()) return fail(kScreenUnchanged);
      if (auto st = waitReadable(left); !st) return fail(st.error());
    }
  }

 private:
  static size_t bytesFor(const Display& d) {
    return static_cast<size_t>(d.Width) * static_cast<size_t>(d.Height) * 4;
  }

  Status waitReadable(Duration left) {
    // On a test clock the deadline moves only when the test advances it, so
    // look again every millisecond instead of sleeping the whole span.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (&clock_ != &Clock::real()) ms = 1;
    pollfd p{xcb_get_file_descriptor(conn_.get()), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    if (n < 0 && errno != EINTR) return fail(Error(std::string("capture: poll: ") + std::strerror(errno)));
    return ok();
  }

  // Empties the damage and returns the damaged rectangles that touch the
  // monitor, in picture coordinates.
  Result<std::vector<Rect>> takeDamage() {
    xcb_connection_t* c = conn_.get();
    xcb_damage_subtract(c, damage_, XCB_NONE, region_);
    auto r = own(awaitReply<xcb_xfixes_fetch_region_reply_t>(c, xcb_xfixes_fetch_region(c, region_)));
    if (!r) {
      if (auto st = conn_.alive(); !st) return fail(st.error());
      return fail("capture: the X server would not report the changed region");
    }
    std::vector<Rect> out;
    const xcb_rectangle_t* rs = xcb_xfixes_fetch_region_rectangles(r.get());
    int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
    for (int i = 0; i < n; ++i) {
      Rect hit = intersect({rs[i].x, rs[i].y, rs[i].width, rs[i].height}, area_);
      if (!hit.empty()) out.push_back(hit);
    }
    if (out.size() > kMaxRects) {
      Rect box = out[0];
      for (const Rect& q : out) {
        int x1 = std::max(box.x + box.w, q.x + q.w), y1 = std::max(box.y + box.h, q.y + q.h);
        box.x = std::min(box.x, q.x);
        box.y = std::min(box.y, q.y);
        box.w = x1 - box.x;
        box.h = y1 - box.y;
      }
      out.assign(1, box);
    }
    return out;
  }

  Result<const Frame*> grabFull() {
    // Damage from before this copy is in it; drop it so it is not copied twice.
    xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, XCB_NONE);
    damaged_ = false;
    prepareFull();
    full_ = false;
    if (area_.empty()) {
      frame_.Time = clock_.now();
      return &frame_;
    }
    auto r = grab({area_});
    if (!r) full_ = true;  // the picture is half old: copy all of it next time
    return r;
  }

  Result<const Frame*> grab(const std::vector<Rect>& rects) {
    for (const Rect& r : rects) {
      if (auto st = shm_.get(conn_.get(), conn_.root(), r); !st) {
        full_ = true;
        return fail(st.error());
      }
      blit(frame_, shm_.data(), {r.x - d_.X, r.y - d_.Y, r.w, r.h});
    }
    frame_.Time = clock_.now();
    return &frame_;
  }

  void releaseExtras() override {
    shm_.reset();
    xcb_connection_t* c = conn_.get();
    if (!c || xcb_connection_has_error(c)) return;
    if (damage_) xcb_damage_destroy(c, damage_);
    if (region_) xcb_xfixes_destroy_region(c, region_);
    damage_ = region_ = 0;
    xcb_flush(c);
  }

  ShmImage shm_;  // declared after conn_ (in the base), so it is detached first
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;  // receives the damaged region
  uint8_t damageEvent_ = 0;
  bool damaged_ = false;  // a DamageNotify came; the region is not taken yet
  bool full_ = true;      // the next picture is copied whole (first one, new size)
};

class pacedSource final : public x11Source {
 public:
  pacedSource(Conn conn, Display d, Clock& clock, int fps)
      : x11Source(std::move(conn), std::move(d), clock), every_(Duration(std::chrono::seconds(1)) / fps) {}

  Status start() {
    watchGeometry();
    return fetchArea();
  }

  Result<const Frame*> Next(Duration timeout) override {
    if (auto st = conn_.alive(); !st) return fail(st.error());
    while (auto* ev = xcb_poll_for_event(conn_.get())) {
      geometryEvent(ev);
      std::free(ev);
    }
    if (auto st = conn_.alive(); !st) return fail(st.error());
    if (geometryDirty_) {
      auto changed = refreshGeometry();
      if (!changed) return fail(changed.error());
      if (*changed) return fail(kScreenUnchanged);
    }
    if (last_) {
      Duration wait = *last_ + every_ - clock_.now();
      if (wait > Duration::zero()) {
        if (timeout < wait) {
          sleepFor(clock_, timeout);
          return fail(kScreenUnchanged);
        }
        sleepFor(clock_, wait);
      }
    }
    last_ = clock_.now();
    prepareFull();
    if (!area_.empty()) {
      xcb_connection_t* c = conn_.get();
      auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_.root(),
                                  static_cast<int16_t>(area_.x), static_cast<int16_t>(area_.y),
                                  static_cast<uint16_t>(area_.w), static_cast<uint16_t>(area_.h), ~0u);
      xcb_generic_error_t* err = nullptr;
      auto img = own(awaitReply<xcb_get_image_reply_t>(c, cookie, &err));
      if (!img) {
        std::free(err);
        if (auto st = conn_.alive(); !st) return fail(st.error());
        return fail("capture: the X server would not copy the screen");
      }
      size_t need = static_cast<size_t>(area_.w) * static_cast<size_t>(area_.h) * 4;
      if (static_cast<size_t>(xcb_get_image_data_length(img.get())) < need)
        return fail("capture: the X server sent a short picture");
      blit(frame_, xcb_get_image_data(img.get()), {area_.x - d_.X, area_.y - d_.Y, area_.w, area_.h});
    }
    frame_.Time = clock_.now();
    return &frame_;
  }

 private:
  const Duration every_;         // time between pictures
  std::optional<Instant> last_;  // when the last picture was taken
};

}  // namespace

Result<std::unique_ptr<Source>> open(const Display& want, const OpenOptions& opts) {
  if (opts.fps <= 0) return fail("capture: the picture rate must be positive");
  Clock& clock = opts.clock ? *opts.clock : Clock::real();
  auto conn = Conn::open();
  if (!conn) return fail(conn.error());
  if (auto st = conn->checkPixelFormat(); !st) return fail(st.error());
  auto m = findMonitor(*conn, want.ID);
  if (!m) return fail(m.error());
  if (!*m) return fail(noMonitor(want.ID));
  if (opts.changeDriven) {
    auto s = std::make_unique<damageSource>(std::move(*conn), **m, clock);
    if (s->start()) return std::unique_ptr<Source>(std::move(s));
    // Without SHM or DAMAGE (or on a remote server) fall back to plain copies.
    conn = Conn::open();
    if (!conn) return fail(conn.error());
  }
  auto s = std::make_unique<pacedSource>(std::move(*conn), **m, clock, opts.fps);
  if (auto st = s->start(); !st) return fail(st.error());
  return std::unique_ptr<Source>(std::move(s));
}

}  // namespace tazu::capture::x11
