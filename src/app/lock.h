// The instance lock: a write lock on the first byte of "window.lock" in the
// settings directory, by which the window instance tells the background
// instance to stay signed out while it runs.
//
// The lock belongs to the open file, not to the process (an open-file-
// description lock, fcntl F_OFD_SETLK): it conflicts with every other open of
// the file, in this process as in another one, and closing some other
// descriptor of the same file cannot drop it. Process-associated fcntl locks
// taken by other programs (F_SETLK) conflict with it the same way. The
// descriptor is close-on-exec, so a program this process starts never
// inherits the lock. The operating system releases it when the holder exits,
// however it ends.
//
// Safe from any thread; a FileLock is used by one thread at a time.
#pragma once

#include <filesystem>
#include <optional>

namespace tazu::app {

// The file that holds the lock, in the settings directory.
inline constexpr const char* kLockName = "window.lock";

// An open file whose first byte this holder has locked; closing (or
// destroying) it releases the lock.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { close(); }
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void close();

 private:
  friend std::optional<FileLock> tryLock(const std::filesystem::path& path);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens `path` for reading and writing (created 0600 when missing) and takes
// the write lock on its first byte without waiting. Empty when the file
// cannot be opened or someone else holds the lock.
std::optional<FileLock> tryLock(const std::filesystem::path& path);

}  // namespace tazu::app
