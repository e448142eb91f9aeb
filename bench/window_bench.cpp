// The window instance, measured through its page: the window is started by
// WebKitWebDriver on a 1920x1080 Xvfb, signed in to a private ID server, and
// views a background host on another 1920x1080 Xvfb on which a 200x200 box
// keeps moving over coloured panels. Figures, each from this one run:
//
//   calls    round trip of a page call ("Version"), median and p99, timed in
//            the page, one call after the other;
//   events   core-to-page events per second: the page asks for many new
//            passwords at once and counts the "password" events that arrive;
//   fps      frames the session view draws per second, for tiles, VP8 and
//            H.264 (the host is offered only that codec; the one it chose is
//            printed beside): draw calls on the session canvas, the strips
//            of one tiles frame counted once; beside it the frames that
//            reached the page, to tell the page's limit from the host's,
//            how often the box moved, and the CPU the host and the window
//            used meanwhile;
//   g2g      glass to glass for tiles, VP8 and H.264, by g2g.py (the box stands
//            still meanwhile): a square painted on the host's display until
//            its colour shows on the viewer's display;
//   pss      memory of the window instance (the program and WebKit's
//            processes it started), idle on the home page and in a VP8 session.
//
// g2g.py is found at $TAZU_G2G, else at ../shared/tools/g2g-x11/g2g.py beside
// the source tree; without it (or python3-xlib) that figure is left out.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/idserver.h"
#include "support/painter.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace {

using namespace tazu;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr const char* kFixed = "bench-pass-2718";
const std::string kProgram = std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote";

// One computer's environment: settings folders of its own on `display`.
std::map<std::string, std::string> computer(const test::TempDir& home, const std::string& display,
                                            const std::string& signal) {
  return {{"DISPLAY", display},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"HOME", home.path().string()},
          {"TAZU_REMOTE_SIGNAL", signal},
          {"TAZU_REMOTE_LOOPBACK", "1"},
          {"LANG", "C.UTF-8"},
          {"LANGUAGE", ""},
          {"LC_ALL", ""},
          {"NO_AT_BRIDGE", "1"},
          {"GDK_BACKEND", "x11"}};
}

std::string runProgram(const std::map<std::string, std::string>& env, std::vector<std::string> args,
                       std::optional<std::string> input = std::nullopt) {
  test::Process::Options o;
  args.insert(args.begin(), kProgram);
  const std::string what = args[1];
  o.args = std::move(args);
  o.env = env;
  o.stdinText = std::move(input);
  test::Process p(std::move(o));
  if (p.wait(60s) != 0) throw std::runtime_error(what + " failed: " + p.out() + p.err());
  std::string out = p.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The page of the window, driven through WebKitWebDriver.
class Page {
 public:
  explicit Page(test::WebDriver::Session& s) : s_(s) {}

  Json exec(const std::string& script, const Json& args = Json::array()) { return s_.execute(script, args); }
  Json execAsync(const std::string& script, const Json& args = Json::array()) {
    return s_.executeAsync(script, args);
  }
  Json until(const std::string& script, const std::string& what, const Json& args = Json::array(),
             std::chrono::seconds limit = 60s) {
    const auto deadline = Clk::now() + limit;
    for (;;) {
      Json v = s_.execute(script, args);
      if (!v.is_null() && v != false && v != "" && v != 0) return v;
      if (Clk::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
      std::this_thread::sleep_for(50ms);
    }
  }
  Json call(const std::string& method, const Json& args = Json::array()) {
    return execAsync(R"(
      const [method, args, done] = arguments;
      window.webkit.messageHandlers.tazu.postMessage({method, args}).then(done, e => done({error: e.message}));)",
                     Json::array({method, args}));
  }
  void click(const std::string& id) { s_.click(s_.find(css(id))); }
  void type(const std::string& id, const std::string& text) { s_.type(s_.find(css(id)), text); }

  // Connects through the home page's form, offering only `codec` besides
  // tiles; returns the connected session's record.
  Json connect(const std::string& id, const std::string& codec) {
    until(R"(const b = document.querySelector('[data-testid="connect-button"]'); return !!b && !b.disabled;)",
          "the home page");
    exec(R"(
      const only = arguments[0];
      if (!window.__realSupported) window.__realSupported = VideoDecoder.isConfigSupported.bind(VideoDecoder);
      VideoDecoder.isConfigSupported = (config) => config.codec.startsWith(only)
          ? window.__realSupported(config) : Promise.resolve({supported: false, config});)",
         Json::array({codec == "h264" ? "avc1" : codec}));
    type("connect-id", id);
    click("connect-button");
    until("return !!document.querySelector('[data-testid=\"password-input\"]')", "the password dialog");
    type("password-input", kFixed);
    click("password-ok");
    Json info = until(R"(
        return window.webkit.messageHandlers.tazu.postMessage({method: "Sessions", args: []})
          .then(l => l.length > 0 && l[0].state === "connected" ? l[0] : null);)",
                      "the session to connect");
    until(R"(const c = document.querySelector('[data-testid="session-canvas"]');
             return !!c && c.width === arguments[0];)",
          "the first picture", Json::array({kWidth}));
    return info;
  }

  void end(const Json& info) {
    call("End", Json::array({info["sid"]}));
    until("return !!document.querySelector('[data-testid=\"connect-id\"]')", "the home page again");
  }

 private:
  static std::string css(const std::string& id) { return "[data-testid=\"" + id + "\"]"; }
  test::WebDriver::Session& s_;
};

// Another client on the host's display: panels and a box that moves while
// `moving` is set.
class Mover {
 public:
  explicit Mover(const std::string& display) : paint_(display) {
    for (int i = 0; i < 6; ++i)
      paint_.show(40 + i * 300, 60 + (i % 2) * 380, 280, 600, 0x204060u + static_cast<uint32_t>(i) * 0x182430u);
    box_ = paint_.show(0, 400, 200, 200, 0xd04020);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  std::atomic<bool> moving{true};
  std::atomic<long> moves{0};

 private:
  void run(std::stop_token st) {
    int x = 0, dx = 12;
    while (!st.stop_requested()) {
      if (moving) {
        x += dx;
        if (x < 0 || x > kWidth - 200) dx = -dx, x += 2 * dx;
        paint_.move(box_, x, 400 + (x / 7) % 300);
        ++moves;
      }
      std::this_thread::sleep_for(16ms);  // about one move per 60 Hz refresh
    }
  }
  test::Painter paint_;
  xcb_window_t box_ = 0;
  std::jthread thread_;
};

// Processes whose parent chain reaches `root`, `root` left out.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    pid_t ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, _] : parent) {
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

std::string comm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

// CPU seconds (user + system) the processes have used so far.
double cpuSeconds(const std::vector<pid_t>& pids) {
  double ticks = 0;
  for (pid_t p : pids) {
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The window instance's processes: what WebKitWebDriver started.
std::vector<pid_t> windowProcesses() {
  for (pid_t p : descendants(getpid()))
    if (comm(p) == "WebKitWebDriver") return descendants(p);
  throw std::runtime_error("no WebKitWebDriver");
}

// The summed PSS (MB) of the window instance: what WebKitWebDriver started.
double windowPss(std::string* names) {
  double kb = 0;
  names->clear();
  for (pid_t p : windowProcesses()) {
    std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("Pss:", 0) == 0) {
        kb += std::stod(line.substr(4));
        *names += (names->empty() ? "" : ", ") + comm(p);
      }
  }
  return kb / 1024;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

struct Rates {
  double drawn, arrived;  // per second
  double hostCpu, windowCpu;  // share of one core
};

// Frames the session canvas draws per second over `span`, after `warm`, and
// frames that reached the page: chunks given to the video decoder, or
// tiles frames whose strips were handed over for decoding (one batch each).
Rates framesPerSecond(Page& page, pid_t host, std::chrono::seconds warm, std::chrono::seconds span) {
  page.exec(R"(
    if (!window.__frames) {
      window.__frames = 0;
      window.__arrived = 0;
      const once = (count) => {
        let batch = false;
        return () => {
          if (batch) return;
          batch = true;
          count();
          queueMicrotask(() => { batch = false; });
        };
      };
      const drawn = once(() => window.__frames++), tiles = once(() => window.__arrived++);
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function (...a) {
        if (this.canvas.dataset.testid === 'session-canvas') drawn();
        return draw.apply(this, a);
      };
      const bitmap = window.createImageBitmap;
      window.createImageBitmap = function (...a) {
        if (a[0] instanceof Blob && a[0].type === 'image/jpeg') tiles();
        return bitmap.apply(this, a);
      };
      const decode = VideoDecoder.prototype.decode;
      VideoDecoder.prototype.decode = function (...a) {
        window.__arrived++;
        return decode.apply(this, a);
      };
    })");
  std::this_thread::sleep_for(warm);
  const std::vector<pid_t> window = windowProcesses();
  const double host0 = cpuSeconds({host}), window0 = cpuSeconds(window);
  const Json a = page.exec("return [window.__frames, window.__arrived, performance.now()]");
  std::this_thread::sleep_for(span);
  const Json b = page.exec("return [window.__frames, window.__arrived, performance.now()]");
  const double ms = b[2].get<double>() - a[2].get<double>();
  return {(b[0].get<double>() - a[0].get<double>()) * 1000 / ms,
          (b[1].get<double>() - a[1].get<double>()) * 1000 / ms,
          (cpuSeconds({host}) - host0) * 1000 / ms, (cpuSeconds(window) - window0) * 1000 / ms};
}

std::filesystem::path g2gScript() {
  if (const char* p = std::getenv("TAZU_G2G"); p && *p) return p;
  return std::filesystem::path(TAZU_SOURCE_DIR) / ".." / "shared" / "tools" / "g2g-x11" / "g2g.py";
}

std::string glassToGlass(const std::string& host, const std::string& viewer) {
  const auto script = g2gScript();
  if (!std::filesystem::exists(script)) return "left out (no " + script.string() + ")";
  std::string out;
  // Run by its own first line (/usr/bin/python3, where python3-xlib is).
  const int code = test::run({script.string(), "--paint", host, "--watch", viewer, "--changes", "60"},
                             &out, 300000ms);
  std::smatch m;
  if (code == 0 && std::regex_search(out, m, std::regex("n=\\d+ p50=[^\\n]*"))) return m.str();
  return "failed: " + out;
}

int runAll() {
  test::IdServer server;
  test::Xvfb viewerX(kWidth, kHeight), hostX(kWidth, kHeight);
  test::TempDir viewerHome, hostHome;
  const auto viewerEnv = computer(viewerHome, viewerX.display(), server.url());
  const auto hostEnv = computer(hostHome, hostX.display(), server.url());

  Mover mover(hostX.display());
  runProgram(hostEnv, {"unattended", "set", "--no-service"}, std::string(kFixed) + "\n" + kFixed + "\n");
  test::Process::Options o;
  o.args = {kProgram, "--background"};
  o.env = hostEnv;
  test::Process host(std::move(o));
  std::string hostID;
  for (const auto deadline = Clk::now() + 60s; hostID.size() != 9;) {
    try {
      hostID = runProgram(hostEnv, {"id"});
    } catch (const std::exception&) {
    }
    if (Clk::now() > deadline || !host.running()) throw std::runtime_error("the host did not sign in");
    if (hostID.size() != 9) std::this_thread::sleep_for(100ms);
  }

  test::WebDriver driver(viewerEnv);
  auto session = driver.start(kProgram, {"--automation"});
  session.navigate("tazu://app/index.html");
  Page page(session);
  page.until(R"(const b = document.querySelector('[data-testid="connect-button"]'); return !!b && !b.disabled;)",
             "the window to sign in");

  // Page calls, one after the other. The page's clock ticks in whole
  // milliseconds: each call is timed alone for the tail, and batches of 20
  // for the median.
  const Json took = page.execAsync(R"(
    const done = arguments[0], single = [], batch = [];
    (async () => {
      const call = () => window.webkit.messageHandlers.tazu.postMessage({method: "Version", args: []});
      for (let i = 0; i < 100; i++) await call();
      for (let i = 0; i < 1000; i++) {
        const t = performance.now();
        await call();
        single.push(performance.now() - t);
      }
      for (let b = 0; b < 100; b++) {
        const t = performance.now();
        for (let i = 0; i < 20; i++) await call();
        batch.push((performance.now() - t) / 20);
      }
      done([single, batch]);
    })();)");
  const auto single = took[0].get<std::vector<double>>(), batch = took[1].get<std::vector<double>>();
  double mean = 0;
  for (double v : batch) mean += v / static_cast<double>(batch.size());
  std::printf("calls     page call round trip: median %.3f ms, mean %.3f ms (batches of 20), p99 %.0f ms (1000 calls)\n",
              percentile(batch, 0.5), mean, percentile(single, 0.99));

  // Events: many new passwords asked for at once, each answered by an event.
  const Json events = page.execAsync(R"(
    const done = arguments[0], n = 2000, t = window.__tazu, emit = t.emit.bind(t);
    let seen = 0;
    const start = performance.now();
    t.emit = (name, p) => {
      if (name === 'password' && ++seen === n) { t.emit = emit; done([n, performance.now() - start]); }
      emit(name, p);
    };
    for (let i = 0; i < n; i++) window.webkit.messageHandlers.tazu.postMessage({method: "NewPassword", args: []});)");
  std::printf("events    core to page: %.0f events/s (%d in %.0f ms)\n",
              events[0].get<double>() * 1000 / events[1].get<double>(), events[0].get<int>(),
              events[1].get<double>());

  std::this_thread::sleep_for(3s);  // the web process settles after loading
  std::string names;
  const double idle = windowPss(&names);
  std::printf("pss       idle: %.0f MB (%s)\n", idle, names.c_str());

  for (const std::string codec : {"tiles", "vp8", "h264"}) {
    const Json info = page.connect(hostID, codec);
    const long moves = mover.moves;
    const auto t0 = Clk::now();
    const Rates fps = framesPerSecond(page, host.pid(), 2s, 5s);
    const double moved = static_cast<double>(mover.moves - moves) /
                         std::chrono::duration<double>(Clk::now() - t0).count();
    std::printf("fps       %-5s %5.1f frames drawn/s, %5.1f arrived/s (1920x1080, moving box; host chose %s;"
                " box moved %.0f times/s; CPU: host %.0f%%, window %.0f%% of a core)\n",
                codec.c_str(), fps.drawn, fps.arrived, info["codec"].get<std::string>().c_str(), moved,
                100 * fps.hostCpu, 100 * fps.windowCpu);
    if (codec == "vp8") {
      const double busy = windowPss(&names);
      std::printf("pss       in a VP8 session: %.0f MB\n", busy);
    }
    mover.moving = false;
    std::printf("g2g       %-5s %s\n", codec.c_str(), glassToGlass(hostX.display(), viewerX.display()).c_str());
    mover.moving = true;
    std::fflush(stdout);
    page.end(info);
  }
  return 0;
}

}  // namespace

int main() {
  if (!test::haveProgram("WebKitWebDriver") || !test::haveProgram("Xvfb")) {
    std::puts("window_bench: WebKitWebDriver or Xvfb is missing; nothing measured");
    return 0;
  }
  try {
    return runAll();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_bench: %s\n", e.what());
    return 1;
  }
}
