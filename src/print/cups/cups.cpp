// The CUPS side of printing: the queue through lpadmin (as root), whether
// it exists and printing a job through libcups.
#include <cups/cups.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "print/print.h"
#include "print/run.h"

namespace tazu::print {

namespace {

Error changeFailed(std::string_view why) {
  return Error("the printer could not be changed: " + std::string(trimSpace(why)));
}

// lpadmin warns that printer drivers are deprecated on every use of -P;
// that line says nothing about this printer.
std::string withoutNotices(const std::string& out) {
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + at, end - at);
    if (line.find("deprecated") == std::string_view::npos) {
      kept.append(line);
      kept += '\n';
    }
    at = end + 1;
  }
  return std::string(trimSpace(kept));
}

Status lpadmin(const std::vector<std::string>& args) {
  std::vector<std::string> all{"lpadmin"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = runProgram(all);
  if (!r) return fail(changeFailed(r.error().text()));
  if (r->status != 0) {
    std::string out = withoutNotices(r->output);
    return fail(changeFailed(out.empty() ? "lpadmin ended with status " + std::to_string(r->status) : out));
  }
  return ok();
}

bool hasPdfExtension(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".pdf";
}

bool startsAsPdf(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[5];
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == 5 && std::string_view(head, 5) == "%PDF-";
}

}  // namespace

bool Installed(const std::string& queue) {
  cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
  if (!d) return false;
  cupsFreeDests(1, d);
  return true;
}

Status addPrinterHere(const Setup& s) {
  if (::geteuid() != 0) return fail(changeFailed("this needs administrator rights"));
  std::error_code ec;
  if (!fs::is_regular_file(s.ppd, ec))
    return fail(changeFailed("the PDF printer driver is missing (install the package printer-driver-cups-pdf)"));

  // Each user's jobs land in a folder of that user's own below the spool
  // folder, which cups-pdf creates on the first job (0700, owned by the
  // user). The spool folder itself is root's and may be passed through but
  // not listed (0711): a user reaches only their own folder, by name, and
  // sees neither other users' folders nor their job titles.
  fs::create_directories(s.spool, ec);
  if (ec) return fail(changeFailed(sysError("mkdir", s.spool, ec.value())));
  struct stat st {};
  if (::lstat(s.spool.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(changeFailed(s.spool.string() + " is not a folder"));
  if (::chown(s.spool.c_str(), 0, 0) != 0) return fail(changeFailed(sysError("chown", s.spool, errno)));
  if (::chmod(s.spool.c_str(), 0711) != 0) return fail(changeFailed(sysError("chmod", s.spool, errno)));

  // Jobs are made readable by their owner only; "job_<id>-<title>.pdf" names
  // never collide. A job whose user has no account here is refused (no
  // anonymous output) rather than written where anyone could read it.
  fs::path conf = s.confDir / ("cups-pdf-" + s.backendName + ".conf");
  std::string text = "# Written by tazu-remote for the " + s.queue + " printer.\nOut " + s.spool.string() +
                     "/${USER}\nAnonUser\nAnonDirName " + s.spool.string() +
                     "/.anonymous\nAnonUMask 0077\nLowerCase 0\nLabel 1\nTitlePref 1\nUserUMask 0077\n";
  if (auto w = writeFileAtomic(conf, text); !w) return fail(changeFailed(w.error().text()));
  ::chmod(conf.c_str(), 0644);

  return lpadmin({"-p", s.queue, "-D", kDescription, "-E", "-v", "cups-pdf:/" + s.backendName, "-P",
                  s.ppd.string(), "-o", "printer-is-shared=false"});
}

Status removePrinterHere(const Setup& s) {
  if (::geteuid() != 0) return fail(changeFailed("this needs administrator rights"));
  if (Installed(s.queue)) {
    if (auto st = lpadmin({"-x", s.queue}); !st) return st;
  }
  fs::path conf = s.confDir / ("cups-pdf-" + s.backendName + ".conf");
  std::error_code ec;
  fs::remove(conf, ec);
  if (ec) return fail(changeFailed(sysError("remove", conf, ec.value())));
  return ok();
}

Status printJob(const fs::path& path) {
  if (!hasPdfExtension(path) || !startsAsPdf(path)) return fail(kNotPdf);
  std::string why;
  cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (d && std::string_view(d->name) == kQueue) {
    // A job printed there would go straight back to a viewer, to this one
    // when both sides of a session are on this computer: open it instead.
    cupsFreeDests(1, d);
    why = "the default printer is the Tazu Remote printer";
  } else if (d) {
    std::string title = path.filename().string();
    int id = cupsPrintFile(d->name, path.c_str(), title.c_str(), d->num_options, d->options);
    cupsFreeDests(1, d);
    if (id > 0) return ok();
    why = cupsLastErrorString();
  } else {
    why = "there is no default printer";
  }
  auto r = runProgram({"xdg-open", path.string()}, false);
  if (r && r->status == 0) return ok();
  std::string opener = r ? "xdg-open ended with status " + std::to_string(r->status) : r.error().text();
  return fail(Error("the print job could not be printed (" + why + ") or opened (" + opener + ")"));
}

}  // namespace tazu::print
