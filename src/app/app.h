// The application: the one object graph of a Tazu Remote process, and the
// facade through which the window, and the command line, act on it.
//
// newApp builds, in order: the configuration, the device key, the pinned
// keys, the address book, the password keeper, the signalling client, the
// media relay and the session manager, and hooks the client's unsolicited
// messages to the manager. Everything is made before any task starts and
// never replaced; App owns it all for the life of the process.
//
// Two instances of the program share one settings directory and one device
// key, but only one may be signed in to the ID server at a time. They take
// turns through the lock on "window.lock" (app/lock.h): the window instance
// holds it while it runs; the background instance polls it every 2 s, signs
// in only while it is free, and re-reads the settings before each sign-in.
// While the background instance runs it also re-reads "settings.json" when
// the file changes, so that a command such as "unattended off" takes effect
// at once rather than at its next sign-in.
//
// Events for the page go through `emit` to the window, when there is one
// (Window below); before that they are dropped. The page asks Status and
// Sessions when it starts.
//
// Threads: every facade method may be called from any thread at the same
// time. `mu_` guards only the window and the online flag and is never held
// while calling out. The hooks given to the manager (emit, ended, the
// unattended rights and viewer preferences) run on session tasks, channel
// threads or the signalling client's task; setOnline runs on the task that
// runs the client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/media.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "book/addressbook.h"
#include "chat/chat.h"
#include "company/settings.h"
#include "peer/crypto.h"
#include "peer/pins.h"
#include "peer/signal.h"
#include "service/sas.h"
#include "service/service.h"
#include "session/manager.h"
#include "session/password.h"
#include "session/rights.h"
#include "session/session.h"

namespace tazu::app {

// The program's version, sent to the ID server and shown to the user.
inline constexpr std::string_view kVersion = "1.0.0";

// Environment: the ID server's address, which takes precedence over the
// stored server settings; and "1" to let peer links use the loopback
// interface (two instances on one computer, for tests and demonstrations).
inline constexpr const char* kSignalEnv = "TAZU_REMOTE_SIGNAL";
inline constexpr const char* kLoopbackEnv = "TAZU_REMOTE_LOOPBACK";

// The sentences of the configuration operations.
inline constexpr std::string_view kBadName = "Type a name of up to 64 characters.";
inline constexpr std::string_view kPasswordsDiffer = "The passwords don't match.";
inline constexpr std::string_view kPasswordTooShortSentence =
    "The password needs at least 8 characters.";
inline constexpr size_t kMaxName = 64;  // characters (code points)

// How a window instance waits for the lock before it signs in anyway, and
// how often a background instance looks at it (and at "settings.json").
inline constexpr int kLockAttempts = 20;
inline constexpr Duration kLockRetry = std::chrono::milliseconds(100);
inline constexpr Duration kLockPoll = std::chrono::seconds(2);
// The time limit of Connect's wait for the ID server.
inline constexpr Duration kConnectLimit = std::chrono::seconds(30);
// How long the address book waits for the ID server to say which of its
// computers are online, and how many lookups run at a time.
inline constexpr Duration kLookupLimit = std::chrono::seconds(5);
inline constexpr size_t kLookupTasks = 16;

// Answers of the facade for what this computer cannot do.
inline constexpr std::string_view kNoWindow = "no window";
inline constexpr std::string_view kNotPrintJob = "not a print job";

// Where the files built into the program are found: the page under
// "dist/", the language files under "lang/".
inline constexpr const char* kResourceRoot = "/tazu/";

// The window the page lives in. Emit is called from any thread; the dialogs
// from the page's calls.
class Window {
 public:
  virtual ~Window() = default;
  // Hands an event to the page.
  virtual void Emit(std::string_view name, const Json& payload) = 0;
  // The multiple-file open dialog: the chosen paths, empty when cancelled.
  virtual Result<std::vector<std::string>> OpenFiles(std::string_view title) = 0;
  // The save dialog proposing `name`: the chosen path, empty when cancelled.
  virtual Result<std::string> SaveFile(std::string_view title, std::string_view name) = 0;
};

// What the page shows on its home screen.
struct StatusInfo {
  std::string ID;           // "id": the client's current ID; empty while none is known
  bool Online = false;      // "online": signed in to the ID server
  bool Server = false;      // "server": an ID server address is configured
  std::string Password;     // "password": the one-time password
  std::string Name;         // "name": this computer's name
  bool Unattended = false;  // "unattended": a fixed password is set
  bool operator==(const StatusInfo&) const = default;
};
Json toJson(const StatusInfo& s);

// What the settings screen shows.
struct SettingsInfo {
  std::string Name;                   // "name"
  bool Fixed = false;                 // "fixed": a fixed password is set
  session::Rights Rights;             // "rights": granted with the fixed password
  bool Printer = false;               // "printer": the program's printer is installed
  session::ViewerPrefs Viewer;        // "viewer"
  int MaxSessions = session::kDefaultMaxSessions;  // "max_sessions": sessions hosted at once
  bool operator==(const SettingsInfo&) const = default;
};
Json toJson(const SettingsInfo& s);

// One computer of the address book as the page lists it.
struct BookEntry {
  book::Entry Entry;
  bool Online = false;  // "online": the ID server reported it online just now
  bool operator==(const BookEntry&) const = default;
};
// The entry's keys followed by "online".
Json toJson(const BookEntry& e);

// A file built into the program (under kResourceRoot), or nothing.
std::optional<std::string> builtinFile(std::string_view path);

// How newApp builds the graph beyond the settings directory.
struct AppOptions {
  // The ID server's WebSocket address (signalURL); empty: stay offline.
  std::string signal;
  // Peer links also use loopback candidates (see kLoopbackEnv).
  bool loopback = false;
  // The App's own waits (lock turns, the settings watch, Connect's limit)
  // and the end times of recent sessions. Must outlive the App.
  Clock* clock = nullptr;
  // Whether the program's printer is installed; absent: it is not.
  std::function<bool()> printerInstalled;
  // The folder print jobs arrive in; empty while there is none, and then
  // no path is a print job and no print job is received.
  std::filesystem::path printJobs;
  // Where received files go; empty: files::Downloads().
  std::filesystem::path downloads;
  // The folder a host sends print jobs from; empty: print::userSpool().
  std::filesystem::path spool;
  // Adds and removes the program's printer; absent: print::AddPrinter and
  // print::RemovePrinter.
  std::function<tazu::Status()> addPrinter, removePrinter;
  // Makes the background service start with the computer when unattended
  // access is switched on, and removes it when it is switched off (they
  // ask for administrator rights); absent: the service is left alone.
  std::function<tazu::Status()> installService;
  std::function<tazu::Status()> removeService;
  // Where a viewer's Ctrl+Alt+Del and restart are asked of the background
  // service.
  std::filesystem::path sasSocket = service::kSasSocket;
  // Restarts this computer for a viewer with the restart right where the
  // service does not; absent: logind (service::RestartComputer).
  std::function<tazu::Status()> restartWithoutService;
};

// The options of the program itself: the system's printer, print-jobs
// folder, Downloads and spool folder.
AppOptions systemOptions(AppOptions opts);

// The signalling address: TAZU_REMOTE_SIGNAL when set and not empty,
// otherwise the stored server settings' (empty when there are none).
std::string signalURL(const company::ServerSettings& server);
// Whether TAZU_REMOTE_LOOPBACK is "1".
bool loopbackFromEnv();

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- the facade ----

  std::string Version() const { return std::string(kVersion); }
  StatusInfo Status() const;
  // Makes a new one-time password, emits "password" with it and returns it.
  std::string NewPassword();

  // Rings `id` and makes a viewer session; the wait for the ID server is
  // limited to 30 s. `codecs`: the video codecs the caller can show.
  Result<std::string> Connect(std::string_view id, std::string_view password,
                              const std::vector<std::string>& codecs, bool acceptChangedKey);
  void End(std::string_view sid);
  std::vector<session::Info> Sessions() const;
  tazu::Status ShowDisplay(std::string_view sid, std::string_view display);
  void RequestKey(std::string_view sid);
  // The session's picture and sound stream on the media relay; without
  // `startWithKey` the relay does not ask the host for a key frame when the
  // stream opens.
  std::string MediaURL(std::string_view sid, bool startWithKey = true) const;
  // The host user's answer to an allow-prompt; ignored when none is open.
  void Answer(std::string_view sid, bool allow, const session::Rights& rights);
  // One input event for the host (its JSON record).
  tazu::Status Input(std::string_view sid, const Json& event);
  tazu::Status SetSound(std::string_view sid, bool on);
  tazu::Status Restart(std::string_view sid);
  Result<chat::Message> Chat(std::string_view sid, std::string_view text);

  // ---- files and printing ----

  // Each needs the session's file-transfer engine first ("This session has
  // ended.", "Files are not allowed in this session.").
  tazu::Status SendFiles(std::string_view sid, std::string_view title);
  Result<Json> ListFiles(std::string_view sid, std::string_view path);
  tazu::Status GetFile(std::string_view sid, std::string_view path);
  // Unknown sessions and transfers are ignored.
  void CancelFile(std::string_view sid, uint32_t transfer);
  // Only paths inside the print-jobs folder (kNotPrintJob otherwise).
  tazu::Status PrintJob(std::string_view path);
  // Asks where to save the job (kNoWindow without a window) and copies it
  // there; cancelling the dialog is no error.
  tazu::Status SaveJob(std::string_view path, std::string_view title);
  tazu::Status AddPrinter();
  tazu::Status RemovePrinter();

  // ---- address book ----

  // The entries in the book's order, each with whether the ID server says
  // it is online; the lookups run in parallel and give up after 5 s.
  std::vector<BookEntry> Book();
  // The ID is normalised first ("An ID is 9 digits").
  tazu::Status AddToBook(std::string_view id, std::string_view name);
  tazu::Status RemoveFromBook(std::string_view id);
  std::vector<book::Recent> Recent() const;
  tazu::Status ClearRecent();

  // ---- settings ----

  SettingsInfo Settings() const;
  // Trims white space; 1 to 64 characters, else kBadName. The manager uses
  // the name for new sessions and the configuration is saved with it.
  tazu::Status SetName(std::string_view name);
  // An empty password while a fixed one is set keeps it and changes only the
  // rights; otherwise both texts must match (kPasswordsDiffer) and have at
  // least 8 characters (kPasswordTooShortSentence). Saves, then hands the
  // record to the password keeper and emits "status". Then the background
  // service is installed when it is not; its error is the result, while
  // what was saved stays.
  tazu::Status SetUnattended(std::string_view password, std::string_view repeat,
                             const session::Rights& rights);
  // Saves the configuration without a fixed password, clears it in the
  // keeper and emits "status"; then removes the background service and
  // returns the result of that.
  tazu::Status RemoveUnattended();
  tazu::Status SetViewer(const session::ViewerPrefs& prefs);
  // The translations of the page into `code` (English text to translated
  // text) from the built-in "lang/<code>.json"; an empty object for a code
  // that is not two bytes, holds ".", "/" or "\\", or has no usable file.
  Json Dictionary(std::string_view code) const;

  // ---- the instances ----

  // The window exists: events go to it from now on, and the window
  // instance's turn of runOnline starts as a task of its own that stops
  // with `ctx`.
  void startup(std::stop_token ctx, std::shared_ptr<Window> window);
  // Ends every session.
  void shutdown();

  // Signs in to the ID server and stays signed in, taking turns with the
  // other instance (see above), until `ctx` fires. Returns at once when no
  // ID server is configured; a background instance also stops when its ID
  // is blocked (peer::kBlocked is then the result).
  tazu::Status runOnline(std::stop_token ctx, bool background);

  // Re-reads "settings.json"; on success the fixed password goes to the
  // keeper and the name to the manager. On failure everything stays.
  void reloadConfig();

  // ---- the hooks ----

  // Hands an event to the window, or drops it when there is none.
  void emit(std::string_view name, const Json& payload);
  // The signalling client signed in or lost its connection: stores the flag
  // and emits "status".
  void setOnline(bool online);
  // A session ended: one that had its link up becomes a recent session.
  void ended(const session::Info& info);

  // ---- the parts ----

  const std::filesystem::path& dir() const { return dir_; }
  Config& config() { return *cfg_; }
  const peer::Key& key() const { return *key_; }
  peer::Pins& pins() { return *pins_; }
  book::Book& book() { return *book_; }
  session::Passwords& passwords() { return *pw_; }
  peer::Client& client() { return *sig_; }
  Media& media() { return *media_; }
  session::Manager& manager() { return *mgr_; }
  bool online() const;

 private:
  friend Result<std::unique_ptr<App>> newApp(const std::filesystem::path& dir, AppOptions opts);
  App(std::filesystem::path dir, AppOptions opts);
  Clock& clock() const { return *clock_; }

  // Re-reads the settings each time "settings.json" changes, until `stop`.
  void watchConfig(std::stop_token stop);
  std::shared_ptr<Window> window() const;
  // The print job at `path`, or kNotPrintJob.
  Result<std::filesystem::path> onlyJob(std::string_view path) const;

  const std::filesystem::path dir_;
  Clock* const clock_;
  std::function<bool()> printerInstalled_;
  const std::filesystem::path printJobs_;
  std::function<tazu::Status()> addPrinter_, removePrinter_;
  std::function<tazu::Status()> installService_, removeService_;
  std::unique_ptr<Config> cfg_;
  std::unique_ptr<peer::Key> key_;
  std::unique_ptr<peer::Pins> pins_;
  std::unique_ptr<book::Book> book_;
  std::unique_ptr<session::Passwords> pw_;
  std::unique_ptr<peer::Client> sig_;
  std::unique_ptr<Media> media_;
  std::unique_ptr<session::Manager> mgr_;

  mutable std::mutex mu_;
  std::shared_ptr<Window> win_;  // guarded by mu_
  bool online_ = false;          // guarded by mu_

  // The window instance's online task (startup).
  std::unique_ptr<TaskGroup> tasks_;
};

// Builds the application from the settings directory `dir`; the first
// failure ends it and is returned.
Result<std::unique_ptr<App>> newApp(const std::filesystem::path& dir, AppOptions opts = {});

}  // namespace tazu::app
