// File names and folders: safe names, free names, listings, the usual places.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "files/transfer.h"

namespace tazu::files {
namespace {

// Unicode general category Cf (format characters): invisible marks,
// direction overrides, joiners, tags. Closed ranges.
constexpr std::array<std::pair<char32_t, char32_t>, 21> kFormat{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool isFormat(char32_t c) {
  return std::any_of(kFormat.begin(), kFormat.end(),
                     [c](auto r) { return c >= r.first && c <= r.second; });
}

// Control characters, DEL and the punctuation Windows forbids in file names. These leave a '_',
// while what isFormat finds is dropped without a trace.
bool unsafeChar(char32_t c) {
  return c < 32 || c == 127 || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// The first `max` bytes of `s`, not cutting a UTF-8 sequence in two.
std::string_view cutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out. If it continues a letter, the cut moves back to that letter's
  // lead byte and leaves it out too: "a\xC3\xA9" cut to 2 bytes gives "a".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Takes dots and spaces off the back, but only dots off the front. So what safeName returns never
// starts with a dot: it is not hidden, and isPartName never takes it for a part.
void trimEnds(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  size_t lead = s.find_first_not_of('.');
  s.erase(0, lead == std::string::npos ? s.size() : lead);
}

// Windows reserves these names in any case and with any extension, so the text before the first
// dot decides: "nul .tar.gz" is compared as "NUL". "COM0" and "COM10" are ordinary names.
bool deviceName(const std::string& name) {
  std::string head = name.substr(0, name.find('.'));
  while (!head.empty() && head.back() == ' ') head.pop_back();
  for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kPlain{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), head) != kPlain.end()) return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' &&
         head[3] <= '9';
}

// A '_' may be added after the cut, and freeName's longest suffix, " (10000)", takes 8 bytes: 249
// at most, under the 255 common on Linux.
constexpr size_t kMaxName = 240;  // bytes; leaves room for " (n)" and the ".part" name

// HOME wins when it is set and not empty, then the password database. An empty path means neither
// gave a folder; callers test for that.
fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return {};
}

WallTime wallOf(int64_t seconds, int64_t nanos) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds) +
                                                                  std::chrono::nanoseconds(nanos)));
}

}  // namespace

// The order of the steps matters: the last path element, its characters, the length, the ends,
// then the device check on what is left. The result is never empty.
std::string safeName(std::string_view name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view last = path;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (last.empty()) last = ".";

  std::string out;
  for (size_t i = 0; i < last.size();) {
    char32_t c = 0;
    size_t len = decodeUtf8(last, i, c);
    if (len == 0) {  // an invalid byte: dropped
      ++i;
      continue;
    }
    i += len;
    if (unsafeChar(c))
      out += '_';
    else if (!isFormat(c))
      appendUtf8(c, out);
  }

  if (out.size() > kMaxName) {
    size_t dot = out.rfind('.');
    // An extension of more than 32 bytes, dot included, is cut like the rest. Of 404 bytes ending
    // in ".pdf", the first 236 and the extension stay: 240.
    std::string ext = dot != std::string::npos && out.size() - dot <= 32 ? out.substr(dot) : "";
    out = std::string(cutUtf8(out, kMaxName - ext.size())) + ext;
  }
  // Runs after the cut, which may leave a new dot or space at the end, and before the device
  // check: ".con" becomes "con" here and "_con" below.
  trimEnds(out);
  if (out.empty()) out = "file";
  if (deviceName(out)) out = "_" + out;
  return out;
}

// Only looks and reserves nothing. Another program may take the path before the caller does, so
// Transfer::ended renames without replacing and asks again.
Result<fs::path> freeName(const fs::path& folder, std::string_view name) {
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 10000; ++n) {
    fs::path candidate =
        folder / (n == 1 ? std::string(name) : std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext));
    struct stat st {};
    // lstat does not follow links, so a broken one counts as taken. Only ENOENT means free; under
    // any other error the loop runs out and the call fails.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return fail(Error("no free name for " + std::string(name) + " in " + folder.string()));
}

namespace {
constexpr std::string_view kPartEnd = ".part";
constexpr size_t kPartRandom = 6;     // random bytes, as hex digits twice as many
constexpr size_t kPartNameMax = 200;  // bytes of the name kept in the part's
}  // namespace

// On success the caller owns an open descriptor with an exclusive lock. The lock lasts until that
// descriptor and its duplicates are closed, and it keeps RemoveStaleParts away.
Result<Part> createPart(const fs::path& dir, std::string_view name, unsigned mode) {
  const std::string hidden = "." + std::string(cutUtf8(name, kPartNameMax)) + ".";
  for (int attempt = 0;; ++attempt) {
    Part p;
    p.path = dir / (hidden + randomHex(kPartRandom) + std::string(kPartEnd));
    // O_EXCL refuses a path that exists, even as a link, so no other file is written to. Reading
    // is asked for too, because Transfer::ended checks the first bytes through this descriptor.
    p.fd = ::open(p.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (p.fd < 0) {
      if (errno == EEXIST && attempt < 20) continue;
      return fail(Error(sysError("create", p.path, errno)));
    }
    // RemoveStaleParts deletes only what it holds locked; one that got in
    // between the create and this lock has unlinked the file, so another is made.
    struct stat st {};
    if (::flock(p.fd, LOCK_EX) != 0 || ::fstat(p.fd, &st) != 0) {
      const int err = errno;
      ::close(p.fd);
      ::unlink(p.path.c_str());
      return fail(Error(sysError("lock", p.path, err)));
    }
    if (st.st_nlink == 0) {
      ::close(p.fd);
      if (attempt < 20) continue;
      return fail(Error(sysError("create", p.path, ENOENT)));
    }
    return p;
  }
}

bool isPartName(std::string_view file) {
  // "." name "." hex ".part", the name not empty.
  const size_t hexDigits = 2 * kPartRandom;
  // The shortest part name has 20 bytes, such as ".a.0123456789ab.part". This check also keeps the
  // cuts below inside the string.
  if (file.size() < 1 + 1 + 1 + hexDigits + kPartEnd.size() || file.front() != '.' || !file.ends_with(kPartEnd))
    return false;
  std::string_view rest = file.substr(0, file.size() - kPartEnd.size());
  std::string_view digits = rest.substr(rest.size() - hexDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  return rest[rest.size() - hexDigits - 1] == '.';
}

size_t RemoveStaleParts(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dfd < 0 ? nullptr : ::fdopendir(dfd);
  if (!d) {
    // fdopendir takes over dfd only when it succeeds; after that closedir closes it, and dfd stays
    // usable until then.
    if (dfd >= 0) ::close(dfd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (isPartName(e->d_name)) names.emplace_back(e->d_name);
  size_t removed = 0;
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    // The name may lead elsewhere by now. O_NOFOLLOW refuses a link, O_NONBLOCK keeps a named pipe
    // from stalling the open, and the device and inode must match the file just looked at.
    int fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // Unlocked: its writer is gone. The name is deleted while the lock is
    // held, so a writer that locks it next sees it gone (createPart).
    if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dfd, n.c_str(), 0) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

fs::path Downloads() {
  fs::path h = home();
  if (!h.empty()) return h / "Downloads";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

bool IsPDF(const fs::path& path) {
  // O_NONBLOCK opens a named pipe without waiting for a writer; pread then fails on it and the
  // answer is false.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[5] = {};
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return n == 5 && std::memcmp(head, "%PDF-", 5) == 0;
}

// An empty path asks for the starting points: the home folder, if known, then "/". Any other path
// must be absolute, and each failure gives the same text.
Result<std::vector<Entry>> listFolder(const std::string& path) {
  std::vector<Entry> out;
  if (path.empty()) {
    if (fs::path h = home(); !h.empty()) {
      std::string name = h.filename().string();
      out.push_back({name.empty() ? h.string() : name, h.string(), true, 0, {}});
    }
    out.push_back({"/", "/", true, 0, {}});
    return out;
  }
  if (path.front() != '/') return fail(Error(std::string(kCantOpen)));
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dfd < 0 ? nullptr : ::fdopendir(dfd);
  if (!dir) {
    if (dfd >= 0) ::close(dfd);
    return fail(Error(std::string(kCantOpen)));
  }
  struct Name {
    std::string name;
    unsigned char type;
  };
  std::vector<Name> names;
  // readdir returns null both at the end and on a failure; only a changed errno tells them apart.
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string_view n = d->d_name;
    if (n != "." && n != "..") names.push_back({std::string(n), d->d_type});
  }
  bool failed = errno != 0;
  if (failed) {
    ::closedir(dir);
    return fail(Error(std::string(kCantOpen)));
  }
  std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.name < b.name; });
  // Cutting after the sort makes the kept names independent of the order readdir gave; cutting
  // before the loop spares a stat for the others.
  if (names.size() > kMaxEntries) names.resize(kMaxEntries);

  fs::path base(path);
  out.reserve(names.size());
  for (auto& n : names) {
    Entry e;
    e.Name = n.name;
    e.Path = (base / n.name).string();
    // Stands only when both stats below fail, as when the entry was deleted since it was read.
    e.Dir = n.type == DT_DIR;
    struct stat st {};
    // Links are shown as what they point to; a broken one as itself.
    if (::fstatat(dfd, n.name.c_str(), &st, 0) == 0 ||
        ::fstatat(dfd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.Dir = S_ISDIR(st.st_mode);
      e.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
      e.Modified = wallOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    // Names that differ only in case keep the byte order of the first sort, as this one is stable:
    // "README" before "readme".
    return lowerAscii(a.Name) < lowerAscii(b.Name);
  });
  return out;
}

}  // namespace tazu::files
