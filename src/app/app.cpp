/*
 * Wires the parts of one process together and then mostly forwards calls to them: a facade call
 * checks its arguments, hands the work to the manager, book, configuration or print code, and
 * passes the error back. Events run the other way, from the client's and manager's hooks through
 * emit to the window. The hooks hold plain pointers to the App, the configuration and the manager,
 * so newApp creates these before the hooks that use them and the destructor takes things down in a
 * fixed order. Settings live in the configuration; most are read from there at each use, but the
 * fixed password and the name are also copied into the password keeper and the manager and must be
 * handed over again after a change. runOnline decides when this process may sign in, and in the
 * background instance a file watch feeds outside changes back through reloadConfig.
 */
#include "app/app.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/lock.h"
#include "base/files.h"
#include "base/text.h"
#include "files/transfer.h"
#include "print/print.h"
#include "session/id.h"

namespace tazu::app {

Json toJson(const StatusInfo& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["online"] = s.Online;
  j["server"] = s.Server;
  j["password"] = s.Password;
  j["name"] = s.Name;
  j["unattended"] = s.Unattended;
  return j;
}

Json toJson(const SettingsInfo& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["fixed"] = s.Fixed;
  j["rights"] = session::toJson(s.Rights);
  j["printer"] = s.Printer;
  j["viewer"] = session::toJson(s.Viewer);
  j["max_sessions"] = s.MaxSessions;
  return j;
}

Json toJson(const BookEntry& e) {
  Json j = book::toJson(e.Entry);
  j["online"] = e.Online;
  return j;
}

// The path is appended to the resource root as it is, so "lang/de.json" is looked up as
// "/tazu/lang/de.json". The bytes are copied into the string because the reference to them is
// given back before returning.
std::optional<std::string> builtinFile(std::string_view path) {
  const std::string name = std::string(kResourceRoot) + std::string(path);
  GBytes* bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // GLib may give a null pointer for a resource of zero bytes, which a string can't be built from.
  // Such a file yields an empty string, which callers can tell from the nullopt of a missing one.
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

std::string signalURL(const company::ServerSettings& server) {
  // A variable that is set but empty counts as not set, so it can't blank out the stored address.
  if (const char* env = std::getenv(kSignalEnv); env && *env) return env;
  return server.SignalURL();
}

bool loopbackFromEnv() {
  const char* env = std::getenv(kLoopbackEnv);
  // Only the exact text "1" counts; "true" or "01" leaves loopback off.
  return env && std::string_view(env) == "1";
}

// Takes over only the options the App itself keeps; the parts from cfg_ to mgr_ stay null until
// newApp fills them in. The printer functions get working defaults and can be called untested,
// while printerInstalled_ and the two service functions may stay empty and are tested before each
// call.
App::App(std::filesystem::path dir, AppOptions opts)
    : dir_(std::move(dir)),
      clock_(opts.clock ? opts.clock : &Clock::real()),
      printerInstalled_(std::move(opts.printerInstalled)),
      printJobs_(std::move(opts.printJobs)),
      addPrinter_(opts.addPrinter ? std::move(opts.addPrinter) : [] { return print::AddPrinter(); }),
      removePrinter_(opts.removePrinter ? std::move(opts.removePrinter) : [] { return print::RemovePrinter(); }),
      installService_(std::move(opts.installService)),
      removeService_(std::move(opts.removeService)) {}

// Fills only what the caller left empty. The download and spool folders are not set here, because
// newApp picks their defaults where they are used.
AppOptions systemOptions(AppOptions opts) {
  if (!opts.printerInstalled) opts.printerInstalled = [] { return print::Installed(); };
  if (opts.printJobs.empty()) opts.printJobs = print::jobsFolder();
  return opts;
}

App::~App() {
  // The online task first: nothing signs in or hands messages to the
  // manager from here on.
  if (tasks_) tasks_->stopAndJoin();
  // Each part is tested first because newApp drops a half-built App when a step fails; if the
  // device key can't be loaded, for example, there is no manager or relay yet.
  if (mgr_) mgr_->EndAll();
  // The relay's hook holds a plain pointer to the manager, so it is cleared before the manager is
  // destroyed.
  if (media_) media_->setWantKey({});
  // The manager waits for its sessions, whose last events and end hooks
  // still reach this App.
  mgr_.reset();
  // The manager was given references to the client and the relay, so both must outlive it. The
  // key, the pins and the password keeper do so too, as ordinary members destroyed after this
  // body.
  sig_.reset();
  media_.reset();
}

Result<std::unique_ptr<App>> newApp(const std::filesystem::path& dir, AppOptions opts) {
  // These are copied out first because opts is moved into the App below and must not be read after
  // that.
  const bool loopback = opts.loopback;
  const std::string signal = opts.signal;
  const std::filesystem::path downloads = opts.downloads, spool = opts.spool;
  const std::filesystem::path sasSocket = opts.sasSocket;
  std::function<tazu::Status()> direct = opts.restartWithoutService;
  if (!direct) direct = service::RestartComputer;
  std::unique_ptr<App> app(new App(dir, std::move(opts)));
  // What a program that was killed mid-transfer left half-received goes;
  // what a running one receives is locked and stays.
  (void)files::RemoveStaleParts(downloads.empty() ? files::Downloads() : downloads);
  if (!app->printJobs_.empty()) (void)files::RemoveStaleParts(app->printJobs_);

  auto cfg = loadConfig(dir);
  // An early return destroys the App built so far, which is why its destructor copes with missing
  // parts.
  if (!cfg) return fail(cfg.error());
  app->cfg_ = std::move(*cfg);

  auto key = peer::LoadKey(dir / "device.key");
  if (!key) return fail(key.error());
  app->key_ = std::make_unique<peer::Key>(std::move(*key));

  auto pins = peer::LoadPins(dir / "pins.json");
  if (!pins) return fail(pins.error());
  app->pins_ = std::move(*pins);

  auto book = book::Book::Open(dir, app->clock());
  if (!book) return fail(book.error());
  app->book_ = std::move(*book);

  // A snapshot for building only. The fixed password and the name are passed on as values here, so
  // later changes reach their holders through SetFixed and SetName.
  const ConfigValues values = app->cfg_->get();
  std::optional<session::Fixed> fixed;
  if (values.Fixed) fixed = *values.Fixed;
  app->pw_ = session::NewPasswords(fixed);

  // The App is on the heap, so this pointer stays valid when the unique_ptr is returned to the
  // caller.
  App* self = app.get();
  auto client = std::make_unique<peer::Client>(*app->key_);
  client->URL = signal;
  client->Version = std::string(kVersion);
  client->SavedID = session::LoadID(dir);
  // The hook copies dir, since the parameter is a reference that may be gone when an ID arrives. A
  // failed save is ignored and doesn't disturb the sign-in.
  client->OnID = [dir](const std::string& id) { (void)session::SaveID(dir, id); };
  client->OnOnline = [self](bool online) { self->setOnline(online); };
  app->sig_ = std::move(client);

  // The key-request hook is set once the manager exists.
  auto media = newMedia({});
  if (!media) return fail(media.error());
  app->media_ = std::move(*media);

  // The hooks below ask the configuration at each call, so changed rights, viewer preferences and
  // session limits apply without telling the manager.
  Config* config = app->cfg_.get();
  app->mgr_ = session::NewManager(session::Options{
      .Signal = *app->sig_,
      .Key = *app->key_,
      .Pins = *app->pins_,
      .Passwords = *app->pw_,
      .Name = values.Name,
      .Unattended = [config] { return config->get().Rights; },
      .Viewer = [config] { return config->viewer(); },
      .MaxSessions = [config] { return config->get().MaxSessions; },
      .Emit = [self](std::string_view name, const Json& payload) { self->emit(name, payload); },
      .Media = app->media_.get(),
      .OnEnded = [self](const session::Info& info) { self->ended(info); },
      .Loopback = loopback,
      .restart = [sasSocket, direct] { return service::RequestRestart(sasSocket, direct); },
      .secureAttention = [sasSocket] { return service::RequestSas(sasSocket); },
      .downloads = [downloads] { return downloads.empty() ? files::Downloads() : downloads; },
      .printJobs = [jobs = app->printJobs_]() -> Result<std::filesystem::path> {
        // The folder is made when a job needs it and not at start, so one deleted in the meantime
        // is created again.
        if (jobs.empty()) return fail(Error(print::kNoJobsFolder));
        if (auto st = makeDirs(jobs); !st) return fail(st.error());
        return jobs;
      },
      .spool = spool.empty() ? print::userSpool() : spool,
  });
  session::Manager* mgr = app->mgr_.get();
  app->media_->setWantKey([mgr](const std::string& sid) { mgr->RequestKey(sid); });
  // Nothing has run the client yet, since that starts with runOnline, so no message can arrive
  // before this hook is in place.
  app->sig_->Handle = [mgr](const peer::Msg& msg) { mgr->Handle(msg); };
  return app;
}

// ------------------------------------------------------------------ facade

StatusInfo App::Status() const {
  StatusInfo s;
  s.ID = sig_->ID();
  s.Online = online();
  s.Server = !sig_->URL.empty();
  s.Password = pw_->OneTime();
  s.Name = cfg_->get().Name;
  s.Unattended = pw_->HasFixed();
  return s;
}

// Takes mu_, which is not recursive. Code that holds mu_ must therefore not call this, nor Status,
// which uses it.
bool App::online() const {
  std::lock_guard g(mu_);
  return online_;
}

std::string App::NewPassword() {
  std::string p = pw_->Renew();
  emit("password", Json(p));
  return p;
}

Result<std::string> App::Connect(std::string_view id, std::string_view password,
                                 const std::vector<std::string>& codecs, bool acceptChangedKey) {
  std::stop_source limit;
  const Instant until = clock().now() + kConnectLimit;  // before the timer's thread runs
  // Fires the limit from a second thread while Connect waits. It is declared after limit, so it is
  // stopped and joined before limit goes away; a Connect that returns after 2 s ends the timer
  // then and does not wait out the 30 s.
  std::jthread timer([this, &limit, until](std::stop_token st) {
    if (sleepUntil(clock(), until, st)) limit.request_stop();
  });
  return mgr_->Connect(limit.get_token(), id, password, codecs, acceptChangedKey);
}

void App::End(std::string_view sid) { mgr_->End(sid); }

std::vector<session::Info> App::Sessions() const { return mgr_->Sessions(); }

tazu::Status App::ShowDisplay(std::string_view sid, std::string_view display) {
  return mgr_->ShowDisplay(sid, display);
}

void App::RequestKey(std::string_view sid) { mgr_->RequestKey(sid); }

std::string App::MediaURL(std::string_view sid, bool startWithKey) const { return media_->url(sid, startWithKey); }

void App::Answer(std::string_view sid, bool allow, const session::Rights& rights) {
  (void)mgr_->Answer(sid, allow, rights);
}

tazu::Status App::Input(std::string_view sid, const Json& event) { return mgr_->Input(sid, event); }

tazu::Status App::SetSound(std::string_view sid, bool on) { return mgr_->SetSound(sid, on); }

tazu::Status App::Restart(std::string_view sid) { return mgr_->Restart(sid); }

Result<chat::Message> App::Chat(std::string_view sid, std::string_view text) {
  return mgr_->Chat(sid, text);
}

// ------------------------------------------------------------------ files and printing

tazu::Status App::SendFiles(std::string_view sid, std::string_view title) {
  // The session is checked before the dialog opens, so nobody picks files for a session that can't
  // take them.
  auto t = mgr_->Transfer(sid);
  if (!t) return fail(t.error());
  // This shared pointer keeps the window alive while its dialog is open, without holding mu_.
  std::shared_ptr<Window> w = window();
  if (!w) return fail(Error(std::string(kNoWindow)));
  auto chosen = w->OpenFiles(title);
  if (!chosen) return fail(chosen.error());
  // The first failure ends the loop; files offered before it go on.
  for (const std::string& p : *chosen) {
    const std::string path(trimSpace(p));
    if (path.empty()) continue;
    if (auto id = (*t)->SendFile(path); !id) return fail(id.error());
  }
  // A cancelled dialog also ends here: its list is empty, so nothing was offered.
  return ok();
}

Result<Json> App::ListFiles(std::string_view sid, std::string_view path) {
  auto t = mgr_->Transfer(sid);
  if (!t) return fail(t.error());
  auto entries = (*t)->List(std::string(path));
  if (!entries) return fail(entries.error());
  Json out = Json::array();
  for (const files::Entry& e : *entries) out.push_back(files::toJson(e));
  return out;
}

tazu::Status App::GetFile(std::string_view sid, std::string_view path) {
  auto t = mgr_->Transfer(sid);
  if (!t) return fail(t.error());
  return (*t)->Get(std::string(path));
}

void App::CancelFile(std::string_view sid, uint32_t transfer) {
  if (auto t = mgr_->Transfer(sid)) (*t)->Cancel(transfer);
}

// Checks the path twice, first as text and then on disk. With the folder /home/u/jobs,
// "/home/u/jobs/a.pdf" becomes "a.pdf" and passes, "/home/u/jobs/../x" becomes "../x" and is
// refused, and the folder itself becomes "." and is refused. Every refusal gives the same answer,
// whatever the reason.
Result<std::filesystem::path> App::onlyJob(std::string_view path) const {
  if (printJobs_.empty()) return fail(Error(std::string(kNotPrintJob)));
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (!p.is_absolute()) return fail(Error(std::string(kNotPrintJob)));
  const std::filesystem::path rel = p.lexically_relative(printJobs_.lexically_normal());
  if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || rel == ".")
    return fail(Error(std::string(kNotPrintJob)));
  // Also once links are resolved: a link inside the folder to a file
  // elsewhere is no print job.
  auto real = print::onlyJob(p, printJobs_);
  if (!real) return fail(Error(std::string(kNotPrintJob)));
  // Callers get the resolved path, so they act on the file that was checked and not on a link to
  // it.
  return *real;
}

tazu::Status App::PrintJob(std::string_view path) {
  auto job = onlyJob(path);
  if (!job) return fail(job.error());
  return print::printJob(*job);
}

tazu::Status App::SaveJob(std::string_view path, std::string_view title) {
  auto job = onlyJob(path);
  if (!job) return fail(job.error());
  std::shared_ptr<Window> w = window();
  if (!w) return fail(Error(std::string(kNoWindow)));
  auto to = w->SaveFile(title, job->filename().string());
  if (!to) return fail(to.error());
  if (to->empty()) return ok();
  return print::saveJob(*job, *to);
}

tazu::Status App::AddPrinter() { return addPrinter_(); }

tazu::Status App::RemovePrinter() { return removePrinter_(); }

// ------------------------------------------------------------------ address book

std::vector<BookEntry> App::Book() {
  std::vector<BookEntry> out;
  for (book::Entry& e : book_->Entries()) out.push_back(BookEntry{.Entry = std::move(e)});
  // An empty book needs no timer and no lookup threads.
  if (out.empty()) return out;

  std::stop_source limit;
  const Instant until = clock().now() + kLookupLimit;  // before the timer's thread runs
  std::jthread timer([this, &limit, until](std::stop_token st) {
    if (sleepUntil(clock(), until, st)) limit.request_stop();
  });
  // The next entry to look up, shared by the threads. Each next++ hands out an index once, so no
  // two threads write the same element, and out is not resized while they run. With 20 entries, 16
  // threads start on 0 to 15 and whichever is free first takes 16.
  std::atomic<size_t> next{0};
  {
    // Leaving this block joins the threads, so the results are complete before out is returned.
    std::vector<std::jthread> lookups;
    const size_t n = std::min(out.size(), kLookupTasks);
    for (size_t t = 0; t < n; ++t)
      lookups.emplace_back([this, &out, &next, &limit] {
        // Once the time limit fires, the threads take no more entries; those not reached keep
        // Online at false.
        for (size_t i = next++; i < out.size() && !limit.stop_requested(); i = next++) {
          auto online = sig_->Online(limit.get_token(), out[i].Entry.ID);
          // A failed lookup counts as offline, so one error doesn't spoil the list.
          out[i].Online = online && *online;
        }
      });
  }
  return out;
}

tazu::Status App::AddToBook(std::string_view id, std::string_view name) {
  auto clean = session::ParseID(id);
  if (!clean) return fail(clean.error());
  return book_->Add(*clean, name);
}

tazu::Status App::RemoveFromBook(std::string_view id) { return book_->Remove(id); }

std::vector<book::Recent> App::Recent() const { return book_->Recent(); }

tazu::Status App::ClearRecent() { return book_->ClearRecent(); }

// ------------------------------------------------------------------ settings

SettingsInfo App::Settings() const {
  // One snapshot for all the fields, so they belong to the same state even if another thread saves
  // meanwhile. The printer is not part of it and is asked about anew each time.
  const ConfigValues v = cfg_->get();
  return SettingsInfo{
      .Name = v.Name,
      .Fixed = v.Fixed != nullptr,
      .Rights = v.Rights,
      .Printer = printerInstalled_ ? printerInstalled_() : false,
      .Viewer = v.Viewer(),
      .MaxSessions = v.MaxSessions,
  };
}

tazu::Status App::SetName(std::string_view name) {
  const std::string_view trimmed = trimUnicodeSpace(name);
  // The length is counted in code points, not bytes: 64 letters of two bytes each are 128 bytes
  // and still fit. The text is known to be valid UTF-8 before it is counted.
  if (trimmed.empty() || !validUtf8(trimmed) || codePoints(trimmed) > kMaxName)
    return fail(Error(std::string(kBadName)));
  std::string clean(trimmed);
  mgr_->SetName(clean);
  return cfg_->update([&](ConfigValues& v) { v.Name = clean; });
}

tazu::Status App::SetUnattended(std::string_view password, std::string_view repeat,
                                const session::Rights& rights) {
  std::shared_ptr<const session::Fixed> record = cfg_->get().Fixed;
  // An empty password is let past only when a record exists. Without one it goes through the same
  // checks as any other text.
  if (!password.empty() || !record) {
    if (password != repeat) return fail(Error(std::string(kPasswordsDiffer)));
    auto made = session::HashFixed(password);
    if (!made) {
      // This one error gets the sentence meant for the user; others are passed on as they are.
      if (made.error().is(session::kPasswordTooShort))
        return fail(Error(std::string(kPasswordTooShortSentence)));
      return fail(made.error());
    }
    // A new record is made because the old one is shared and constant: configuration snapshots
    // elsewhere may still point to it.
    record = std::make_shared<const session::Fixed>(std::move(*made));
  }
  // Password and rights change in one update, so they are not saved as two separate steps.
  if (auto st = cfg_->update([&](ConfigValues& v) {
        v.Fixed = record;
        v.Rights = rights;
      });
      !st)
    return st;
  // The keeper learns of the record only after the save succeeded. If saving fails, the previous
  // password stays in force.
  pw_->SetFixed(*record);
  // Status asks the keeper whether a fixed password is set, so this must follow SetFixed.
  emit("status", toJson(Status()));
  if (installService_) return installService_();
  return ok();
}

tazu::Status App::RemoveUnattended() {
  // Only the password is cleared. The rights stay in the configuration, and Settings goes on
  // returning them.
  if (auto st = cfg_->update([](ConfigValues& v) { v.Fixed.reset(); }); !st) return st;
  pw_->SetFixed(std::nullopt);
  emit("status", toJson(Status()));
  if (removeService_) return removeService_();
  return ok();
}

tazu::Status App::SetViewer(const session::ViewerPrefs& prefs) {
  return cfg_->update([&](ConfigValues& v) {
    // The stored flags are the reverse of the preferences: sharing the clipboard is saved as
    // NoClipboard false. The manager reads them through its Viewer hook, so nothing more has to be
    // told.
    v.NoClipboard = !prefs.ShareClipboard;
    v.NoFilesIn = !prefs.AcceptFiles;
  });
}

Json App::Dictionary(std::string_view code) const {
  Json map = Json::object();
  // The code becomes part of a resource path, so it must not be able to leave "lang/": ".." has
  // two bytes but is refused for its dots.
  if (code.size() != 2 || code.find_first_of("./\\") != std::string_view::npos) return map;
  auto text = builtinFile("lang/" + std::string(code) + ".json");
  if (!text) return map;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return map;
  // One value that isn't text rejects the whole file, so the page gets a complete set of strings
  // or an empty object.
  for (auto& [english, translated] : j->items())
    if (!translated.is_string()) return Json::object();
  return *j;
}

// ------------------------------------------------------------------ instances

void App::startup(std::stop_token ctx, std::shared_ptr<Window> window) {
  {
    // The window is stored before the online task starts, so the first "status" event already
    // finds it.
    std::lock_guard g(mu_);
    win_ = std::move(window);
  }
  if (!tasks_) tasks_ = std::make_unique<TaskGroup>(ctx);
  tasks_->spawn([this](std::stop_token st) { (void)runOnline(st, false); });
}

void App::shutdown() { mgr_->EndAll(); }

tazu::Status App::runOnline(std::stop_token ctx, bool background) {
  if (sig_->URL.empty()) return ok();
  const std::filesystem::path path = dir_ / kLockName;

  if (!background) {
    // Declared outside the loop so that the lock is held for as long as Run below lasts, and
    // released on return.
    std::optional<FileLock> held;
    // At most 20 tries with 19 pauses of 100 ms between them, so a window waits about 1.9 s for
    // the lock. There is no pause before the first try.
    for (int i = 0; i < kLockAttempts && !ctx.stop_requested(); ++i) {
      if (i > 0 && !sleepFor(clock(), kLockRetry, ctx)) break;
      if ((held = tryLock(path))) break;
    }
    // Signed in whether or not the lock was had: a window is never kept
    // offline by a stale holder.
    return sig_->Run(ctx);
  }

  TaskGroup watch(ctx);
  watch.spawn([this](std::stop_token st) { watchConfig(st); });
  while (!ctx.stop_requested()) {
    if (std::optional<FileLock> turn = tryLock(path)) {
      // The background instance never holds the lock while signed in, so a
      // window instance that starts now takes it and signs in.
      turn->close();
      // The other instance may have changed the name or the fixed password while it held the lock.
      reloadConfig();
      tazu::Status st = sig_->Run(ctx);
      // Only a blocked ID ends the background instance. After any other result of Run it pauses
      // for 2 s and tries for a turn again.
      if (!st && st.error().is(peer::kBlocked)) return st;
    }
    if (!sleepFor(clock(), kLockPoll, ctx)) break;
  }
  return ok();
}

void App::reloadConfig() {
  if (!cfg_->reload()) return;
  const ConfigValues v = cfg_->get();
  // Only the values that have copies outside the configuration are handed on. A removed password
  // must be passed as nullopt, or the keeper would go on accepting the old one.
  pw_->SetFixed(v.Fixed ? std::optional<session::Fixed>(*v.Fixed) : std::nullopt);
  mgr_->SetName(v.Name);
}

namespace {

// What identifies one version of a file that is replaced by renaming.
struct FileStamp {
  // A missing file is the default stamp, so a file that appears or disappears counts as a change,
  // while one that stays missing does not.
  bool exists = false;
  // A file renamed into place normally brings another inode, which shows the change even if size
  // and time are equal.
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stampOf(const std::filesystem::path& path) {
  struct stat st {};
  // Any failure of stat, not just a missing file, is treated as no file.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_size, st.st_mtim};
}

}  // namespace

void App::watchConfig(std::stop_token stop) {
  FileStamp seen = stampOf(cfg_->path());
  while (sleepFor(clock(), kLockPoll, stop)) {
    FileStamp now = stampOf(cfg_->path());
    if (now == seen) continue;
    // Stored before the reload, so a file that can't be read is not tried again until it changes.
    // The stamp is also older than the read: a file replaced in between causes one more reload and
    // is not missed.
    seen = now;
    reloadConfig();
  }
}

// ------------------------------------------------------------------ hooks

std::shared_ptr<Window> App::window() const {
  // Only the pointer is copied under the lock. The caller uses the window after the lock is
  // released, and its copy keeps the window alive.
  std::lock_guard g(mu_);
  return win_;
}

void App::emit(std::string_view name, const Json& payload) {
  if (std::shared_ptr<Window> w = window()) w->Emit(name, payload);
}

void App::setOnline(bool online) {
  {
    // The inner block releases mu_ before Status locks it again; holding it across the emit would
    // deadlock.
    std::lock_guard g(mu_);
    online_ = online;
  }
  emit("status", toJson(Status()));
}

void App::ended(const session::Info& info) {
  // An empty safety code marks a session whose link never came up, such as an unanswered call, and
  // that leaves no trace in the recent list.
  if (info.State != session::kEnded || info.SafetyCode.empty()) return;
  (void)book_->Ended(book::Recent{
      .ID = info.PeerID,
      .Name = info.PeerName,
      .Viewer = info.Viewer,
      .Started = info.Started,
      .Ended = clock().wall(),
  });
}

}  // namespace tazu::app
