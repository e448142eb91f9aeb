/*
 * Turns wall-clock times into local-time text and RFC 3339 text back into times. Both formatters
 * get their calendar fields from localParts, so their output depends on the process's time zone.
 * The parser checks the text at fixed positions, then computes seconds since 1970 in UTC and
 * clamps what WallTime cannot hold.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace tazu {
namespace {

struct Parts {
  std::tm tm{};
  long nanos = 0;
};

Parts localParts(WallTime t) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, so nanos is not negative: half a second before the epoch
  // gives -1 s and 500000000 ns.
  auto secs = floor<seconds>(t);
  Parts p;
  p.nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  localtime_r(&tt, &p.tm);
  return p;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // The bounds test comes first, so callers may ask beyond the end and get false.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatRFC3339(WallTime t) {
  Parts p = localParts(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900,
                        p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (p.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", p.nanos);
    // nanos is not zero here, so the stripping below stops at a digit before it reaches the dot:
    // .500250000 becomes .50025.
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = p.tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

Result<WallTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  const Error bad("parsing time " + std::string(s) + ": not RFC 3339");
  int Y, M, D, h, m, sec;
  // The length test runs before the fixed positions are indexed directly.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return fail(bad);
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit weighs 100000000 and the ninth 1; further digits are accepted but add
      // nothing.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail(bad);
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om))
      return fail(bad);
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail(bad);
  }
  if (i != s.size()) return fail(bad);
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return fail(bad);
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 10:36:07+05:30 is 05:06:07. A second of 60 rolls into
  // the next minute.
  const int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
  // Nanosecond time points cover about 1678 to 2262; earlier or later stamps
  // (such as the zero time of year 1) come back as the extreme values.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  // kMaxSecs stops a second short of the limit, leaving room for the nanoseconds added below.
  if (secs < -kMaxSecs) return WallTime::min();
  if (secs > kMaxSecs) return WallTime::max();
  return WallTime{duration_cast<WallTime::duration>(seconds{secs} + nanoseconds{nanos})};
}

std::string formatLogStamp(WallTime t) {
  Parts p = localParts(t);
  char buf[80];  // room for any int fields, so the compiler sees no truncation
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

}  // namespace tazu
