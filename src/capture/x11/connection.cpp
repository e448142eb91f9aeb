// Connection to the X server, monitors and the pixel copy shared by the sources.
#include <X11/Xauth.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/text.h"
#include "capture/x11/connect.h"
#include "capture/x11/x11.h"

namespace tazu::capture::x11 {

namespace {

// libxcb allocates replies with malloc, so they must go back through free and not delete. A null
// reply may be held too, as unique_ptr skips the deleter for it.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

// Codes without a case of their own, a plain socket error among them, read as "connection
// refused".
std::string connectError(int code, const char* name) {
  std::string what;
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR: what = "bad display name"; break;
    case XCB_CONN_CLOSED_INVALID_SCREEN: what = "no such screen"; break;
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: what = "out of memory"; break;
    default: what = "connection refused"; break;
  }
  return "capture: cannot connect to X display " + quote(name) + ": " + what;
}

// Collects the answer to a request that was sent earlier. The name in the reply has no closing
// zero byte, so its length must be passed. A failed request gives an empty string, which the
// caller cannot tell from an empty name.
std::string atomName(xcb_connection_t* c, xcb_get_atom_name_cookie_t cookie) {
  auto r = own(awaitReply<xcb_get_atom_name_reply_t>(c, cookie));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
}

// A stream socket to local display `n`: the abstract name first, then the
// file; -1 when neither answers.
int localSocket(int n) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
  for (bool abstract : {true, false}) {
    // Each attempt gets a new socket, because the state of one whose connect failed is
    // unspecified.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t at = abstract ? 1 : 0;  // an abstract name starts with a zero byte
    std::memcpy(addr.sun_path + at, path.data(), path.size());
    // Every byte of an abstract name counts, so the length must be exact. For display 0 the path
    // has 17 characters: the abstract form adds its leading zero byte, the file form its closing
    // one, and both come to 18 bytes after the offset.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// Held by every call into libXau (xcb_connect makes them too).
std::mutex authorityMu;

// The cookie the user's authority file holds for local display `n`, if any.
struct LocalAuth {
  explicit LocalAuth(int n) {
    // One byte is kept back from gethostname, so the text still ends in a zero when the name is
    // cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return;
    std::string number = std::to_string(n);
    char name[] = "MIT-MAGIC-COOKIE-1";
    char* names[] = {name};
    int lengths[] = {static_cast<int>(sizeof name - 1)};
    std::lock_guard g(authorityMu);
    entry = XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(host)), host,
                                 static_cast<unsigned short>(number.size()), number.data(), 1, names,
                                 lengths);
    if (!entry) return;
    // info only borrows the buffers of entry, so it is valid no longer than this object.
    info.namelen = entry->name_length;
    info.name = entry->name;
    info.datalen = entry->data_length;
    info.data = entry->data;
  }
  ~LocalAuth() {
    if (entry) XauDisposeAuth(entry);
  }
  // A copy would dispose of the same entry a second time.
  LocalAuth(const LocalAuth&) = delete;
  LocalAuth& operator=(const LocalAuth&) = delete;
  // Null makes the library connect without authorization data.
  xcb_auth_info_t* get() { return entry ? &info : nullptr; }

  Xauth* entry = nullptr;
  xcb_auth_info_t info{};
};

// Connects over `fd` (taken over by the connection), giving up on a server
// that does not greet within kReplyLimit: a watchdog shuts the socket, and
// the library sees a broken connection.
xcb_connection_t* connectBounded(int fd, xcb_auth_info_t* auth) {
  const int watched = ::dup(fd);  // the socket, however the library treats `fd`
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  // Waits on done, not on the stop token. The predicate is tested before sleeping, so a connect
  // that finishes before this thread starts waiting is not missed.
  std::jthread watchdog([&](std::stop_token) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kReplyLimit, [&] { return done; }) && watched >= 0)
      ::shutdown(watched, SHUT_RDWR);
  });
  xcb_connection_t* c = xcb_connect_to_fd(fd, auth);
  {
    std::lock_guard g(mu);
    done = true;
  }
  cv.notify_all();
  // The thread uses this function's locals and the duplicate descriptor. Joining before the close
  // keeps it from shutting down a descriptor number that has since been given to something else.
  watchdog.join();
  if (watched >= 0) ::close(watched);
  return c;
}

}  // namespace

xcb_connection_t* connectDisplay(const char* name, int* screen) {
  char* host = nullptr;
  int number = 0, screenNo = 0;
  // A name that does not parse fails before the library reads any file.
  if (!xcb_parse_display(name, &host, &number, &screenNo)) return xcb_connect(name, screen);
  // ":0" and "unix:0" take the local path; any other host, "localhost" included, goes to the
  // library.
  const bool local = !host || !*host || std::strcmp(host, "unix") == 0;
  std::free(host);
  // Connecting over a descriptor tells the library nothing of the screen, so the number parsed
  // from the name is reported here: ":0.1" gives 1.
  if (screen) *screen = screenNo;
  if (!local) {
    // Held for the whole connect, because the library reads the authority file inside it.
    std::lock_guard g(authorityMu);
    return xcb_connect(name, screen);
  }
  int fd = localSocket(number);
  if (fd < 0) return xcb_connect_to_fd(-1, nullptr);  // the library's own error connection
  // Must outlive the connect call, which reads the cookie through the pointer from get().
  LocalAuth auth(number);
  return connectBounded(fd, auth.get());
}

// Polls for the reply instead of blocking in the library, so a silent server costs at most about
// kReplyLimit. Null means an X error, a lost connection or a time-out; the caller tells them apart
// by *err and xcb_connection_has_error. The caller frees both the reply and *err. The flush comes
// first because the request may still sit in the output buffer, where no answer could ever come of
// it.
void* awaitReply(xcb_connection_t* c, unsigned int sequence, xcb_generic_error_t** err) {
  if (err) *err = nullptr;
  xcb_flush(c);
  const auto until = std::chrono::steady_clock::now() + kReplyLimit;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* e = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, &e)) {
      if (err)
        *err = e;
      else
        std::free(e);
      return reply;
    }
    if (xcb_connection_has_error(c)) return nullptr;
    // Rounded up, 0.4 ms left still waits 1 ms; rounded down it would be 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Tells the library to drop the reply if it comes late, instead of keeping it queued for
      // nobody.
      xcb_discard_reply(c, sequence);
      return nullptr;
    }
    // The result of poll is not needed: after a signal, an unrelated event or a time-out the loop
    // looks again, and the fixed deadline keeps such wake-ups from lengthening the wait.
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// A round trip whose answer is thrown away. The server handles one connection's requests in order,
// so once this reply is here the requests sent before it have been processed.
Status settle(xcb_connection_t* c) {
  auto r = own(awaitReply<xcb_get_input_focus_reply_t>(c, xcb_get_input_focus(c)));
  if (!r) {
    if (xcb_connection_has_error(c)) return fail("capture: lost the connection to the X display");
    return fail("capture: the X server does not answer");
  }
  return ok();
}

// Right and bottom edges are exclusive. {0,0,10,10} and {8,8,10,10} give {8,8,2,2}; rectangles
// that merely touch, such as {0,0,10,10} and {10,0,5,5}, give a default Rect.
Rect intersect(const Rect& a, const Rect& b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Error noMonitor(const std::string& id) { return Error("capture: no monitor " + quote(id)); }

Result<Conn> Conn::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail(Error("capture: no X display (DISPLAY is not set)"));
  int screenNo = 0;
  Conn conn;
  conn.c_.reset(connectDisplay(name, &screenNo));
  if (int e = xcb_connection_has_error(conn.c_.get())) return fail(Error(connectError(e, name)));
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.c_.get()));
  // connectDisplay does not check the screen number for a local display, so it is done here:
  // asking for screen 1 of a server with one screen runs the iterator out.
  for (int i = 0; it.rem && i < screenNo; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail(Error(connectError(XCB_CONN_CLOSED_INVALID_SCREEN, name)));
  // Points into the setup data, which belongs to the connection and goes away with it.
  conn.screen_ = it.data;
  return conn;
}

Status Conn::alive() const {
  if (!c_) return fail("capture: source closed");
  if (xcb_connection_has_error(c_.get())) return fail("capture: lost the connection to the X display");
  return ok();
}

bool Conn::hasMonitors() {
  if (monitors_) return *monitors_;
  // Stored before asking, so a missing extension is remembered as well and later calls return at
  // once.
  monitors_ = false;
  auto* ext = xcb_get_extension_data(c_.get(), &xcb_randr_id);
  if (ext && ext->present) {
    auto v = own(awaitReply<xcb_randr_query_version_reply_t>(
        c_.get(), xcb_randr_query_version(c_.get(), 1, 5)));
    // The monitor requests came with RandR 1.5: 1.4 is refused, 1.5 and 2.0 pass.
    monitors_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
  }
  return *monitors_;
}

// Accepts just the layout that blit can copy without converting: 32-bit little-endian pixels with
// red in bits 16 to 23. A pixel 0x00112233 then lies in memory as 33 22 11 00, that is B, G, R and
// an unused byte. The depth itself is not tested, so depth 24 stored in 32 bits passes.
Status Conn::checkPixelFormat() const {
  const xcb_setup_t* setup = xcb_get_setup(c_.get());
  int depth = screen_->root_depth;
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth) bpp = f.data->bits_per_pixel;
  const xcb_visualtype_t* visual = nullptr;
  // The break below leaves only the inner loop; the test of visual ends this one.
  for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem && !visual;
       xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen_->root_visual) {
        visual = v.data;
        break;
      }
  bool bgrx = bpp == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && visual &&
              visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
              visual->blue_mask == 0xff;
  if (!bgrx)
    return fail(Error("capture: unsupported screen pixel format (depth " + std::to_string(depth) +
                      ", " + std::to_string(bpp) + " bits per pixel)"));
  return ok();
}

// Asks the server, because the size in the setup data stays as it was at connect time.
Result<Rect> Conn::rootRect() const {
  auto g = own(awaitReply<xcb_get_geometry_reply_t>(c_.get(), xcb_get_geometry(c_.get(), root())));
  if (!g) {
    if (auto st = alive(); !st) return fail(st.error());
    return fail("capture: cannot read the screen size");
  }
  return Rect{0, 0, g->width, g->height};
}

Result<std::vector<Display>> listMonitors(Conn& conn) {
  std::vector<Display> out;
  // Without monitor requests the whole root window stands in as a single primary monitor.
  if (!conn.hasMonitors()) {
    auto root = conn.rootRect();
    if (!root) return fail(root.error());
    out.push_back({.ID = std::string(kWholeScreenID), .Name = "Screen 1", .X = 0, .Y = 0,
                   .Width = root->w, .Height = root->h, .Primary = true});
    return out;
  }
  xcb_connection_t* c = conn.get();
  // The last argument asks for active monitors only.
  auto r = own(awaitReply<xcb_randr_get_monitors_reply_t>(c, xcb_randr_get_monitors(c, conn.root(), 1)));
  if (!r) {
    if (auto st = conn.alive(); !st) return fail(st.error());
    return fail("capture: the X server would not list its monitors");
  }
  // Ask for every name first, then collect: one round trip instead of one per monitor.
  std::vector<std::pair<xcb_randr_monitor_info_t, xcb_get_atom_name_cookie_t>> found;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    if (it.data->width == 0 || it.data->height == 0) continue;  // nothing to show
    found.emplace_back(*it.data, xcb_get_atom_name(c, it.data->name));
  }
  for (auto& [m, cookie] : found)
    out.push_back({.ID = atomName(c, cookie), .X = m.x, .Y = m.y, .Width = m.width,
                   .Height = m.height, .Primary = m.primary != 0});
  // atomName turns a failed reply into an empty ID, so a connection lost while collecting the
  // names has to be caught here.
  if (auto st = conn.alive(); !st) return fail(st.error());
  // The server always lists its primary monitor first, so its order says
  // nothing; numbering by position gives names that match the desk.
  std::ranges::sort(out, [](const Display& a, const Display& b) {
    // The ID breaks ties between mirrored monitors at the same position, which keeps their numbers
    // steady from call to call. Monitors at x 1920 and x 0 become "Screen 2" and "Screen 1".
    return std::tie(a.X, a.Y, a.ID) < std::tie(b.X, b.Y, b.ID);
  });
  for (size_t i = 0; i < out.size(); ++i) out[i].Name = "Screen " + std::to_string(i + 1);
  return out;
}

// Lists the monitors afresh, so the geometry is current. An empty optional means that no monitor
// has this ID; an error means that the list could not be read.
Result<std::optional<Display>> findMonitor(Conn& conn, const std::string& id) {
  auto all = listMonitors(conn);
  if (!all) return fail(all.error());
  for (auto& d : *all)
    if (d.ID == id) return std::optional<Display>(d);
  return std::optional<Display>();
}

// A width of 4 and a height of 2 give a stride of 16 and 32 bytes. The vector keeps its old bytes,
// which belong to other positions once the width changes, so without black the caller has to
// overwrite the picture.
void resize(Frame& f, int w, int h, bool black) {
  f.Width = w;
  f.Height = h;
  f.Stride = w * 4;
  f.Pix.resize(static_cast<size_t>(f.Stride) * static_cast<size_t>(h));
  if (black) {
    auto* p = reinterpret_cast<uint32_t*>(f.Pix.data());
    // In little-endian memory this value is 0, 0, 0, 255: black with full alpha.
    std::fill(p, p + static_cast<size_t>(w) * static_cast<size_t>(h), 0xff000000u);
  }
}

// r is in the frame's own coordinates and must lie inside it, as nothing is clipped here. src
// holds r.h rows of r.w pixels without padding. With r {2,1,3,2} and a stride of 40, the first row
// lands at byte 48 and the second is read from byte 12 of src.
void blit(Frame& f, const uint8_t* src, const Rect& r) {
  // One pass that copies and sets alpha: the server leaves the X byte at 0.
  const size_t rowPixels = static_cast<size_t>(r.w);
  for (int row = 0; row < r.h; ++row) {
    auto* d = reinterpret_cast<uint32_t*>(f.Pix.data() + static_cast<size_t>(r.y + row) * f.Stride) + r.x;
    const uint8_t* in = src + static_cast<size_t>(row) * rowPixels * 4;
    for (size_t i = 0; i < rowPixels; ++i) {
      uint32_t v;
      // memcpy because src need not be aligned for 32-bit reads.
      std::memcpy(&v, in + i * 4, 4);
      d[i] = v | 0xff000000u;
    }
  }
}

}  // namespace tazu::capture::x11
