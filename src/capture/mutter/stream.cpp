// Pictures of one monitor from its PipeWire stream.
//
// The stream runs on a PipeWire thread loop of the source's own. Its process
// callback keeps the newest buffer that holds a changed picture and gives
// the one before back; Next takes that buffer, copies it into the source's
// Frame (alpha forced to 255) and gives it back. So a picture is copied once,
// and a viewer that asks less often than the compositor paints gets the
// newest picture, never a queue of old ones. The compositor sends buffers
// only when the monitor changes: a still screen costs nothing.
//
// Buffers are asked for in shared memory (MemFd or MemPtr, mapped by the
// stream); BGRx or BGRA, any size. A new size negotiated while the stream
// runs simply shows in the next picture, which the encoder then starts
// afresh with a key frame.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <mutex>

#include "base/text.h"
#include "capture/mutter/mutter.h"

namespace tazu::capture::mutter {

namespace {

// Damage rectangles asked for per buffer.
constexpr int kDamageRegions = 16;

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

class StreamSource final : public Source {
 public:
  StreamSource(std::shared_ptr<Session> s, Session::Stream st, const OpenOptions& opts)
      : s_(std::move(s)), st_(std::move(st)), clock_(opts.clock ? *opts.clock : Clock::real()) {}
  ~StreamSource() override { Close(); }

  Status start();
  Result<const Frame*> Next(Duration timeout) override;
  void Close() override;

 private:
  static void onState(void* self, pw_stream_state, pw_stream_state state, const char* error);
  static void onParam(void* self, uint32_t id, const spa_pod* param);
  static void onProcess(void* self);
  static void onCoreError(void* self, uint32_t id, int seq, int res, const char* message);
  // Whether `b` carries a picture that differs from the one before.
  static bool changed(pw_buffer* b);
  Status copy(pw_buffer* b);

  std::shared_ptr<Session> s_;
  Session::Stream st_;
  Clock& clock_;
  Frame frame_;

  pw_thread_loop* loop_ = nullptr;
  pw_context* ctx_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook streamHook_{};
  spa_hook coreHook_{};
  // Guarded by the thread loop's lock:
  pw_buffer* held_ = nullptr;  // newest changed picture not yet taken
  int w_ = 0, h_ = 0;          // negotiated size
  std::string failed_;         // why the stream ended, once it has
};

void StreamSource::onState(void* self, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<StreamSource*>(self);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    s->failed_ = state == PW_STREAM_STATE_ERROR && error ? std::string("capture: the picture stream failed: ") + error
                                                         : std::string(kDesktopGone);
    pw_thread_loop_signal(s->loop_, false);
  }
}

void StreamSource::onCoreError(void* self, uint32_t id, int, int res, const char* message) {
  auto* s = static_cast<StreamSource*>(self);
  if (id != PW_ID_CORE) return;
  // The PipeWire server went away (or refused us): nothing more will come.
  s->failed_ = std::string("capture: PipeWire: ") + (message ? std::string(message) : std::string(std::strerror(-res)));
  pw_thread_loop_signal(s->loop_, false);
}

void StreamSource::onParam(void* self, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<StreamSource*>(self);
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s->w_ = static_cast<int>(info.size.width);
  s->h_ = static_cast<int>(info.size.height);

  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  const spa_pod* params[3];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,                        //
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),              //
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),                                   //
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,  //
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,  //
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kDamageRegions, sizeof(spa_meta_region),
                               sizeof(spa_meta_region) * kDamageRegions)));
  pw_stream_update_params(s->stream_, params, 3);
}

bool StreamSource::changed(pw_buffer* b) {
  spa_buffer* sb = b->buffer;
  if (sb->n_datas < 1 || !sb->datas[0].data || !sb->datas[0].chunk) return false;
  const spa_chunk* c = sb->datas[0].chunk;
  if (c->size == 0 || (c->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
  if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header))))
    if (h->flags & SPA_META_HEADER_FLAG_CORRUPTED) return false;
  // Damage, where the compositor reports it: a buffer that lists no changed
  // area carries the picture before.
  if (spa_meta* m = spa_buffer_find_meta(sb, SPA_META_VideoDamage)) {
    spa_meta_region* r = nullptr;
    bool any = false;
    spa_meta_for_each(r, m) {
      if (!spa_meta_region_is_valid(r)) break;
      any = true;
    }
    if (!any) return false;
  }
  return true;
}

void StreamSource::onProcess(void* self) {
  auto* s = static_cast<StreamSource*>(self);
  bool got = false;
  while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream_)) {
    if (!changed(b)) {
      pw_stream_queue_buffer(s->stream_, b);
      continue;
    }
    if (s->held_) pw_stream_queue_buffer(s->stream_, s->held_);
    s->held_ = b;
    got = true;
  }
  if (got) pw_thread_loop_signal(s->loop_, false);
}

Status StreamSource::start() {
  initPipeWire();
  loop_ = pw_thread_loop_new("tazu-capture", nullptr);
  if (!loop_) return fail("capture: PipeWire's loop cannot start");
  ctx_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!ctx_) return fail("capture: PipeWire's context cannot be made");
  if (pw_thread_loop_start(loop_) < 0) return fail("capture: PipeWire's loop cannot start");
  pw_thread_loop_lock(loop_);
  struct Unlock {
    pw_thread_loop* l;
    ~Unlock() { pw_thread_loop_unlock(l); }
  } unlock{loop_};
  core_ = pw_context_connect(ctx_, nullptr, 0);
  if (!core_) return fail(Error(std::string("capture: PipeWire cannot be reached: ") + std::strerror(errno)));
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = onCoreError;
    return e;
  }();
  pw_core_add_listener(core_, &coreHook_, &coreEvents, this);

  stream_ = pw_stream_new(core_, "tazu-capture",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!stream_) return fail("capture: the picture stream cannot be made");
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onState;
    e.param_changed = onParam;
    e.process = onProcess;
    return e;
  }();
  pw_stream_add_listener(stream_, &streamHook_, &events, this);

  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  spa_rectangle defSize{static_cast<uint32_t>(std::max(1, st_.d.Width)), static_cast<uint32_t>(std::max(1, st_.d.Height))};
  spa_rectangle minSize{1, 1}, maxSize{16384, 16384};
  spa_fraction defRate{0, 1}, minRate{0, 1}, maxRate{1000, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,                                           //
      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),                                     //
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),                                 //
      SPA_FORMAT_VIDEO_format, SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                                      SPA_VIDEO_FORMAT_BGRA),                     //
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),        //
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, st_.node, flags, params, 1) < 0)
    return fail("capture: the picture stream cannot connect");
  return ok();
}

Status StreamSource::copy(pw_buffer* b) {
  spa_buffer* sb = b->buffer;
  const spa_data& d = sb->datas[0];
  const int w = w_, h = h_;
  if (w <= 0 || h <= 0) return fail("capture: the picture stream has no size");
  const size_t row = static_cast<size_t>(w) * 4;
  const size_t stride = d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : row;
  const size_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1);
  // Never read past what the buffer holds, whatever its header says.
  if (stride < row || offset + stride * (h - 1) + row > d.maxsize)
    return fail("capture: a picture does not fit its buffer");
  frame_.Width = w;
  frame_.Height = h;
  frame_.Stride = static_cast<int>(row);
  if (frame_.Pix.size() < row * h) frame_.Pix.resize(row * h);
  frame_.Pix.resize(row * h);
  const auto* src = static_cast<const uint8_t*>(d.data) + offset;
  uint8_t* dst = frame_.Pix.data();
  for (int y = 0; y < h; ++y) {
    const auto* s = reinterpret_cast<const uint32_t*>(src + stride * y);
    auto* o = reinterpret_cast<uint32_t*>(dst + row * y);
    for (int x = 0; x < w; ++x) {
      uint32_t v;
      std::memcpy(&v, s + x, 4);
      v |= 0xff000000u;
      std::memcpy(o + x, &v, 4);
    }
  }
  frame_.Time = clock_.now();
  return ok();
}

Result<const Frame*> StreamSource::Next(Duration timeout) {
  if (!loop_) return fail(Error(std::string(kDesktopGone)));
  const Instant deadline = clock_.now() + timeout;
  pw_thread_loop_lock(loop_);
  pw_buffer* b = nullptr;
  std::string failed;
  for (;;) {
    if (held_) {
      std::swap(b, held_);
      break;
    }
    if (!failed_.empty() || s_->closed()) {
      failed = failed_.empty() ? std::string(kDesktopGone) : failed_;
      break;
    }
    const Duration left = deadline - clock_.now();
    if (left <= Duration::zero()) break;
    timespec abstime{};
    pw_thread_loop_get_time(loop_, &abstime, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    pw_thread_loop_timed_wait_full(loop_, &abstime);
  }
  Status st = ok();
  if (b) {
    // The loop's lock stays held: the buffer and its size belong to the
    // stream, which may renegotiate while it is copied otherwise.
    st = copy(b);
    pw_stream_queue_buffer(stream_, b);
  }
  pw_thread_loop_unlock(loop_);
  if (!failed.empty()) return fail(Error(failed));
  if (!b) return fail(kScreenUnchanged);
  if (!st) return fail(st.error());
  return &frame_;
}

void StreamSource::Close() {
  if (!loop_) return;
  pw_thread_loop_lock(loop_);
  if (stream_) {
    if (held_) pw_stream_queue_buffer(stream_, held_);
    held_ = nullptr;
    spa_hook_remove(&streamHook_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  if (core_) {
    spa_hook_remove(&coreHook_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  if (ctx_) pw_context_destroy(ctx_);
  ctx_ = nullptr;
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
  s_.reset();
}

}  // namespace

Result<std::unique_ptr<Source>> open(const Display& d, const OpenOptions& opts) {
  auto s = Session::Shared(d.ID);
  if (!s) return fail(s.error());
  auto st = (*s)->stream(d.ID);
  if (!st) return fail(Error("capture: no monitor " + quote(d.ID)));
  auto src = std::make_unique<StreamSource>(*s, *st, opts);
  if (auto r = src->start(); !r) return fail(r.error());
  return std::unique_ptr<Source>(std::move(src));
}

}  // namespace tazu::capture::mutter
