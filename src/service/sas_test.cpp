// Ctrl+Alt+Del over the service's socket, with real clients (one of them
// under another user) and a real X display that asks for a cookie. The
// active session comes from the in-test source (service/test_sessions.h):
// logind does not run on the test machines.
#include "service/sas.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <tuple>

#include "base/sync.h"
#include "service/test_sessions.h"
#include "service/x11/xauth.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/xvfb.h"

namespace tazu::service {
namespace {

using namespace std::chrono_literals;

// The fixture makes this the active session's user; the tests use 65533 for a user who is not.
constexpr uid_t kNobody = 65534;
// 32 digits, so 16 bytes: xauth is given this text as it is, while an X client has to send the
// bytes that unhex makes of it.
constexpr const char* kCookieHex = "00112233445566778899aabbccddeeff";

std::string helper() { return std::string(TAZU_BINARY_DIR) + "/src/service/service_test_helper"; }

// A folder every user may enter, for the socket.
class SocketDir {
 public:
  SocketDir() {
    // mkdtemp writes the final name into this array and makes the folder with mode 0700, so
    // without the chmod below a client under another user could not reach the socket.
    char tmpl[] = "/tmp/tazu-sas-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::chmod(path_.c_str(), 0755);
  }
  ~SocketDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path socket() const { return path_ / "sas"; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A window of the test's own that has the keyboard focus and records the
// keys it gets.
class KeyWatcher {
 public:
  KeyWatcher(const std::string& display, const std::string& cookie) {
    // The auth struct takes pointers to writable characters, so both values are copied into local
    // strings that live until the connect call is done.
    std::string name(kMagicCookie), data = cookie;
    xcb_auth_info_t auth{.namelen = static_cast<int>(name.size()), .name = name.data(),
                         .datalen = static_cast<int>(data.size()), .data = data.data()};
    c_ = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
    // xcb hands back a connection object even when connecting failed, so leaving here is enough:
    // connected() reports the error and the destructor still frees the object.
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t w = xcb_generate_id(c_);
    const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    // The window is mapped before it gets the focus, because X refuses the focus to a window that
    // is not viewable.
    xcb_map_window(c_, w);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    // The wait for a reply sends the queued requests and shows that the server has handled them in
    // order. Without it, keys could be pressed before the window has the focus.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~KeyWatcher() { xcb_disconnect(c_); }
  bool connected() const { return !xcb_connection_has_error(c_); }

  // Key events as "+37" (press) and "-37" (release), until `count` came or
  // `limit` passed.
  std::vector<std::string> keys(size_t count, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Queued events are taken first, and the descriptor is polled only when there are none. The
    // deadline is fixed once, so events of other types do not lengthen the wait.
    while (out.size() < count) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast cuts to whole milliseconds, so a last fraction ends the loop. It also keeps a
        // negative timeout from poll, which would wait without end.
        if (left <= 0ms) break;
        pollfd p{.fd = xcb_get_file_descriptor(c_), .events = POLLIN, .revents = 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
      // The top bit marks events that another client sent with SendEvent; it is masked off so that
      // the type compares equal either way.
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        // xcb gives press and release events the same layout, so one cast serves both.
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        out.push_back((type == XCB_KEY_PRESS ? "+" : "-") + std::to_string(k->detail));
      }
      // xcb allocates each event with malloc and leaves freeing it to the caller.
      free(e);
    }
    return out;
  }

 private:
  xcb_connection_t* c_ = nullptr;
};

// Takes two digits per byte, so "0011" becomes the bytes 0x00 and 0x11; the zero byte stays, as
// the string carries its length. A single digit left at the end is dropped, and stoi throws on a
// pair that does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

class SasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest calls this after the constructor, which therefore makes the same check and leaves the
    // members unset; the skip here keeps the test body from using them.
    if (::geteuid() != 0) GTEST_SKIP() << "the socket's user check needs clients of two users: run as root";
  }

  SasTest() {
    if (::geteuid() != 0) return;
    // The display only lets in clients with the cookie: the service must
    // find and use the session's X authority file.
    std::string out;
    if (test::run({"xauth", "-f", auth_.string(), "add", ":0", ".", kCookieHex}, &out) != 0)
      ADD_FAILURE() << out;
    x_ = std::make_unique<test::Xvfb>(640, 480, std::vector<std::string>{"-auth", auth_.string()});
    if (test::run({"xauth", "-f", auth_.string(), "add", x_->display(), ".", kCookieHex}, &out) != 0)
      ADD_FAILURE() << out;
    // The session user's own file, in a folder that user can enter.
    ::chmod(tmp_.path().c_str(), 0755);
    EXPECT_EQ(::chown(auth_.c_str(), kNobody, kNobody), 0);
    sessions_.set(ActiveSession{.id = "4", .uid = kNobody, .user = "nobody", .display = x_->display(),
                                .xauthority = auth_});
    server_ = std::make_unique<SasServer>(SasOptions{
        .sessions = sessions_,
        .socket = dir_.socket(),
        .restart =
            [this] {
              ++restarts_;
              return ok();
            },
        .log = [this](std::string_view line) { lines_.tryPush(std::string(line)); },
        .clock = clock_});
    auto st = server_->listen();
    EXPECT_TRUE(st) << st.error().text();
    task_ = std::jthread([this](std::stop_token s) { server_->serve(s); });
  }
  ~SasTest() override {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }

  // Runs the helper's client as `uid`; its line and exit code.
  std::pair<int, std::string> requestAs(uid_t uid, const std::string& what = "sas") {
    // setpriv gives the helper both IDs and drops root's extra groups, so the server meets a real
    // process of that user. Trailing newlines are cut so that the line can be compared whole.
    std::string out;
    const std::string id = std::to_string(uid);
    int code = test::run({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", helper(), what,
                          dir_.socket().string()},
                         &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {code, out};
  }

  // The answer byte to a raw request, or -1 when none came.
  int rawAnswer(std::string_view request, bool closeWrite) {
    // The connection comes from the test process, so its user is root. A failed connect and a
    // close without an answer both leave -1, which no received byte can equal.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has 24 characters ("/tmp/tazu-sas-" plus six, then "/sas"), well within the 108
    // bytes of sun_path on Linux.
    std::strcpy(addr.sun_path, dir_.socket().c_str());
    int answer = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!request.empty()) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      // Closing only the sending side lets the server see the end of the request while its answer
      // can still come back.
      if (closeWrite) ::shutdown(fd, SHUT_WR);
      unsigned char b;
      if (::recv(fd, &b, 1, 0) == 1) answer = b;
    }
    ::close(fd);
    return answer;
  }

  std::optional<std::string> nextLine() { return lines_.pop(Clock::real().now() + 10s); }
  // The lines logged so far (every line of a request is logged before
  // its answer is sent).
  std::vector<std::string> linesNow() {
    std::vector<std::string> out;
    while (auto line = lines_.pop(Clock::real().now())) out.push_back(*line);
    return out;
  }

  test::TempDir tmp_;
  SocketDir dir_;
  std::filesystem::path auth_ = tmp_ / "Xauthority";
  std::unique_ptr<test::Xvfb> x_;
  TestSessions sessions_;
  FakeClock clock_;
  Queue<std::string> lines_{256};
  std::unique_ptr<SasServer> server_;
  // Atomic because the hook is called by the server while the test's thread reads the count.
  std::atomic<int> restarts_{0};
  std::jthread task_;
};

TEST_F(SasTest, TheSessionUserGetsCtrlAltDelOnItsDisplay) {
  // The watcher takes the focus before the request is made, or the keys would go elsewhere.
  KeyWatcher watch(x_->display(), unhex(kCookieHex));
  ASSERT_TRUE(watch.connected());
  auto [code, line] = requestAs(kNobody);
  EXPECT_EQ(code, 0) << line;
  EXPECT_EQ(line, "ok");
  // The keys come up in the opposite order, so the first two are still held when the third is
  // pressed and released.
  EXPECT_EQ(watch.keys(6, 10000ms), (std::vector<std::string>{"+37", "+64", "+119", "-119", "-64", "-37"}));
}

TEST_F(SasTest, AnotherUserIsRefusedAndLogged) {
  KeyWatcher watch(x_->display(), unhex(kCookieHex));
  // A user who is not the session's, and root, who is not either.
  auto [code, line] = requestAs(65533);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(line, kSasRefused);
  auto logged = nextLine();
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("refused for user 65533"), std::string::npos) << *logged;

  // This call is made by the test process itself, so it shows that root gets no exception.
  EXPECT_EQ(RequestSas(dir_.socket()), fail(Error(std::string(kSasRefused))));
  logged = nextLine();
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("refused for user 0"), std::string::npos) << *logged;
  // Asking for one key that must not come makes this wait the full 300 ms when all is well.
  EXPECT_TRUE(watch.keys(1, 300ms).empty());
}

// A restart is done as root, past the system's own policy: only the
// instance the service started (a child of the service's process) gets it,
// not any process of the session's user.
TEST_F(SasTest, OnlyTheServicesInstanceMayRestartTheComputer) {
  auto [code, line] = requestAs(65533, "restart");
  EXPECT_EQ(code, 1);
  auto logged = nextLine();
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("refused for user 65533"), std::string::npos) << *logged;

  // The session's user, but not the service's child.
  std::tie(code, line) = requestAs(kNobody, "restart-child");
  EXPECT_EQ(code, 1) << line;
  logged = nextLine();
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("only the background instance the service started may ask"), std::string::npos) << *logged;
  EXPECT_EQ(restarts_, 0);

  std::tie(code, line) = requestAs(kNobody, "restart");
  EXPECT_EQ(code, 0) << line;
  EXPECT_EQ(restarts_, 1);
  logged = nextLine();
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("Restarting the computer, as nobody asked"), std::string::npos) << *logged;
}

// Connections that never send anything, of another user or of the session's
// user itself, kept open for as long as the server lets them: the session
// user's request is still served.
TEST_F(SasTest, SilentConnectionsDoNotKeepTheSessionUserWaiting) {
  struct Case {
    uid_t holder;
    int connections;
  };
  for (const Case& c : {Case{65533, 64}, Case{kNobody, 16}}) {
    SCOPED_TRACE("held by " + std::to_string(c.holder));
    const std::string id = std::to_string(c.holder);
    test::Process hold({.args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", helper(), "hold",
                                 std::to_string(c.connections), dir_.socket().string()}});
    const Instant limit = Clock::real().now() + 30s;
    while (hold.out().find("held") == std::string::npos && hold.running() && Clock::real().now() < limit)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(hold.out().find("held"), std::string::npos) << hold.err();

    KeyWatcher watch(x_->display(), unhex(kCookieHex));
    ASSERT_TRUE(watch.connected());
    auto [code, line] = requestAs(kNobody);
    EXPECT_EQ(line, "ok");
    EXPECT_EQ(watch.keys(6, 10000ms).size(), 6u);
    EXPECT_TRUE(hold.running());  // it held its connections all along
  }
}

// Another user asking again and again is refused without a question to the
// session source (a bus round trip at logind) and logged once a minute.
TEST_F(SasTest, RefusalsAreLoggedOncePerUserAndMinute) {
  (void)linesNow();
  const int asked = sessions_.asked();
  constexpr int kTimes = 100;
  for (int i = 0; i < kTimes; ++i) ASSERT_FALSE(RequestSas(dir_.socket()));  // as root: not the session's user
  EXPECT_EQ(sessions_.asked(), asked);
  auto lines = linesNow();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refused for user 0"), std::string::npos) << lines[0];

  // Another user has lines of its own.
  (void)requestAs(65533);
  lines = linesNow();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refused for user 65533"), std::string::npos) << lines[0];

  clock_.advance(kRefusalLogWindow - 1s);
  ASSERT_FALSE(RequestSas(dir_.socket()));
  EXPECT_TRUE(linesNow().empty());
  clock_.advance(1s);
  ASSERT_FALSE(RequestSas(dir_.socket()));
  lines = linesNow();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refused for user 0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(" + std::to_string(kTimes) + " more refusals for this user since the last line)"),
            std::string::npos)
      << lines[0];
}

TEST_F(SasTest, MalformedRequestsAreAnsweredWithZero) {
  // The test itself (root) is the session's user here, with its own copy of
  // the X authority file.
  const auto rootAuth = tmp_ / "root-auth";
  std::filesystem::copy_file(auth_, rootAuth);
  ASSERT_EQ(::chown(rootAuth.c_str(), 0, 0), 0);
  sessions_.set(ActiveSession{.id = "4", .uid = 0, .user = "root", .display = x_->display(), .xauthority = rootAuth});
  KeyWatcher watch(x_->display(), unhex(kCookieHex));
  struct Case {
    const char* name;
    std::string request;
    bool closeWrite;
  };
  for (const Case& c : {Case{"nothing", "", true}, Case{"another byte", "x", false},
                        Case{"two bytes", std::string("\x01\x01", 2), false},
                        Case{"restart and more", std::string("\x02\x02", 2), false},
                        Case{"three", std::string(1, '\x03'), false}, Case{"zero", std::string(1, '\0'), false}}) {
    EXPECT_EQ(rawAnswer(c.request, c.closeWrite), 0) << c.name;
  }
  EXPECT_TRUE(watch.keys(1, 300ms).empty());
  EXPECT_EQ(restarts_, 0);
  // And the well-formed one is answered.
  EXPECT_EQ(rawAnswer(std::string(1, '\x01'), false), 1);
}

TEST_F(SasTest, NoActiveSessionMeansNo) {
  // kNobody is the fixture's permitted user, so the refusal can only come from the missing
  // session.
  sessions_.set(std::nullopt);
  auto [code, line] = requestAs(kNobody);
  EXPECT_EQ(line, kSasRefused);
  auto logged = nextLine();
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("no graphical session"), std::string::npos) << *logged;
}

TEST_F(SasTest, AnXAuthorityFileOfAnotherUserIsNotRead) {
  // The session's user points at a file that is not theirs.
  const auto other = tmp_ / "other";
  std::filesystem::copy_file(auth_, other);
  ASSERT_EQ(::chown(other.c_str(), 65533, 65533), 0);
  ::chmod(other.c_str(), 0644);  // readable by the session's user, but not theirs
  sessions_.set(ActiveSession{.id = "4", .uid = kNobody, .user = "nobody", .display = x_->display(), .xauthority = other});
  auto [code, line] = requestAs(kNobody);
  EXPECT_EQ(line, kSasRefused);
  auto logged = nextLine();
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("is not the X authority file"), std::string::npos) << *logged;
}

TEST(SasClient, NoServiceIsToldApart) {
  test::TempDir dir;
  // Connecting fails for different reasons here and below, with no such path and then with a plain
  // file, yet the caller gets the same error.
  EXPECT_EQ(RequestSas(dir / "sas"), fail(Error(std::string(kSasNoService))));
  // A path that is not a socket at all.
  test::spit(dir / "file", "x");
  EXPECT_EQ(RequestSas(dir / "file"), fail(Error(std::string(kSasNoService))));
}

TEST(SasServerSetup, ReplacesAStaleSocketButNeverAFile) {
  SocketDir dir;
  TestSessions sessions;
  {
    SasServer first(SasOptions{.sessions = sessions, .socket = dir.socket()});
    ASSERT_TRUE(first.listen());
    struct stat st{};
    ASSERT_EQ(::stat(dir.socket().c_str(), &st), 0);
    // On Linux, connecting to a Unix socket takes write permission on it, so 0666 lets every user
    // connect and leaves the decision to the check of each request.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
  // A socket left behind by a service that was killed.
  {
    // bind makes the file and close leaves it there, as after a kill. bind also fails on a path
    // that exists, so this shows that the first server removed its socket when it was destroyed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, dir.socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  SasServer second(SasOptions{.sessions = sessions, .socket = dir.socket()});
  EXPECT_TRUE(second.listen());
  std::filesystem::remove(dir.socket());
  test::spit(dir.socket(), "keep me");
  SasServer third(SasOptions{.sessions = sessions, .socket = dir.socket()});
  auto st = third.listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("is not a socket"), std::string::npos);
  // An error alone is not enough: the file must also be left with its content.
  EXPECT_EQ(test::slurp(dir.socket()), "keep me");
}

// ------------------------------------------------------------------ X authority

std::string entry(uint16_t family, std::string_view address, std::string_view number, std::string_view name,
                  std::string_view data) {
  // Builds one entry in the file's binary form: the family, then four fields, each after its
  // length. "box" becomes 00 03 and the three letters.
  std::string out;
  // High byte first, so the length 18 of "MIT-MAGIC-COOKIE-1" is written as 00 12.
  auto put16 = [&](size_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  };
  put16(family);
  for (std::string_view f : {address, number, name, data}) {
    put16(f.size());
    out += f;
  }
  return out;
}

TEST(XAuth, ParsesEntriesAndPicksTheDisplaysCookie) {
  const std::string file = entry(kXAuthLocal, "box", "0", "MIT-MAGIC-COOKIE-1", "zero") +
                           entry(kXAuthLocal, "other", "1", "MIT-MAGIC-COOKIE-1", "elsewhere") +
                           entry(kXAuthLocal, "box", "1", "XDM-AUTHORIZATION-1", "xdm") +
                           entry(kXAuthLocal, "box", "1", "MIT-MAGIC-COOKIE-1", "one") +
                           entry(kXAuthWild, "", "2", "MIT-MAGIC-COOKIE-1", "wild");
  // Seven bytes are the family (2), the length (2) and "box" (3), so the last entry stops just
  // before the length of its display number.
  const auto entries = parseXAuth(file + entry(kXAuthLocal, "box", "3", "MIT", "").substr(0, 7));
  ASSERT_EQ(entries.size(), 5u);  // the cut-off entry is left out
  EXPECT_EQ(entries[0], (XAuthEntry{kXAuthLocal, "box", "0", "MIT-MAGIC-COOKIE-1", "zero"}));

  struct Case {
    std::string number;
    std::optional<std::string> data;
  };
  // Display 1 has to pass over an entry of another host and one of another method to reach "one".
  // Display 2 matches through the wildcard family despite its empty address, and display 3 stood
  // only in the cut-off entry.
  for (const Case& c : {Case{"0", "zero"}, Case{"1", "one"}, Case{"2", "wild"}, Case{"3", std::nullopt}}) {
    auto got = findCookie(entries, c.number, "box");
    EXPECT_EQ(got ? std::optional(got->data) : std::nullopt, c.data) << c.number;
  }
}

TEST(XAuth, DisplayNumbers) {
  struct Case {
    const char* display;
    const char* number;  // nullptr: refused
  };
  // The screen is dropped, so ":12.0" gives "12", and "unix" is the one host name here that
  // passes. A missing colon, no digits or a letter after them is refused.
  for (const Case& c : {Case{":0", "0"}, Case{":12.0", "12"}, Case{"unix:3", "3"}, Case{"otherhost:0", nullptr},
                        Case{"0", nullptr}, Case{":", nullptr}, Case{":1x", nullptr}, Case{"", nullptr}}) {
    auto n = displayNumber(c.display);
    if (c.number) {
      EXPECT_EQ(n.value_or("?"), c.number) << c.display;
    } else {
      EXPECT_FALSE(n) << c.display;
    }
  }
}

// The file is named by the user's environment and read by root: it is read
// with the user's own rights, through no link, and only the user's own
// counts.
TEST(XAuth, OnlyTheUsersOwnFileIsReadWithTheUsersRights) {
  test::TempDir dir;
  const std::string content = entry(kXAuthLocal, "box", "0", "MIT-MAGIC-COOKIE-1", "c");
  const uid_t me = ::geteuid();
  const uid_t user = me == 0 ? kNobody : me;
  ::chmod(dir.path().c_str(), 0755);
  auto make = [&](const std::string& name, uid_t owner) {
    const auto p = dir / name;
    test::spit(p, content);
    if (me == 0) {
      EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
      ::chmod(p.parent_path().c_str(), 0755);
    }
    return p;
  };
  make("own/auth", user);
  std::filesystem::create_directory_symlink(dir / "own", dir / "linked");
  std::filesystem::create_symlink(dir / "own/auth", dir / "link");
  struct Case {
    std::filesystem::path file;
    const char* refusal;  // nullptr: read
  };
  std::vector<Case> cases = {
      {dir / "own/auth", nullptr},
      {dir / "link", "goes through a link"},
      {dir / "linked/auth", "goes through a link"},
      {dir / "own", "is not the X authority file"},
      {dir / "missing", "No such file"},
  };
  if (me == 0) {
    make("root/auth", 0);
    make("other/auth", 65533);
    make("closed/auth", user);
    ::chmod((dir / "closed").c_str(), 0700);  // root may enter, the user may not
    cases.push_back({dir / "root/auth", "is not the X authority file"});
    cases.push_back({dir / "other/auth", "is not the X authority file"});
    cases.push_back({dir / "closed/auth", "Permission denied"});
  }
  for (const Case& c : cases) {
    auto got = cookieFor(c.file, ":0", user);
    if (!c.refusal) {
      ASSERT_TRUE(got) << c.file << ": " << got.error().text();
      EXPECT_EQ(readAsUser(c.file, user).value_or(""), content);
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_NE(got.error().text().find(c.refusal), std::string::npos) << got.error().text();
    }
  }
  // No file: no cookie needed.
  auto none = cookieFor("", ":0", user);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tazu::service
