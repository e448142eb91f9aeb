// The parts of printing that do not talk to CUPS: names, the print-jobs
// folder, the checks on jobs, copying, and elevation through pkexec.
#include "print/print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstdio>

#include "base/files.h"
#include "base/text.h"
#include "print/run.h"

namespace tazu::print {

namespace {

// Closes a descriptor on every way out.
struct Fd {
  // A failed open yields -1, so a caller can wrap the result first and check it afterwards.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Two copies would close the same number twice, and by then it could belong to another open
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Short reads are continued until `n` bytes are in. Reaching the end of the file before that gives
// false, as when the file shrank after its size was taken.
bool readAt(int fd, char* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, at + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

Error changeFailed(std::string_view why) {
  return Error("the printer could not be changed: " + std::string(trimSpace(why)));
}

// Runs "pkexec <this program> printer add|remove".
Status elevated(const char* verb) {
  auto self = programPath();
  if (!self) return fail(changeFailed(self.error().text()));
  auto r = runProgram({"pkexec", self->string(), "printer", verb});
  if (!r) return fail(changeFailed(r.error().text()));
  if (r->status == 0) return ok();
  if (r->status == 126 || r->status == 127) {
    // pkexec's own codes: the request was dismissed or not authorised.
    std::string out(trimSpace(r->output));
    return fail(changeFailed(out.empty() ? "permission was not given" : out));
  }
  std::string out(trimSpace(r->output));
  return fail(changeFailed(out.empty() ? "the helper ended with status " + std::to_string(r->status) : out));
}

}  // namespace

Status AddPrinter() {
  if (::geteuid() == 0) return addPrinterHere();
  return elevated("add");
}

Status RemovePrinter() {
  if (::geteuid() == 0) return removePrinterHere();
  return elevated("remove");
}

bool isWholePdf(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return false;
  struct stat st {};
  // Ten bytes is the least that can hold both marks side by side: five for "%PDF-" and five for
  // "%%EOF".
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 10) return false;
  char head[5];
  if (!readAt(f.fd, head, sizeof head, 0) || std::string_view(head, 5) != "%PDF-") return false;
  // A file of 3000 bytes is searched from offset 1976 on; one of 550 bytes is searched from its
  // start, since the offset below then comes out as 0.
  size_t tailLen = size_t(std::min<off_t>(st.st_size, 1024));
  std::string tail(tailLen, '\0');
  if (!readAt(f.fd, tail.data(), tailLen, st.st_size - off_t(tailLen))) return false;
  return tail.find("%%EOF") != std::string::npos;
}

std::string hiddenName(const std::string& name, std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = std::time_t(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  char milli[8];
  // 1765809005042 ms splits into 1765809005 seconds and 42 ms, so in UTC the name starts with
  // ".20251215-143005.042-". The zero padding keeps the prefix at a fixed width.
  std::snprintf(milli, sizeof milli, ".%03d-", int(ms % 1000));
  return "." + std::string(stamp) + milli + name;
}

std::string safeJobName(const std::string& name) {
  std::string last = name;
  if (auto cut = last.find_last_of("/\\"); cut != std::string::npos) last = last.substr(cut + 1);
  std::string out;
  // This happens before trimming, so a line feed at the end is kept as "_": "a.pdf\n" becomes
  // "a.pdf_". The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not compare as
  // negative and count as control characters.
  for (unsigned char c : last) out += (c < 0x20 || c == 0x7f) ? '_' : char(c);
  std::string_view t = trimSpace(out);
  out = std::string(t);
  // A name of dots and spaces alone, such as "..", could stand for a folder; "dir/" arrives here
  // empty.
  if (out.find_first_not_of(". ") == std::string::npos) return "job";
  return out;
}

fs::path jobsFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  fs::path base;
  // A relative value counts as unset, and a relative HOME gives the empty path, so the folder
  // never depends on the current directory.
  if (cache && *cache == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return {};
    base = fs::path(home) / ".cache";
  }
  return base / "Tazu Remote" / "print jobs";
}

Result<fs::path> jobsDir() {
  fs::path dir = jobsFolder();
  if (dir.empty()) return fail(kNoJobsFolder);
  if (auto st = makeDirs(dir); !st) return fail(st.error());
  // makeDirs leaves an existing folder as it is; jobs are private.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error(sysError("chmod", dir, errno)));
  return dir;
}

Result<fs::path> onlyJob(const fs::path& path) { return onlyJob(path, jobsFolder()); }

Result<fs::path> onlyJob(const fs::path& path, const fs::path& folder) {
  if (folder.empty() || path.empty() || !path.is_absolute()) return fail(kNotJob);
  std::error_code ec;
  // weakly_canonical also takes a path whose last parts do not exist yet. Both sides are resolved,
  // because a link in the folder's own path would otherwise make files inside it look as if they
  // were outside.
  fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return fail(kNotJob);
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return fail(kNotJob);
  // With the base /t/jobs, /t/jobs/sub/b.pdf gives "sub/b.pdf", /t/jobs itself gives "." and
  // /t/outside.pdf gives "../outside.pdf". Whole path elements are compared, so /t/jobs2/a.pdf is
  // refused although its text begins like the base.
  fs::path rel = real.lexically_relative(base);
  if (rel.empty() || rel == "." || rel.is_absolute() || *rel.begin() == "..") return fail(kNotJob);
  return real;
}

Status saveJob(const fs::path& source, const fs::path& dest) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(Error(sysError("open", source, errno)));
  struct stat si {}, sd {};
  if (::fstat(in.fd, &si) != 0) return fail(Error(sysError("stat", source, errno)));
  // Truncating the job itself would lose it.
  if (::stat(dest.c_str(), &sd) == 0 && sd.st_dev == si.st_dev && sd.st_ino == si.st_ino)
    return fail("the print job cannot be saved over itself");
  int outFd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (outFd < 0) return fail(Error(sysError("open", dest, errno)));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(outFd);
      return fail(Error(sysError("read", source, e)));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(outFd, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(outFd);
        return fail(Error(sysError("write", dest, e)));
      }
      done += w;
    }
  }
  // Some file systems report a failed write only at close, so the copy counts as done only when
  // this succeeds too.
  if (::close(outFd) != 0) return fail(Error(sysError("close", dest, errno)));
  return ok();
}

}  // namespace tazu::print
