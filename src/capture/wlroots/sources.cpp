// The picture source on wlroots: zwlr_screencopy_manager_v1 into shared
// memory of our own.
//
// One copy is one frame object: capture_output (with the pointer drawn in)
// → the compositor offers buffers (buffer …, buffer_done from version 3) →
// copy_with_damage into our buffer → damage … → ready (or failed). The
// first copy of a connection comes at once with everything damaged; each
// later one is held by the compositor until the output changes, which is
// what makes the source change-driven: Next waits for that answer with its
// time-out and, when the time runs out, keeps the frame waiting for the
// next call. An idle screen therefore costs one pending request and a
// sleeping poll().
//
// Only the damaged rectangles are copied from the shared buffer into the
// picture the source holds; a new size, a flipped buffer or a compositor
// that reports no damage (version 1, or the paced source's plain `copy`)
// copies all of it.
//
// The output is looked up by name in the connection's list, which follows
// the registry: once it is removed, Next fails with noMonitor.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "capture/wlroots/wlroots.h"
#include "screencopy-client.h"

namespace tazu::capture::wlroots {

namespace {

constexpr uint32_t kScreencopyVersion = 3;
// Copies that fail one after another before Next gives up: one fails when
// the output's mode changes under it.
constexpr int kMaxFailures = 3;

// The shared-memory formats we read: 32-bit little-endian, alpha or padding
// in the top byte. `swap`: red and blue change places.
struct Layout {
  uint32_t format;
  bool swap;
};
constexpr Layout kLayouts[] = {
    {WL_SHM_FORMAT_XRGB8888, false},
    {WL_SHM_FORMAT_ARGB8888, false},
    {0x34324258 /* XBGR8888 */, true},
    {0x34324241 /* ABGR8888 */, true},
};

std::optional<Layout> layoutOf(uint32_t format) {
  for (const Layout& l : kLayouts)
    if (l.format == format) return l;
  return std::nullopt;
}

struct Rect {
  int x, y, w, h;
};

// A wl_buffer over a memfd of our own.
class ShmBuffer {
 public:
  ~ShmBuffer() { reset(); }

  // Makes (or keeps) a buffer of this shape.
  Status ensure(wl_shm* shm, uint32_t format, int w, int h, int stride) {
    if (buffer_ && format == format_ && w == w_ && h == h_ && stride == stride_) return ok();
    reset();
    const size_t size = size_t(stride) * size_t(h);
    int fd = ::memfd_create("tazu-screencopy", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return fail(Error(std::string("capture: memfd: ") + std::strerror(errno)));
    if (::ftruncate(fd, off_t(size)) != 0) {
      ::close(fd);
      return fail(Error(std::string("capture: memfd: ") + std::strerror(errno)));
    }
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
      ::close(fd);
      return fail(Error(std::string("capture: mmap: ") + std::strerror(errno)));
    }
    // Nobody may shrink it under us: a compositor writing past the end of
    // a shrunk file would get SIGBUS, and so would we reading it.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(size));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, w, h, stride, format);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    mem_ = static_cast<uint8_t*>(mem);
    size_ = size;
    format_ = format;
    w_ = w, h_ = h, stride_ = stride;
    return ok();
  }

  void reset() {
    if (buffer_) wl_buffer_destroy(buffer_);
    if (mem_) ::munmap(mem_, size_);
    buffer_ = nullptr;
    mem_ = nullptr;
    size_ = 0;
  }

  wl_buffer* get() const { return buffer_; }
  const uint8_t* data() const { return mem_; }
  int stride() const { return stride_; }

 private:
  wl_buffer* buffer_ = nullptr;
  uint8_t* mem_ = nullptr;
  size_t size_ = 0;
  uint32_t format_ = 0;
  int w_ = 0, h_ = 0, stride_ = 0;
};

class wlrSource final : public Source {
 public:
  wlrSource(std::unique_ptr<Conn> conn, const Output& out, Clock& clock, const OpenOptions& opts)
      : conn_(std::move(conn)),
        global_(out.global),
        id_(out.name),
        clock_(clock),
        paced_(!opts.changeDriven),
        every_(Duration(std::chrono::seconds(1)) / opts.fps) {}
  ~wlrSource() override { Close(); }

  Status start() {
    manager_ = static_cast<zwlr_screencopy_manager_v1*>(
        conn_->bind(&zwlr_screencopy_manager_v1_interface, kScreencopyVersion, &version_));
    if (!manager_) return fail("capture: the compositor offers no screen copy (zwlr_screencopy_manager_v1)");
    shm_ = static_cast<wl_shm*>(conn_->bind(&wl_shm_interface, 1));
    if (!shm_) return fail("capture: the compositor offers no shared memory (wl_shm)");
    if (version_ < 2) paced_ = true;  // no copy_with_damage: nothing tells of changes
    return conn_->flush();
  }

  Result<const Frame*> Next(Duration timeout) override {
    if (!conn_) return fail("capture: the source is closed");
    const Instant deadline = clock_.now() + timeout;
    if (paced_ && !frame_ && last_) {
      Duration wait = *last_ + every_ - clock_.now();
      if (wait > Duration::zero()) {
        if (timeout < wait) {
          sleepFor(clock_, timeout);
          return fail(kScreenUnchanged);
        }
        sleepFor(clock_, wait);
      }
    }
    for (;;) {
      if (!conn_->output(global_)) return fail(noMonitor(id_));
      if (!frame_) begin();
      if (state_ == State::offered) {
        if (auto st = copy(); !st) return fail(st.error());
      }
      if (state_ == State::ready) return take();
      if (state_ == State::failed) {
        drop();
        if (!conn_->output(global_)) return fail(noMonitor(id_));
        if (++failures_ >= kMaxFailures)
          return fail(Error("capture: the compositor could not copy output " + quote(id_)));
        full_ = true;
        continue;
      }
      auto r = conn_->wait([this] { return state_ == State::offered || state_ == State::ready ||
                                           state_ == State::failed || !conn_->output(global_); },
                           [&] { return deadline - clock_.now(); }, &clock_ != &Clock::real());
      if (!r) return fail(r.error());
      if (!*r) return fail(kScreenUnchanged);
    }
  }

  void Close() override {
    drop();
    buffer_.reset();
    if (conn_) {
      if (shm_) wl_shm_destroy(shm_);
      if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
      shm_ = nullptr;
      manager_ = nullptr;
      conn_.reset();
    }
  }

 private:
  enum class State { offering, offered, copying, ready, failed };

  void begin() {
    const Output* out = conn_->output(global_);
    frame_ = zwlr_screencopy_manager_v1_capture_output(manager_, 1, out->output);
    static const zwlr_screencopy_frame_v1_listener listener = {
        .buffer = onBuffer,
        .flags = onFlags,
        .ready = onReady,
        .failed = onFailed,
        .damage = onDamage,
        .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
        .buffer_done = onBufferDone,
    };
    zwlr_screencopy_frame_v1_add_listener(frame_, &listener, this);
    state_ = State::offering;
    offer_.reset();
    damage_.clear();
    yInvert_ = false;
  }

  // The buffer is ours and shaped as offered: ask for the copy.
  Status copy() {
    if (!offer_) return fail("capture: the compositor offers no shared-memory buffer to copy into");
    const Offer& o = *offer_;
    if (!layoutOf(o.format))
      return fail(Error("capture: the compositor's pixel format " + std::to_string(o.format) + " is not supported"));
    if (o.width <= 0 || o.height <= 0 || o.stride < o.width * 4 || o.height > (1 << 15) || o.width > (1 << 15))
      return fail("capture: the compositor offers a buffer of a bad shape");
    if (auto st = buffer_.ensure(shm_, o.format, o.width, o.height, o.stride); !st) return st;
    if (paced_) zwlr_screencopy_frame_v1_copy(frame_, buffer_.get());
    else zwlr_screencopy_frame_v1_copy_with_damage(frame_, buffer_.get());
    state_ = State::copying;
    return conn_->flush();
  }

  Result<const Frame*> take() {
    const Offer o = *offer_;
    const Layout layout = *layoutOf(o.format);
    const bool resized = pic_.Width != o.width || pic_.Height != o.height;
    if (resized) {
      pic_.Width = o.width;
      pic_.Height = o.height;
      pic_.Stride = o.width * 4;
      pic_.Pix.resize(size_t(pic_.Stride) * size_t(o.height));
    }
    std::vector<Rect> rects;
    if (resized || full_ || yInvert_ || paced_ || damage_.empty()) {
      rects.push_back({0, 0, o.width, o.height});
    } else {
      for (const Rect& r : damage_) {
        const int x0 = std::clamp(r.x, 0, o.width), y0 = std::clamp(r.y, 0, o.height);
        const int x1 = std::clamp(r.x + r.w, 0, o.width), y1 = std::clamp(r.y + r.h, 0, o.height);
        if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
      }
    }
    for (const Rect& r : rects) blit(r, layout.swap);
    pic_.Time = clock_.now();
    last_ = pic_.Time;
    full_ = false;
    failures_ = 0;
    drop();
    return &pic_;
  }

  // Copies one rectangle of the shared buffer into the picture, alpha 255.
  void blit(const Rect& r, bool swap) {
    const uint8_t* src = buffer_.data();
    const int stride = buffer_.stride();
    for (int y = r.y; y < r.y + r.h; ++y) {
      const int srcRow = yInvert_ ? pic_.Height - 1 - y : y;
      const uint8_t* s = src + size_t(srcRow) * size_t(stride) + size_t(r.x) * 4;
      uint8_t* d = pic_.Pix.data() + size_t(y) * size_t(pic_.Stride) + size_t(r.x) * 4;
      if (!swap) {
        std::memcpy(d, s, size_t(r.w) * 4);
        for (int x = 0; x < r.w; ++x) d[x * 4 + 3] = 255;
      } else {
        for (int x = 0; x < r.w; ++x) {
          d[x * 4 + 0] = s[x * 4 + 2];
          d[x * 4 + 1] = s[x * 4 + 1];
          d[x * 4 + 2] = s[x * 4 + 0];
          d[x * 4 + 3] = 255;
        }
      }
    }
  }

  void drop() {
    if (frame_) zwlr_screencopy_frame_v1_destroy(frame_);
    frame_ = nullptr;
    state_ = State::offering;
  }

  static wlrSource* self(void* data) { return static_cast<wlrSource*>(data); }

  static void onBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h,
                       uint32_t stride) {
    wlrSource* s = self(data);
    // Take the first format we can read; keep looking otherwise.
    if (s->offer_ && layoutOf(s->offer_->format)) return;
    s->offer_ = Offer{format, int(std::min<uint32_t>(w, 1 << 20)), int(std::min<uint32_t>(h, 1 << 20)),
                      int(std::min<uint32_t>(stride, 1 << 24))};
    // Before version 3 the buffer event is the only offer.
    if (s->version_ < 3) s->state_ = State::offered;
  }
  static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) {
    wlrSource* s = self(data);
    if (s->state_ == State::offering) s->state_ = State::offered;
  }
  static void onFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    self(data)->yInvert_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
  }
  static void onDamage(void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    auto clip = [](uint32_t v) { return int(std::min<uint32_t>(v, 1 << 20)); };
    self(data)->damage_.push_back({clip(x), clip(y), clip(w), clip(h)});
  }
  static void onReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    self(data)->state_ = State::ready;
  }
  static void onFailed(void* data, zwlr_screencopy_frame_v1*) { self(data)->state_ = State::failed; }

  struct Offer {
    uint32_t format;
    int width, height, stride;
  };

  std::unique_ptr<Conn> conn_;
  const uint32_t global_;   // the output's registry name
  const std::string id_;    // its name, for errors
  Clock& clock_;
  bool paced_;              // plain copies at most every_ apart
  const Duration every_;
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  uint32_t version_ = 0;
  wl_shm* shm_ = nullptr;
  ShmBuffer buffer_;
  zwlr_screencopy_frame_v1* frame_ = nullptr;  // the copy in progress
  State state_ = State::offering;
  std::optional<Offer> offer_;
  std::vector<Rect> damage_;
  bool yInvert_ = false;
  bool full_ = true;  // copy the whole buffer next time
  int failures_ = 0;
  std::optional<Instant> last_;
  Frame pic_;
};

}  // namespace

Error noMonitor(const std::string& id) { return Error("capture: no monitor " + quote(id)); }

std::vector<Display> monitorsOf(const Conn& conn) {
  std::vector<Display> out;
  bool first = true;
  for (const Output* o : conn.outputs()) {
    if (o->name.empty() || o->width <= 0 || o->height <= 0) continue;
    out.push_back({.ID = o->name, .X = o->x, .Y = o->y, .Width = o->width, .Height = o->height, .Primary = first});
    first = false;
  }
  std::ranges::sort(out, [](const Display& a, const Display& b) {
    return std::tie(a.X, a.Y, a.ID) < std::tie(b.X, b.Y, b.ID);
  });
  for (size_t i = 0; i < out.size(); ++i) out[i].Name = "Screen " + std::to_string(i + 1);
  return out;
}

Result<std::vector<Display>> listMonitors(const std::string& display) {
  auto conn = Conn::open("capture", display);
  if (!conn) return fail(conn.error());
  return monitorsOf(**conn);
}

Result<std::unique_ptr<Source>> open(const Display& want, const OpenOptions& opts, const std::string& display) {
  if (opts.fps <= 0) return fail("capture: the picture rate must be positive");
  Clock& clock = opts.clock ? *opts.clock : Clock::real();
  auto conn = Conn::open("capture", display);
  if (!conn) return fail(conn.error());
  const Output* found = nullptr;
  for (const Output* o : (*conn)->outputs())
    if (o->name == want.ID) found = o;
  if (!found) return fail(noMonitor(want.ID));
  auto s = std::make_unique<wlrSource>(std::move(*conn), *found, clock, opts);
  if (auto st = s->start(); !st) return fail(st.error());
  return std::unique_ptr<Source>(std::move(s));
}

}  // namespace tazu::capture::wlroots
