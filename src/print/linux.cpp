// The spool watcher on Linux: inotify on the folder, woken by the kernel
// when a file is closed after writing or moved in, and by an eventfd when
// the stop token fires.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "print/print.h"

namespace tazu::print {

namespace {

bool isPdfName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".pdf";
}

class Inotify {
 public:
  static Result<std::unique_ptr<Inotify>> open(const fs::path& folder) {
    auto w = std::unique_ptr<Inotify>(new Inotify(folder));
    w->dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w->dir_ < 0) return fail(Error(sysError("open", folder, errno)));
    w->ino_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->ino_ < 0) return fail(Error(sysError("inotify", folder, errno)));
    if (::inotify_add_watch(w->ino_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0)
      return fail(Error(sysError("watch", folder, errno)));
    w->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->wake_ < 0) return fail(Error(sysError("eventfd", folder, errno)));
    return w;
  }
  ~Inotify() {
    for (int fd : {dir_, ino_, wake_})
      if (fd >= 0) ::close(fd);
  }

  void run(std::stop_token stop, const Watcher::OnJob& onJob) {
    std::stop_callback wake(stop, [this] {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    });
    // Events are read before the first listing, so a job that lands
    // in between is seen by one or the other (a second look finds it
    // already claimed or a hidden name).
    scan(onJob);
    alignas(inotify_event) char buf[16 * 1024];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{ino_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stop.stop_requested()) return;
      if (!(p[0].revents & POLLIN)) continue;
      for (;;) {
        ssize_t len = ::read(ino_, buf, sizeof buf);
        if (len < 0 && errno == EINTR) continue;
        if (len <= 0) break;
        bool rescan = false;
        std::vector<std::string> names;
        for (char* at = buf; at < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(at);
          if (ev->mask & IN_Q_OVERFLOW) rescan = true;
          if (ev->len > 0 && !(ev->mask & IN_ISDIR)) names.emplace_back(ev->name);
          at += sizeof(inotify_event) + ev->len;
        }
        if (rescan) {
          scan(onJob);
        } else {
          for (auto& name : names) {
            if (stop.stop_requested()) return;
            consider(name, onJob);
          }
        }
      }
    }
  }

 private:
  explicit Inotify(fs::path folder) : folder_(std::move(folder)) {}

  void scan(const Watcher::OnJob& onJob) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (auto& name : names) consider(name, onJob);
  }

  // Hands `name` over when it is a whole PDF that this watcher claims.
  void consider(const std::string& name, const Watcher::OnJob& onJob) {
    if (!isPdfName(name)) return;
    struct stat st {};
    if (::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return;
    if (!isWholePdf(folder_ / name)) return;  // still being written: its close comes later
    std::string hidden = hiddenName(name, std::chrono::system_clock::now());
    // The rename succeeds for one claimant only; a name taken already (or a
    // job of another user in the sticky folder) is left alone.
    if (::renameat2(dir_, name.c_str(), dir_, hidden.c_str(), RENAME_NOREPLACE) != 0) return;
    onJob(folder_ / hidden, safeJobName(name));
  }

  fs::path folder_;
  int dir_ = -1, ino_ = -1, wake_ = -1;
};

}  // namespace

struct Watcher::State {
  std::jthread task;
};

Watcher::Watcher(std::unique_ptr<State> s) : s_(std::move(s)) {}

Watcher::~Watcher() {
  if (s_) {
    s_->task.request_stop();
    if (s_->task.joinable()) s_->task.join();
  }
}

Result<std::unique_ptr<Watcher>> Watcher::start(const fs::path& folder, OnJob onJob) {
  auto w = Inotify::open(folder);
  auto s = std::make_unique<State>();
  if (w) {
    s->task = std::jthread([w = std::move(*w), onJob = std::move(onJob)](std::stop_token stop) {
      w->run(stop, onJob);
    });
  } else {
    std::error_code ec;
    if (fs::exists(folder, ec) || ec) return fail(w.error());
    s->task = std::jthread([folder, onJob = std::move(onJob)](std::stop_token stop) {
      (void)watch(stop, folder, onJob);
    });
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(s)));
}

fs::path userSpool(const fs::path& spool) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !*pw.pw_name) return {};
  return spool / pw.pw_name;
}

Status watch(std::stop_token stop, const fs::path& folder, const Watcher::OnJob& onJob) {
  if (folder.empty()) return fail(Error("no spool folder for this user"));
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    auto w = Inotify::open(folder);
    if (w) {
      (*w)->run(stop, onJob);
      return ok();
    }
    // cups-pdf makes the folder on this user's first job; jobs that land
    // before the watch starts are found by its first listing.
    std::error_code ec;
    if (fs::exists(folder, ec) || ec) return fail(w.error());
    std::unique_lock l(mu);
    if (cv.wait_for(l, stop, std::chrono::seconds(1), [] { return false; }) || stop.stop_requested()) return ok();
  }
}

}  // namespace tazu::print
