/*
 * File access through POSIX calls, with failures returned as error values that name the operation
 * and the path. Reads are bounded, and writes go either straight to the file or through a synced
 * temporary file that is renamed into place. Locks, change stamps and the settings directory build
 * on the same helpers; missing parent directories are created for atomic writes, locks and
 * settings.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tazu {

std::string sysError(std::string_view op, const fs::path& path, int err) {
  return std::string(op) + " " + path.string() + ": " + std::strerror(err);
}

Result<std::string> readFile(const fs::path& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may itself change errno.
    int err = errno;
    if (err == ENOENT) return fail(Error(kNotExist, sysError("open", path, err)));
    return fail(Error(sysError("open", path, err)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error(sysError("read", path, err)));
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds the limit. A file of exactly maxBytes
    // passes, and one that grows while being read is still caught.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return fail(Error(kTooLarge, path.string() + ": file too large"));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status makeDirs(const fs::path& dir) {
  // A bare file name has an empty parent path, which needs no directory.
  if (dir.empty()) return ok();
  fs::path cur;
  for (const auto& part : dir) {
    // For /a/b this visits /, /a and /a/b in turn. Mode 0700 applies only to directories created
    // here; existing ones keep theirs.
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0) {
      int err = errno;
      if (err == EEXIST) {
        struct stat st{};
        // stat follows symbolic links, so a link to a directory counts as one.
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(Error(sysError("mkdir", cur, ENOTDIR)));
      }
      return fail(Error(sysError("mkdir", cur, err)));
    }
  }
  return ok();
}

namespace {

Status writeAll(const fs::path& path, std::string_view data, bool sync) {
  // O_TRUNC empties an existing file at once, before any new data is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(sysError("open", path, errno)));
  // An existing file keeps its mode through O_CREAT; make it owner-only.
  ::fchmod(fd, 0600);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error(sysError("write", path, err)));
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // For the atomic write the data must reach the disk before the rename, or a crash could leave
  // the new name on incomplete contents.
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error(sysError("sync", path, err)));
  }
  // close can still report a delayed write error, so its result counts.
  if (::close(fd) != 0) return fail(Error(sysError("close", path, errno)));
  return ok();
}

}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view data) {
  if (auto st = makeDirs(path.parent_path()); !st) return st;
  fs::path tmp = path;
  // The temporary file stays in the same directory, since rename is atomic only within one file
  // system. Readers then see either the old contents or the new.
  tmp += ".new";
  if (auto st = writeAll(tmp, data, true); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error(sysError("rename", tmp, errno)));
  }
  return ok();
}

Status writeFileDirect(const fs::path& path, std::string_view data) {
  return writeAll(path, data, false);
}

Result<FileLock> FileLock::take(const fs::path& file) {
  if (auto st = makeDirs(file.parent_path()); !st) return fail(st.error());
  fs::path name = file;
  // The lock has a file of its own because an atomic write replaces the target's inode, and a lock
  // on the old inode would no longer exclude anyone opening the new one.
  name += ".lock";
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(sysError("open", name, errno)));
  // Open file description locks belong to this open call, not to the process, so two takers within
  // one process also exclude each other. They require l_pid to be zero, which the initialiser
  // sets.
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;  // start 0, length 0: the whole file
  // Waits without a time limit until the current holder lets go.
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(Error(sysError("lock", name, err)));
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Gives up the lock already held; the source is then left at -1, so its destructor closes
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

std::optional<FileStamp> fileStamp(const fs::path& path) {
  struct stat st{};
  // Any failure gives no stamp, not just a missing file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Result<fs::path> settingsDir() {
  fs::path base;
  // An empty or relative value is ignored and $HOME/.config is used instead.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".config";
  } else {
    return fail(Error("neither $XDG_CONFIG_HOME nor $HOME is defined"));
  }
  fs::path dir = base / "Tazu Remote";
  if (auto st = makeDirs(dir); !st) return fail(st.error());
  return dir;
}

Result<fs::path> programPath() {
  std::error_code ec;
  // The kernel's link to the running executable, which does not depend on argv[0] or the working
  // directory.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error("the program's own path is unknown: " + ec.message()));
  return p;
}

}  // namespace tazu
