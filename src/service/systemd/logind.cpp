#include "service/systemd/logind.h"
#include "service/service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <condition_variable>

namespace tazu::service {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kSeat0 = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";

// Flushes and closes the connection before dropping the reference, so messages still queued are
// sent.
struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// An sd-bus error that frees itself.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // sd-bus calls return a negative errno value on failure. The message from the bus is preferred
  // when there is one; otherwise `rc` is negated for strerror.
  std::string text(int rc) const {
    if (e.message) return e.message;
    return std::strerror(-rc);
  }
};

Result<Bus> openSystemBus() {
  sd_bus* b = nullptr;
  const int rc = sd_bus_open_system(&b);
  if (rc < 0) return fail(Error(std::string("service: no system bus: ") + std::strerror(-rc)));
  return Bus(b);
}

// sd-bus allocates the string and leaves it to the caller, so it is copied and then freed. An
// empty property is a valid result, not an error.
Result<std::string> stringProperty(sd_bus* bus, const std::string& path, const char* name) {
  BusError err;
  char* value = nullptr;
  const int rc = sd_bus_get_property_string(bus, kLogin, path.c_str(), kSessionIface, name, &err.e, &value);
  if (rc < 0) return fail(Error("service: logind: " + err.text(rc)));
  std::string out = value ? value : "";
  free(value);
  return out;
}

// The environment of process `pid`, as "NAME=value" lines.
std::vector<std::string> environOf(const std::filesystem::path& proc) {
  // An environ file that can't be opened, because the process ended or access is denied, gives an
  // empty list, and the search moves on to the next process.
  std::ifstream in(proc / "environ", std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

}  // namespace

std::optional<std::string> findXAuthority(uid_t uid, const std::string& display) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; entries such as "self" or "meminfo" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    // The folder's owner stands for the process's user. A process that ended since the listing
    // fails the stat and is skipped.
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::string xauth;
    bool sameDisplay = false;
    // Both variables have to come from the same process, in either order, so the decision waits
    // until its whole environment has been read. The display is compared exactly: ":0" does not
    // match "DISPLAY=:0.0". The prefix "XAUTHORITY=" is 11 characters long.
    for (const auto& var : environOf(entry.path())) {
      if (var == "DISPLAY=" + display) sameDisplay = true;
      if (var.starts_with("XAUTHORITY=")) xauth = var.substr(11);
    }
    if (sameDisplay && !xauth.empty()) return xauth;
  }
  // The strings in `pw` point into this buffer, so it has to outlive their use.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir) {
    const std::filesystem::path home = std::filesystem::path(pw.pw_dir) / ".Xauthority";
    if (std::filesystem::is_regular_file(home, ec)) return home.string();
  }
  return std::nullopt;
}

std::optional<std::string> findWaylandDisplay(uid_t uid, const std::string& session,
                                              const std::filesystem::path& runtime) {
  // A plain name of a socket in the runtime folder: the user's environment
  // names it, so nothing else (another folder, "..") is taken.
  auto usable = [&](const std::string& name) {
    if (name.empty() || name.size() > 100 || name.find('/') != std::string::npos || name == "." || name == "..")
      return false;
    struct stat st{};
    return ::lstat((runtime / name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
  };
  std::optional<std::string> ofUser;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st{};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::string wayland;
    bool sameSession = false;
    for (const auto& var : environOf(entry.path())) {
      if (var == "XDG_SESSION_ID=" + session) sameSession = true;
      if (var.starts_with("WAYLAND_DISPLAY=")) wayland = var.substr(16);
    }
    if (!usable(wayland)) continue;
    if (sameSession) return wayland;
    if (!ofUser) ofUser = wayland;
  }
  if (ofUser) return ofUser;
  if (usable("wayland-0")) return std::string("wayland-0");
  return std::nullopt;
}

std::optional<uid_t> LogindSessions::activeUser() {
  char* session = nullptr;
  uid_t uid = 0;
  const int rc = sd_seat_get_active("seat0", &session, &uid);
  free(session);
  if (rc < 0) return std::nullopt;
  return uid;
}

// The watcher uses mu_ and changed_ through `this`, so it is ended before they are destroyed.
// Between signals it notices the stop within about 250 ms.
LogindSessions::~LogindSessions() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

Result<std::optional<ActiveSession>> LogindSessions::active() {
  auto bus = openSystemBus();
  if (!bus) return fail(bus.error());
  sd_bus* b = bus->get();

  BusError err;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_get_property(b, kLogin, kSeat0, "org.freedesktop.login1.Seat", "ActiveSession", &err.e,
                               &reply, "(so)");
  if (rc < 0) return fail(Error("service: logind: " + err.text(rc)));
  const char* id = nullptr;
  const char* path = nullptr;
  rc = sd_bus_message_read(reply, "(so)", &id, &path);
  ActiveSession s;
  std::string objectPath;
  if (rc >= 0 && id && path) {
    s.id = id;
    objectPath = path;
  }
  sd_bus_message_unref(reply);
  if (rc < 0) return fail(Error(std::string("service: logind: ") + std::strerror(-rc)));
  if (s.id.empty() || objectPath == "/") return std::optional<ActiveSession>();

  auto type = stringProperty(b, objectPath, "Type");
  auto cls = stringProperty(b, objectPath, "Class");
  auto display = stringProperty(b, objectPath, "Display");
  auto user = stringProperty(b, objectPath, "Name");
  if (!type) return fail(type.error());
  if (!cls) return fail(cls.error());
  if (!display) return fail(display.error());
  if (!user) return fail(user.error());
  const bool wayland = *type == "wayland";
  if (*cls != "user" || !(wayland || (*type == "x11" && !display->empty()))) return std::optional<ActiveSession>();

  BusError uerr;
  sd_bus_message* ureply = nullptr;
  rc = sd_bus_get_property(b, kLogin, objectPath.c_str(), kSessionIface, "User", &uerr.e, &ureply, "(uo)");
  if (rc < 0) return fail(Error("service: logind: " + uerr.text(rc)));
  uint32_t uid = 0;
  const char* upath = nullptr;
  rc = sd_bus_message_read(ureply, "(uo)", &uid, &upath);
  sd_bus_message_unref(ureply);
  if (rc < 0) return fail(Error(std::string("service: logind: ") + std::strerror(-rc)));

  s.uid = uid;
  s.user = *user;
  if (wayland) {
    // Xwayland's display, if logind names one, shows only X clients: the
    // instance takes the Wayland display.
    auto w = findWaylandDisplay(s.uid, s.id, "/run/user/" + std::to_string(s.uid));
    if (!w) return std::optional<ActiveSession>();
    s.wayland = *w;
    return std::optional<ActiveSession>(std::move(s));
  }
  s.display = *display;
  if (auto x = findXAuthority(s.uid, s.display)) s.xauthority = *x;
  return std::optional<ActiveSession>(std::move(s));
}

void LogindSessions::onChange(std::function<void()> changed) {
  {
    std::lock_guard g(mu_);
    changed_ = std::move(changed);
  }
  // A later call replaces the hook and keeps the running thread.
  if (!watcher_.joinable()) watcher_ = std::jthread([this](std::stop_token st) { watch(st); });
}

void LogindSessions::watch(std::stop_token stop) {
  auto signal = [](sd_bus_message*, void* self, sd_bus_error*) -> int {
    auto* me = static_cast<LogindSessions*>(self);
    // The hook is copied under the lock and called outside it, so a hook that calls onChange does
    // not deadlock.
    std::function<void()> hook;
    {
      std::lock_guard g(me->mu_);
      hook = me->changed_;
    }
    if (hook) hook();
    return 0;
  };
  while (!stop.stop_requested()) {
    auto bus = openSystemBus();
    bool good = bool(bus);
    if (good) {
      sd_bus* b = bus->get();
      // The null slot ties the match to the connection's lifetime, so after a reconnect all three
      // have to be added again.
      good = sd_bus_match_signal(b, nullptr, kLogin, kSeat0, "org.freedesktop.DBus.Properties",
                                 "PropertiesChanged", signal, this) >= 0 &&
             sd_bus_match_signal(b, nullptr, kLogin, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "SessionNew", signal, this) >= 0 &&
             sd_bus_match_signal(b, nullptr, kLogin, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "SessionRemoved", signal, this) >= 0;
      while (good && !stop.stop_requested()) {
        // A positive result means something was handled and more may be queued, so the loop goes
        // round without waiting. At 0 it waits up to 250,000 µs, a quarter of a second, before
        // checking `stop` again.
        const int rc = sd_bus_process(b, nullptr);
        if (rc < 0) {
          good = false;
        } else if (rc == 0 && sd_bus_wait(b, 250'000) < 0) {
          good = false;
        }
      }
    }
    // The bus went away (or never came): try again in 5 s, waking for stop.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::seconds(5), [] { return false; });
  }
}

Status RestartComputer() {
  auto bus = openSystemBus();
  if (!bus) return fail(Error("service: the computer could not be restarted: " + bus.error().text()));
  BusError err;
  sd_bus_message* reply = nullptr;
  // The 0 is Reboot's "interactive" argument: logind must not ask for a password, so without the
  // permission the call fails.
  const int rc = sd_bus_call_method(bus->get(), kLogin, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "Reboot", &err.e, &reply, "b", 0);
  sd_bus_message_unref(reply);
  if (rc < 0) return fail(Error("service: the computer could not be restarted: " + err.text(rc)));
  return ok();
}

}  // namespace tazu::service
