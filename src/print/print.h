// Printing from the host to the viewer.
//
// The host has a CUPS queue "Tazu_Remote" (described as "Tazu Remote") whose
// cups-pdf backend writes every job as a PDF into the folder of the user who
// printed it, "<spool folder>/<user name>" (0700, the user's own; the spool
// folder is root's, 0711, so no user can list it). While a session may
// forward print jobs, a Watcher follows the running user's folder through
// inotify: a file is a finished job once it was closed after writing (or moved
// in) and holds a whole PDF ("%PDF-" at the start, "%%EOF" near the end). The
// watcher claims a job by renaming it to a hidden name in the same folder
// ("." + local time stamp + "-" + name); the rename succeeds for exactly one
// claimant, so two sessions watching one folder never forward a job twice, and
// hidden names are never looked at again.
//
// The viewer keeps received jobs in its own print-jobs folder (0700) and
// prints or saves only files inside it (onlyJob).
//
// Changing the queue needs root: addPrinterHere / removePrinterHere do the
// work in a root process; AddPrinter / RemovePrinter call them directly when
// the process is root and otherwise run this program's own
// "printer add|remove" command through pkexec.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace tazu::print {

namespace fs = std::filesystem;

// The CUPS queue, its description and the spool folder that holds each
// user's folder of jobs.
inline constexpr const char* kQueue = "Tazu_Remote";
inline constexpr const char* kDescription = "Tazu Remote";
inline constexpr const char* kSpoolDir = "/var/spool/tazu-remote";

// Where a printer is set up. The defaults are the real ones; tests use their
// own folder and backend name so that they leave the system's setup alone.
struct Setup {
  std::string queue = kQueue;
  fs::path spool = kSpoolDir;
  // cups-pdf reads its settings for a queue whose device is
  // "cups-pdf:/NAME" from <confDir>/cups-pdf-NAME.conf.
  std::string backendName = kQueue;
  fs::path confDir = "/etc/cups";
  fs::path ppd = "/usr/share/ppd/cups-pdf/CUPS-PDF_noopt.ppd";
};

// The messages callers show.
inline constexpr ErrorTag kNotJob{"not a print job"};
inline constexpr ErrorTag kNotPdf{"the print job is not a PDF"};
inline constexpr ErrorTag kNoJobsFolder{"no folder for print jobs"};

// Whether the queue exists on the CUPS server (false when no server answers).
bool Installed(const std::string& queue = kQueue);

// Create or remove the queue; as root directly, otherwise through pkexec.
// Failures read "the printer could not be changed: <reason>".
Status AddPrinter();
Status RemovePrinter();

// The work itself, for a root process (the "printer add|remove" command).
// Adding creates the spool folder (root's, 0711), writes the cups-pdf
// settings and creates or updates the queue. Removing deletes the queue (a
// missing one is no error) and the settings; the folders and jobs stay.
Status addPrinterHere(const Setup& setup = {});
Status removePrinterHere(const Setup& setup = {});

// Whether `path` holds a whole PDF: it begins with "%PDF-" and "%%EOF"
// appears in its last 1024 bytes.
bool isWholePdf(const fs::path& path);

// The hidden name a claimed job gets: "." + "YYYYMMDD-hhmmss.mmm" in local
// time + "-" + `name`.
std::string hiddenName(const std::string& name, std::chrono::system_clock::time_point now);

// A job name from the printing program made safe for a file name: only the
// last path element, no control characters, never empty, "." or "..".
std::string safeJobName(const std::string& name);

// Follows a spool folder and hands every finished PDF to `onJob` once, with
// its claimed path and the job's name (the file name as found). `onJob` runs
// on the watcher's own task, one job at a time.
class Watcher {
 public:
  using OnJob = std::function<void(const fs::path& path, const std::string& jobName)>;

  // Starts watching; jobs already in the folder are handed over first. A
  // folder that does not exist yet is waited for, as by watch(); other
  // failures to watch are returned.
  static Result<std::unique_ptr<Watcher>> start(const fs::path& folder, OnJob onJob);

  // Stops the task (within a fraction of a second) and waits for it.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The folder the running user's jobs land in: `spool` / the user's name
// (empty when the user has no name).
fs::path userSpool(const fs::path& spool = kSpoolDir);

// Runs a watch on the calling task until `stop` is requested; for callers
// that own their task. A folder that does not exist yet (no job was printed
// by this user so far) is looked for again every second until it appears;
// other failures to watch end the call.
Status watch(std::stop_token stop, const fs::path& folder, const Watcher::OnJob& onJob);

// The viewer's print-jobs folder: "$XDG_CACHE_HOME/Tazu Remote/print jobs"
// (default ~/.cache); empty when there is no home folder.
fs::path jobsFolder();
// The folder, created with its parents (0700), or kNoJobsFolder.
Result<fs::path> jobsDir();

// Accepts `path` only when it names a file inside `folder` (the print-jobs
// folder by default), once symbolic links are resolved; the result is the
// resolved path. Anything else is kNotJob.
Result<fs::path> onlyJob(const fs::path& path);
Result<fs::path> onlyJob(const fs::path& path, const fs::path& folder);

// Prints a job on this computer's default CUPS destination; without one,
// when that is the Tazu Remote printer itself (the job would go back to a
// viewer) or when CUPS refuses, opens it with the desktop's PDF handler
// (xdg-open).
// A file that is not a ".pdf" holding a PDF is kNotPdf.
Status printJob(const fs::path& path);

// Copies a job to `dest` (created or truncated, 0666 before the umask).
Status saveJob(const fs::path& source, const fs::path& dest);

}  // namespace tazu::print
