// The computer's sound on PulseAudio (and PipeWire's PulseAudio server): a
// record stream on the monitor of the default sink, on the asynchronous API
// with a threaded main loop, so that capture is woken by the server when
// data is there and stops at once on Close, also while the sink is
// suspended and sends nothing.
//
// The stream asks for 48 kHz stereo floats (the server converts), read in
// fragments of about 20 ms; the framer cuts them into blocks.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>

#include "audio/audio.h"

namespace tazu::audio {

namespace {

class PulseSource final : public Source {
 public:
  ~PulseSource() override { Close(); }

  Status open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail(Error("no main loop"));
    pa_threaded_mainloop_set_name(loop_, "tazu-sound-in");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tazu Remote");
    if (!ctx_) return fail(Error("no context"));
    pa_context_set_state_callback(ctx_, &PulseSource::onContext, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(Error(std::string("no sound server: ") + pa_strerror(pa_context_errno(ctx_))));
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return fail(Error("main loop would not start"));
    }
    started_ = true;
    Status r = connect();
    pa_threaded_mainloop_unlock(loop_);
    return r;
  }

  Result<Block> Read(std::stop_token stop) override {
    if (auto b = blocks_.take(stop)) return *b;
    if (stop.stop_requested()) return fail(Error(kCanceled));
    std::lock_guard g(errMu_);
    return fail(err_.text().empty() ? Error(std::string(kCantCapture)) : err_);
  }

  void Close() override {
    std::call_once(closed_, [this] {
      if (loop_ && started_) {
        pa_threaded_mainloop_lock(loop_);
        teardown();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
      } else {
        teardown();
      }
      if (loop_) pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
      blocks_.close();
    });
  }

 private:
  // With the loop's lock held: waits for the context, then opens the stream.
  Status connect() {
    for (;;) {
      pa_context_state_t s = pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s))
        return fail(Error(std::string("no sound server: ") + pa_strerror(pa_context_errno(ctx_))));
      pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
    stream_ = pa_stream_new(ctx_, "Computer sound", &format, nullptr);
    if (!stream_) return fail(Error(pa_strerror(pa_context_errno(ctx_))));
    pa_stream_set_state_callback(stream_, &PulseSource::onStream, this);
    pa_stream_set_read_callback(stream_, &PulseSource::onRead, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // the server's defaults, but for:
    attr.fragsize = static_cast<uint32_t>(kBlock * sizeof(float));  // 20 ms
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return fail(Error(pa_strerror(pa_context_errno(ctx_))));
    for (;;) {
      pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) return ok();
      if (!PA_STREAM_IS_GOOD(s)) return fail(Error(std::string("no default output: ") +
                                                   pa_strerror(pa_context_errno(ctx_))));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  void teardown() {
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
  }

  // Capture ended by the server's side: Read reports it once the queue is read.
  void failed(const std::string& why) {
    {
      std::lock_guard g(errMu_);
      if (err_.text().empty()) err_ = Error(std::string(kCantCapture) + "\n" + why);
    }
    blocks_.close();
  }

  static void onContext(pa_context* c, void* self) {
    auto* s = static_cast<PulseSource*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) s->failed("the sound server went away");
    pa_threaded_mainloop_signal(s->loop_, 0);
  }

  static void onStream(pa_stream* st, void* self) {
    auto* s = static_cast<PulseSource*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(st))) s->failed("the sound stream ended");
    pa_threaded_mainloop_signal(s->loop_, 0);
  }

  // On the loop's thread, whenever data is there.
  static void onRead(pa_stream* st, size_t, void* self) {
    auto* s = static_cast<PulseSource*>(self);
    const void* data;
    size_t n;
    while (pa_stream_readable_size(st) > 0) {
      if (pa_stream_peek(st, &data, &n) < 0) return s->failed("the sound stream broke");
      if (n == 0) break;
      if (data) {
        // A hole (data null) is skipped; data comes in whole floats.
        std::span<const float> samples(static_cast<const float*>(data), n / sizeof(float));
        for (const Block& b : s->framer_.add(samples)) (void)s->blocks_.put(b);
      }
      pa_stream_drop(st);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;     // used under the loop's lock
  pa_stream* stream_ = nullptr;   // used under the loop's lock
  bool started_ = false;
  Framer framer_{kRate, 2};       // only on the loop's thread
  Blocks blocks_;
  std::mutex errMu_;
  Error err_;                     // guarded by errMu_
  std::once_flag closed_;
};

}  // namespace

Result<std::unique_ptr<Source>> Open() {
  auto s = std::make_unique<PulseSource>();
  if (auto r = s->open(); !r) {
    s->Close();
    return fail(Error(std::string(kCantCapture) + "\n" + r.error().text()));
  }
  return std::unique_ptr<Source>(std::move(s));
}

}  // namespace tazu::audio
