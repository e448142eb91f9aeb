/*
 * Ties the lock to one open descriptor: tryLock opens and locks the file, and the FileLock it
 * returns owns the descriptor until closed.
 */
#include "app/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tazu::app {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    // Otherwise both objects would close the same descriptor.
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<FileLock> tryLock(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  FileLock lock(fd);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // The byte need not exist: a newly created, empty file can be locked too.
  fl.l_len = 1;
  fl.l_pid = 0;  // required by open-file-description locks
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::nullopt;  // `lock` closes the file
  return lock;
}

}  // namespace tazu::app
