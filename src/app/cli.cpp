/*
 * Turns a command line into one Command and runs it. parseCommandLine only decides: it opens no
 * files and prints nothing, and it returns a mistake as a Command too, so that runProgram alone
 * picks the handler, and the handler's result becomes the exit status. The handlers that need an
 * App go through the same steps: catch interrupts where they can wait, open the settings folder,
 * check what can be checked locally, read a password if one is needed, then call startApp and hand
 * the work to the App. Passwords come in through LineReader and are wiped on each way out, so a
 * new early return after one has been read has to wipe it as well.
 */
#include "app/cli.h"

#include <poll.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>

#include "app/app.h"
#include "app/interrupt.h"
#include "app/held.h"
#include "app/snapshot.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "company/file.h"
#include "desktop/desktop.h"
#include "company/settings.h"
#include "files/transfer.h"
#include "print/print.h"
#include "service/service.h"
#include "session/id.h"

namespace tazu::app {

// Returns the exit status for failed work, so that a handler can log and leave in one statement:
// return fatal(...).
int fatal(std::string_view message) {
  logLine(message);
  return 1;
}

// Reports its own failure, so a caller that gets nothing back just returns 1 and must not log a
// second time.
std::optional<std::filesystem::path> openSettings() {
  auto dir = settingsDir();
  if (!dir) {
    fatal("Tazu Remote can't open its settings: " + dir.error().text());
    return std::nullopt;
  }
  return *dir;
}

// Builds the App in a fixed order: the server settings first, then the options taken from them,
// then the App. Values the caller put in `opts` survive, such as the downloads folder from held(),
// except for signal and loopback, which are overwritten here. The caller owns `server` and
// declares it before the App, so it is destroyed after it.
Result<std::unique_ptr<App>> startApp(const std::filesystem::path& dir, company::ServerSettings& server,
                                      bool withService, AppOptions opts) {
  // Unusable server settings are logged but don't stop the start: commands such as "name" can
  // still do their work. This has to come before signalURL, which reads the server object.
  if (auto st = server.Start(dir, company::Places()); !st)
    logLine("The server's settings next to the program were not used: " + st.error().text());
  opts.signal = signalURL(server);
  opts.loopback = loopbackFromEnv();
  // Without the service these two hooks keep whatever the caller passed. This is how
  // "--no-service" saves the settings and leaves the background service alone.
  if (withService) {
    opts.installService = service::Install;
    opts.removeService = service::Remove;
  }
  auto app = newApp(dir, systemOptions(std::move(opts)));
  if (!app) return fail(Error("Tazu Remote can't start: " + app.error().text()));
  return app;
}

namespace {

constexpr const char* kProgram = "tazu-remote";
// The version the ID server and the window are told is the project's.
static_assert(kVersion == TAZU_VERSION, "kVersion (app/app.h) differs from the project's VERSION");

// Maps a command to its help text, built on first use and kept for the life of the program. The
// keys have to match the topics given to usage() and the command names parseCommandLine puts into
// a Help command; a name without an entry gets the general text. Limits and option names are
// written out by hand here, so a change in a parser needs the same change in its text.
const std::map<std::string, std::string, std::less<>>& helpTexts() {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"",
       R"(Usage: tazu-remote [COMMAND]

Remote access between two computers. Without a command, Tazu Remote opens its
window.

Commands:
  --background                    keep this computer reachable for unattended
                                  access, without a window, until interrupted
  --automation                    open the window ready to be driven by
                                  WebKitWebDriver (for tests and automation)
  --version                       print the program's name and version
  id                              print this computer's ID
  name NAME                       set the name this computer shows to others
  unattended set [--rights LIST]  turn on unattended access with a fixed
                                  password read from standard input
  unattended off                  turn unattended access off
  snapshot ID --out FILE.png      save a picture of another computer's screen
  send ID FILE...                 send files to another computer's Downloads
  get ID REMOTE_PATH... [--to DIR]
                                  fetch files from another computer
  ls ID [REMOTE_PATH]             list a folder of another computer
  watch ID [--seconds N] [--sound FILE.wav]
                                  hold a session and print its figures each
                                  second; record its sound
  company-import FILE             move this installation to the ID server
                                  named by a company file
  service install|remove|run      the background service
  printer add|remove              add or remove the Tazu Remote printer
  uninstall                       remove the background service and the printer

Run "tazu-remote COMMAND --help" for the options of a command.

Environment:
  TAZU_REMOTE_SIGNAL    the ID server's address (ws:// or wss://), used
                        instead of the one of the company file
  TAZU_REMOTE_LOOPBACK  "1": sessions may also run over the loopback interface,
                        for two instances on one computer
  XDG_CONFIG_HOME       the settings are kept in "$XDG_CONFIG_HOME/Tazu Remote"
                        (default "~/.config/Tazu Remote")

Exit status: 0 on success, 1 when the work failed, 2 for a command line that
is not understood.
)"},
      {"id",
       R"(Usage: tazu-remote id

Prints this computer's nine-digit ID, as the ID server last assigned it.
Fails when this computer has not signed in to an ID server yet.
)"},
      {"name",
       R"(Usage: tazu-remote name NAME

Sets the name this computer introduces itself with in sessions: 1 to 64
characters, white space around it removed. Put a name with spaces in quotes.
)"},
      {"unattended",
       R"(Usage: tazu-remote unattended set [--rights LIST] [--no-service]
       tazu-remote unattended off [--no-service]

"set" turns on unattended access: a viewer who knows the fixed password is
admitted without anyone allowing it, with the rights chosen here. The password
and its repetition are read as two lines from standard input (typed without
echo on a terminal), never from the command line. At least 8 characters.
When unattended access is on already, two empty lines keep the password and
change only the rights.

  --rights LIST   comma-separated rights granted with the fixed password:
                  control, files, clipboard, sound, print, restart (an empty
                  LIST grants none). Default: keep the rights set before.
  --no-service    only save the settings: leave the background service as
                  it is (see "tazu-remote service --help")

Turning unattended access on also makes Tazu Remote start with the computer
(the background service, which asks for an administrator's password); when
that fails, the password and rights stay saved and the exit status is 1.

"off" turns unattended access off and removes the background service.
)"},
      {"snapshot",
       R"(Usage: tazu-remote snapshot ID --out FILE.png [options]

Connects to the computer with the nine-digit ID, saves one picture of its
screen as a PNG file and ends the session. The password (the one-time password
the other computer shows, or its fixed password) is read as one line from
standard input. Gives up after 60 seconds.

  --out FILE.png          where to save the picture (replaced if it exists)
  --display MONITOR       the monitor to show, by its ID or name (default: the
                          one the other computer shows first)
  --codec tiles|vp8|h264  the video codec to ask for (default: tiles)
  --settle SECONDS        follow the screen for that long after the first
                          picture and save the picture as it stands then
                          (once the screen is still, it is sent again sharper);
                          0 to 600, default 0
  --accept-changed-key    connect even though the other computer's key has
                          changed since the last session, and remember the new one
)"},
      {"send",
       R"(Usage: tazu-remote send ID FILE... [--accept-changed-key]

Connects to the computer with the nine-digit ID and sends the files into its
Downloads folder. The password is read as one line from standard input. One
line is printed per file that arrived; a file that failed is named on
standard error with the reason, and the exit status is then 1. Progress is
shown on standard error when it is a terminal.
)"},
      {"get",
       R"(Usage: tazu-remote get ID REMOTE_PATH... [--to DIR] [--accept-changed-key]

Connects to the computer with the nine-digit ID and fetches the files at the
full paths given (as "ls" shows them) into DIR (default: your Downloads
folder). A name that is taken there gets a number: "photo (2).jpg". The
password is read as one line from standard input.
)"},
      {"ls",
       R"(Usage: tazu-remote ls ID [REMOTE_PATH] [--accept-changed-key]

Connects to the computer with the nine-digit ID and lists the folder at the
full path REMOTE_PATH, or, without one, its starting points. One line per
entry, separated by tabs: "d" for a folder or "-" for a file, the size in
bytes, the last change and the full path. Folders come first. The password is
read as one line from standard input.
)"},
      {"watch",
       R"(Usage: tazu-remote watch ID [--seconds N] [--sound FILE.wav] [--accept-changed-key]

Connects to the computer with the nine-digit ID, holds a viewing session for N
seconds (default: until interrupted) and prints once a second one JSON line:
"seconds", "frames" and "bytes" received so far, "fps" (frames of the last
second), "path" ("direct" or "relay") and "rtt" (round-trip time in
milliseconds). Print jobs that arrive during the session are kept like the
window keeps them. The password is read as one line from standard input.

  --sound FILE.wav  record the sound the other computer plays during the
                    session into FILE.wav (48 kHz, stereo, 16-bit), replacing
                    a file of that name once the session is allowed; the JSON
                    lines then also give "sound", the milliseconds of sound
                    received so far. The file keeps time with the session:
                    when nothing arrives for a while (the other computer
                    sends nothing while it plays nothing), silence fills the
                    gap. It is a whole WAV file even when interrupted; when
                    the session does not allow sound, it holds silence.
)"},
      {"company-import",
       R"(Usage: tazu-remote company-import FILE

Checks the signed company file FILE and keeps it, so that this installation
uses the organisation's ID server from its next start on. It replaces the
settings of any other server.
)"},
      {"service",
       R"(Usage: tazu-remote service install|remove|run

The background service keeps this computer reachable for unattended access:
the system unit tazu-remote.service starts, with the computer, one background
instance for whoever is logged in at the screen, and presses Ctrl+Alt+Del for
remote viewers.

  install   write and enable /etc/systemd/system/tazu-remote.service and
            start it (asks for an administrator's password unless root)
  remove    stop, disable and delete it (likewise)
  run       the service itself, as the system starts it; not for use by hand
)"},
      {"printer",
       R"(Usage: tazu-remote printer add|remove

Adds or removes the printer "Tazu Remote". What is printed on it during a
session that allows printing arrives on the other computer as a PDF. Asks
for administrator rights when not run as root.
)"},
      {"uninstall",
       R"(Usage: tazu-remote uninstall

Removes the background service and the printer of Tazu Remote.
)"},
  };
  return texts;
}

bool isHelp(std::string_view a) { return a == "--help" || a == "-h"; }

// Wraps a mistake as a Command instead of printing it, which keeps the parsers free of output.
// runProgram prints `topic` and `what` to standard error and exits with 2; the topic also picks
// which command's --help is recommended.
Command usage(std::string topic, std::string what) {
  return Command{.action = Action::Usage, .arg = std::move(what), .topic = std::move(topic)};
}

// Splits "--name=value" and "--name value"; `i` moves past what was used.
// False (with `error` set) when the value is missing.
bool optionValue(const std::vector<std::string>& args, size_t& i, std::string_view name,
                 std::string& value, std::string& error) {
  const std::string& a = args[i];
  // With name "--out" and argument "--out=a.png", the character at index 5 is '=', so the value
  // starts at index 6: "a.png". The size test keeps the index inside the string. "--out=" gives an
  // empty value, not an error, so callers that can't use an empty one check for it themselves.
  if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
    value = a.substr(name.size() + 1);
    return true;
  }
  if (i + 1 >= args.size()) {
    error = std::string(name) + " needs a value";
    return false;
  }
  // The next argument is taken whatever it looks like, even if it starts with a dash. Moving `i`
  // here makes the caller's loop skip it, so it isn't parsed again as an option or a stray word.
  value = args[++i];
  return true;
}

// True for "--out" and "--out=x" but not for "--output", because the character after the name has
// to be '='. Callers test this first and then call optionValue with the same name.
bool isOption(std::string_view a, std::string_view name) {
  return a == name || (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=');
}

// Collects the words before judging their number, so that an unquoted name with spaces gets the
// hint about quotes. The length and content of the name are left to App::SetName.
Command parseName(const std::vector<std::string>& rest) {
  std::vector<std::string> names;
  bool plain = false;  // after "--", everything is the name
  for (const auto& a : rest) {
    if (!plain && a == "--") {
      plain = true;
    } else if (!plain && a.size() > 1 && a[0] == '-') {
      // A lone "-" is one character long and so counts as a name. A name that really starts with a
      // dash has to follow "--", as in: name -- -desk.
      return usage("name", "unknown option " + a);
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) return usage("name", "give the NAME");
  if (names.size() > 1) return usage("name", "give one NAME; put a name with spaces in quotes");
  return Command{.action = Action::Name, .arg = names.front()};
}

// The first word has to be "set" or "off"; options come after it. No password is accepted here: it
// is read later by unattended(), once the command line is known to be good.
Command parseUnattended(const std::vector<std::string>& rest) {
  if (rest.empty()) return usage("unattended", "say \"set\" or \"off\"");
  if (rest[0] == "off") {
    Command c{.action = Action::UnattendedOff};
    for (size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] != "--no-service")
        return usage("unattended", "\"unattended off\" takes only --no-service");
      c.noService = true;
    }
    return c;
  }
  if (rest[0] != "set") return usage("unattended", "say \"set\" or \"off\"");
  Command c{.action = Action::UnattendedSet};
  for (size_t i = 1; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--no-service") {
      c.noService = true;
    } else if (isOption(a, "--rights")) {
      std::string list, error;
      if (!optionValue(rest, i, "--rights", list, error)) return usage("unattended", error);
      // An empty list gives a value with no rights in it, while leaving out --rights leaves
      // c.rights unset. The two must stay distinct: the first takes all rights away, the second
      // makes unattended() keep those already set.
      c.rights = parseRights(list, &error);
      if (!c.rights) return usage("unattended", error);
    } else if (a.starts_with("-")) {
      return usage("unattended", "unknown option " + a);
    } else {
      // Never repeated back: it may well be the password.
      return usage("unattended",
                   "the password is read from standard input, not taken from the command line");
    }
  }
  return c;
}

// The longest --settle: a snapshot that waits longer is better taken later.
constexpr double kMaxSettle = 600;

// "2", "0.5": a number of seconds from 0 to `most`.
std::optional<Duration> parseSeconds(const std::string& text, double most) {
  double v = 0;
  const char* end = text.data() + text.size();
  // Fixed format takes no exponent: for "1e2" the parse stops at the 'e', `p` is not `end`, and
  // the text is refused. The same test refuses "5s", and an empty text fails with an error code.
  auto [p, ec] = std::from_chars(text.data(), end, v, std::chars_format::fixed);
  // Written as a negated range test so that "nan", which from_chars accepts, is refused too: every
  // comparison with it is false. "-1" and "inf" fall out of the range in the usual way.
  if (ec != std::errc{} || p != end || !(v >= 0 && v <= most)) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(v));
}

// Options and the ID may come in any order, so whether the ID and --out are there is checked only
// after the loop. When an option is repeated, the last value wins.
Command parseSnapshot(const std::vector<std::string>& rest) {
  Command c{.action = Action::Snapshot};
  size_t positional = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    std::string error;
    if (isOption(a, "--out")) {
      if (!optionValue(rest, i, "--out", c.out, error)) return usage("snapshot", error);
    } else if (isOption(a, "--display")) {
      if (!optionValue(rest, i, "--display", c.display, error)) return usage("snapshot", error);
    } else if (isOption(a, "--codec")) {
      if (!optionValue(rest, i, "--codec", c.codec, error)) return usage("snapshot", error);
      if (c.codec != "tiles" && c.codec != "vp8" && c.codec != "h264")
        return usage("snapshot", "--codec is one of tiles, vp8, h264");
    } else if (isOption(a, "--settle")) {
      std::string value;
      if (!optionValue(rest, i, "--settle", value, error)) return usage("snapshot", error);
      auto settle = parseSeconds(value, kMaxSettle);
      // The 600 in this sentence and in the help text is typed by hand; change both together with
      // kMaxSettle.
      if (!settle) return usage("snapshot", "--settle takes a number of seconds from 0 to 600");
      c.settle = *settle;
    } else if (a == "--accept-changed-key") {
      c.acceptChangedKey = true;
    } else if (a.starts_with("-")) {
      return usage("snapshot", "unknown option " + a);
    } else {
      // Only the count is reported: a stray word may be the password.
      if (++positional == 1) c.id = a;
    }
  }
  if (positional == 0) return usage("snapshot", "give the ID of the computer to show");
  // The first stray word is held to be the ID and any further one is only counted, so the message
  // can't show a password typed by mistake.
  if (positional > 1)
    return usage("snapshot",
                 "give one ID; the password is read from standard input, not taken from the "
                 "command line");
  if (c.out.empty()) return usage("snapshot", "give the picture's file with --out FILE.png");
  return c;
}

// send, get, ls and watch: ID first, then paths and options.
Command parseHeld(const std::string& verb, const std::vector<std::string>& rest) {
  Command c;
  c.action = verb == "send" ? Action::Send : verb == "get" ? Action::Get : verb == "ls" ? Action::Ls : Action::Watch;
  std::vector<std::string> words;
  bool plain = false;  // after "--", everything is a path
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    std::string error, value;
    // An empty argument counts as a word, and testing for it first keeps a[0] meaningful. After
    // "--" even a word with a leading dash is a path, as in: send 123456789 -- -notes.txt.
    if (plain || a.empty() || a[0] != '-') {
      words.push_back(a);
    } else if (a == "--") {
      plain = true;
    } else if (a == "--accept-changed-key") {
      c.acceptChangedKey = true;
    } else if (verb == "get" && isOption(a, "--to")) {
      if (!optionValue(rest, i, "--to", c.out, error)) return usage(verb, error);
    } else if (verb == "watch" && isOption(a, "--seconds")) {
      if (!optionValue(rest, i, "--seconds", value, error)) return usage(verb, error);
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole text has to be a number: "10s" stops before its end, "1.5" stops at the dot, and
      // a number too large for an int sets the error code. Each of them is refused, as is 0.
      if (ec != std::errc() || end != value.data() + value.size() || n < 1)
        return usage(verb, "--seconds takes a whole number of seconds, at least 1");
      c.seconds = n;
    } else if (verb == "watch" && isOption(a, "--sound")) {
      // A non-empty c.sound shows that the option was given before. That holds because an empty
      // file name is refused two lines further down.
      if (!c.sound.empty()) return usage(verb, "give --sound once");
      if (!optionValue(rest, i, "--sound", value, error)) return usage(verb, error);
      if (value.empty()) return usage(verb, "--sound needs a file name");
      c.sound = value;
    } else {
      return usage(verb, "unknown option " + a);
    }
  }
  if (words.empty()) return usage(verb, "give the ID of the other computer");
  c.id = words.front();
  c.paths.assign(words.begin() + 1, words.end());
  if (verb == "send" && c.paths.empty()) return usage(verb, "give the files to send");
  if (verb == "get") {
    if (c.paths.empty()) return usage(verb, "give the files to get, by their full paths on the other computer");
    // Checked here, before any password is asked for. A relative path is refused because the help
    // promises full paths only, as "ls" shows them.
    for (const auto& p : c.paths)
      if (p.empty() || p[0] != '/') return usage(verb, p + " is not a full path (it starts with /)");
  }
  if (verb == "ls") {
    if (c.paths.size() > 1) return usage(verb, "give one folder");
    if (!c.paths.empty()) {
      // "ls" hands its folder on in `arg`, where held() looks for it, and the paths are emptied
      // below. An empty `arg` means no folder was given, which is why an explicitly empty path is
      // refused here.
      c.arg = c.paths.front();
      if (c.arg.empty() || c.arg[0] != '/') return usage(verb, c.arg + " is not a full path (it starts with /)");
    }
    c.paths.clear();
  }
  if (verb == "watch" && !c.paths.empty())
    return usage(verb, "give only the ID; the password is read from standard input, not taken from the command line");
  return c;
}

// ------------------------------------------------------------------ running

// Standard input, line by line, without reading past what is asked for
// more than the lines themselves; gives up when `stop` fires.
class LineReader {
 public:
  // Zeroes what was read but never asked for, such as further lines that came in the same chunk as
  // the password.
  ~LineReader() { sodium_memzero(buf_.data(), buf_.size()); }
  // One line without its line ending; empty at the end of the input.
  // A terminal gets `prompt` on standard error and does not echo.
  std::optional<std::string> secret(const char* prompt, std::stop_token stop) {
    const bool tty = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    // True as long as there is nothing to put back; it turns false only once the quiet mode has
    // really been set.
    bool restored = true;
    if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // With ECHO off, the Enter key would leave the cursor on the prompt's line; ECHONL still
      // echoes that one newline.
      quiet.c_lflag |= ECHONL;
      // TCSAFLUSH throws away what was typed before the prompt, so stray keys don't become part of
      // the password.
      if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) restored = false;
      std::fputs(prompt, stderr);
      std::fflush(stderr);
    }
    auto line = read(stop);
    // This has to run after an interrupt as well, or the user's shell would be left without echo.
    // It can, because read() returns when `stop` fires instead of blocking until a line comes.
    if (!restored) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // After an interrupt no Enter was typed and so no newline echoed; this one keeps the next
    // message off the prompt's line.
    if (tty && stop.stop_requested()) std::fputs("\n", stderr);
    return line;
  }

 private:
  static constexpr size_t kMaxLine = 64 * 1024;

  // Hands out buffered lines first and reads more only when no full line is waiting. One chunk can
  // carry several lines, so "abc\nabc\n" from a pipe arrives in one read: the first call returns
  // "abc", and the second finds its line in buf_ without touching the input.
  std::optional<std::string> read(std::stop_token stop) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        // Zeroed before the erase, because erase only moves the rest down and shortens the string;
        // it doesn't promise to clear the old bytes.
        sodium_memzero(buf_.data(), nl + 1);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // At the end of the input, a last line without a newline still counts as a line; after it
      // the buffer is empty and nothing is returned. The size limit stops endless input without
      // newlines: the test runs before each read of at most 512 bytes, so the buffer never holds
      // more than 65536 + 512 = 66048 bytes.
      if (eof_ || buf_.size() > kMaxLine) {
        if (buf_.empty()) return std::nullopt;
        std::string line;
        line.swap(buf_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (stop.stop_requested()) return std::nullopt;
      pollfd p{STDIN_FILENO, POLLIN, 0};
      // Waits at most 100 ms at a time, so that `stop` is noticed about that soon even if nothing
      // is typed. A timeout and an interrupted poll both lead back to the stop test above.
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) {
        eof_ = true;
        continue;
      }
      if (r <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is the end of the input, and other errors are treated like it. The loop goes round
      // once more so that what is already buffered is still returned.
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      // The chunk may hold part of a password, and a local array isn't cleared when it goes out of
      // scope.
      sodium_memzero(chunk, sizeof chunk);
    }
  }

  std::string buf_;
  bool eof_ = false;
};

// Zeroes the bytes before clear(), which only sets the length to 0 and would leave the text in
// memory. sodium_memzero is used because a compiler may drop a plain memset on memory that isn't
// read again.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// The password for a session, one line of standard input, into `out`;
// false when Ctrl+C came first (then `out` is left alone).
bool readPassword(const std::stop_source& stop, std::string& out) {
  LineReader in;
  auto password = in.secret("Password: ", stop.get_token());
  const bool go = !stop.stop_requested();
  // An input that ends without a line gives an empty password and still returns true; whether that
  // will do is left to the session. Only an interrupt makes the caller give up.
  if (go) out = password.value_or("");
  if (password) wipe(*password);
  return go;
}

// The printer needs root; AddPrinter asks for it through pkexec, which
// runs this same command again as root.
int printer(const std::string& verb) {
  if (verb != "add" && verb != "remove") return fatal("usage: printer add|remove");
  auto st = verb == "add" ? print::AddPrinter() : print::RemovePrinter();
  if (!st) return fatal(st.error().text());
  std::cout << (verb == "add" ? "The printer Tazu Remote was added.\n" : "The printer Tazu Remote was removed.\n");
  return 0;
}

// Reads the file first and touches the stored settings only when that worked. No App is started,
// so the new server takes effect at the next start.
int companyImport(const std::string& file) {
  auto dir = openSettings();
  if (!dir) return 1;
  auto f = company::ReadFile(file);
  if (!f) return fatal("The server's settings were not kept: " + f.error().text());
  company::ServerSettings server;
  if (auto st = server.Keep(*dir, true, *f); !st)
    return fatal("The server's settings were not kept: " + st.error().text());
  return 0;
}

int background() {
  std::stop_source stop;
  Interrupts interrupts(stop);  // before any thread starts
  auto dir = openSettings();
  if (!dir) return 1;
  company::ServerSettings server;
  auto app = startApp(*dir, server);
  if (!app) return fatal(app.error().text());
  // The one line that says which desktop this host shows, and why.
  (void)desktop::LogChoice();
  // A missing server is only reported. The run goes on, and the line tells whoever reads the log
  // why this computer can't be reached.
  if ((*app)->client().URL.empty())
    logLine("Tazu Remote has no ID server to sign in to: import a company file or set " +
            std::string(kSignalEnv) + ".");
  tazu::Status st = (*app)->runOnline(stop.get_token(), true);
  // Of the ways signing in can end, only the blocked case gets a sentence here.
  if (!st && st.error().is(peer::kBlocked)) logLine(session::kBlockedSentence);
  (*app)->shutdown();
  return 0;
}

// An unknown word is refused here and not by parseCommandLine, which only counts the arguments.
// "run" is the one branch that lasts until it is interrupted, so it alone sets up a stop source.
int serviceCommand(const std::string& sub) {
  tazu::Status st;
  if (sub == "install") {
    st = service::InstallCommand();
    if (st) std::cout << "Tazu Remote now starts with the computer.\n";
  } else if (sub == "remove") {
    st = service::RemoveCommand();
    if (st) std::cout << "Tazu Remote no longer starts with the computer.\n";
  } else if (sub == "run") {
    std::stop_source stop;
    Interrupts interrupts(stop);
    st = service::Run(stop.get_token());
  } else {
    return fatal("usage: service install|remove|run");
  }
  if (!st) return fatal(st.error().text());
  return 0;
}

// Reads only the ID stored in the settings folder: no App is started and no server is asked, so it
// works offline and shows the ID last assigned.
int printID() {
  auto dir = openSettings();
  if (!dir) return 1;
  std::string id = session::LoadID(*dir);
  if (id.empty()) {
    std::cerr << "This computer has no ID yet: it gets one when it first signs in to the ID server.\n";
    return 1;
  }
  std::cout << id << "\n";
  return 0;
}

int setName(const std::string& name) {
  auto dir = openSettings();
  if (!dir) return 1;
  company::ServerSettings server;
  auto app = startApp(*dir, server);
  if (!app) return fatal(app.error().text());
  if (auto st = (*app)->SetName(name); !st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  // Prints the name from the settings and not the argument, because SetName may have trimmed it.
  std::cout << "This computer's name is now " << (*app)->Settings().Name << ".\n";
  return 0;
}

// Serves both "set" and "off". The App gets its service hooks only without --no-service, so that
// flag needs no further handling below.
int unattended(const Command& c) {
  std::stop_source stop;
  Interrupts interrupts(stop);
  auto dir = openSettings();
  if (!dir) return 1;
  company::ServerSettings server;
  auto app = startApp(*dir, server, !c.noService);
  if (!app) return fatal(app.error().text());

  if (c.action == Action::UnattendedOff) {
    if (auto st = (*app)->RemoveUnattended(); !st) {
      std::cerr << st.error().text() << "\n";
      return 1;
    }
    std::cout << "Unattended access is off.\n";
    return 0;
  }

  // The same reader has to serve both lines. With piped input the first read may already have
  // buffered the repetition, and a second reader would not see it.
  LineReader in;
  auto password = in.secret("Fixed password: ", stop.get_token());
  std::optional<std::string> repeat;
  if (password && !stop.stop_requested()) repeat = in.secret("Repeat it: ", stop.get_token());
  // Tested before anything is saved, so an interrupt at either prompt leaves the settings as they
  // were.
  if (stop.stop_requested()) {
    if (password) wipe(*password);
    if (repeat) wipe(*repeat);
    std::cerr << "Nothing was changed.\n";
    return 1;
  }
  // A missing line becomes an empty one. SetUnattended judges the pair, including the case of two
  // empty lines, which keeps the password already set.
  std::string pw = password.value_or(""), again = repeat.value_or("");
  if (password) wipe(*password);
  if (repeat) wipe(*repeat);
  // Without --rights the rights already in the settings are passed back in, so that setting a new
  // password doesn't change them.
  const session::Rights rights = c.rights.value_or((*app)->Settings().Rights);
  tazu::Status st = (*app)->SetUnattended(pw, again, rights);
  wipe(pw);
  wipe(again);
  if (!st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }
  std::cout << "Unattended access is on.\n";
  return 0;
}

// Checks the target folder, the file name and the form of the ID first, then asks for the
// password, then starts the App. This way a typing mistake costs neither a prompt nor a
// connection.
int snapshot(const Command& c) {
  std::stop_source stop;
  Interrupts interrupts(stop);
  auto dir = openSettings();
  if (!dir) return 1;

  // Checked before anything is rung: a picture that can't be saved is not
  // worth a session.
  const std::filesystem::path out = c.out;
  std::error_code ec;
  // A bare "shot.png" has no parent path, so the current folder is checked in its place.
  const std::filesystem::path folder = out.has_parent_path() ? out.parent_path() : ".";
  if (!std::filesystem::is_directory(folder, ec)) {
    std::cerr << out.string() << ": there is no folder " << folder.string() << ".\n";
    return 1;
  }
  // With an error code passed in, is_directory doesn't throw. It is simply false for a file that
  // doesn't exist yet, which is the usual case here.
  if (std::filesystem::is_directory(out, ec)) {
    std::cerr << out.string() << " is a folder; give a file name.\n";
    return 1;
  }
  // Only the check matters: the parsed value is dropped, and the request carries the ID as it was
  // typed.
  if (auto id = session::ParseID(c.id); !id) {
    std::cerr << id.error().text() << "\n";
    return 1;
  }

  SnapshotRequest req{.id = c.id,
                      .out = out,
                      .display = c.display,
                      .codec = c.codec,
                      .acceptChangedKey = c.acceptChangedKey,
                      .settle = c.settle};
  if (!readPassword(stop, req.password)) return 1;

  company::ServerSettings server;
  auto app = startApp(*dir, server);
  if (!app) {
    wipe(req.password);
    return fatal(app.error().text());
  }
  auto res = takeSnapshot(**app, req, stop.get_token());
  wipe(req.password);
  if (!res) {
    std::cerr << res.error().text() << "\n";
    return 1;
  }
  std::cout << "Saved " << out.string() << ": " << res->width << "x" << res->height << ", monitor "
            << res->display << ", codec " << res->codec << ".\n";
  return 0;
}

// send, get, ls, watch: the password from standard input, then one held
// session through the App.
int held(const Command& c) {
  std::stop_source stop;
  Interrupts interrupts(stop);
  auto dir = openSettings();
  if (!dir) return 1;
  if (auto id = session::ParseID(c.id); !id) {
    std::cerr << id.error().text() << "\n";
    return 1;
  }
  std::filesystem::path to;
  if (c.action == Action::Get) {
    to = c.out.empty() ? files::Downloads() : std::filesystem::path(c.out);
    std::error_code ec;
    // Only a folder named with --to is checked here; the default one is taken as files::Downloads
    // gives it.
    if (!c.out.empty() && !std::filesystem::is_directory(to, ec)) {
      std::cerr << c.out << ": there is no such folder.\n";
      return 1;
    }
  }
  // A recording that can't be written is not worth a session. Until the
  // session is allowed it lies under a temporary name.
  std::unique_ptr<WavWriter> sound;
  if (!c.sound.empty()) {
    auto wav = WavWriter::Create(c.sound);
    if (!wav) {
      std::cerr << wav.error().text() << "\n";
      return 1;
    }
    sound = std::move(*wav);
  }

  HeldRequest req{.id = c.id, .acceptChangedKey = c.acceptChangedKey};
  if (!readPassword(stop, req.password)) return 1;

  company::ServerSettings server;
  AppOptions base;
  // `to` is empty for every verb but "get".
  base.downloads = to;
  auto app = startApp(*dir, server, true, std::move(base));
  if (!app) {
    wipe(req.password);
    return fatal(app.error().text());
  }
  // Progress is shown only on a terminal, so that a redirected standard error holds just the
  // messages.
  const bool progress = ::isatty(STDERR_FILENO) == 1;
  int status = 1;
  switch (c.action) {
    case Action::Send:
      status = sendCommand(**app, req, c.paths, stop.get_token(), std::cout, std::cerr, progress);
      break;
    case Action::Get:
      status = getCommand(**app, req, c.paths, stop.get_token(), std::cout, std::cerr, progress);
      break;
    case Action::Ls:
      status = lsCommand(**app, req, c.arg, stop.get_token(), std::cout, std::cerr);
      break;
    // Only "watch" is left, because runProgram sends no more than four actions here. A null sound
    // pointer means that nothing is recorded.
    default:
      status = watchCommand(**app, req, WatchOptions{.seconds = c.seconds, .sound = sound.get()}, stop.get_token(),
                            std::cout, std::cerr);
      break;
  }
  wipe(req.password);
  return status;
}

}  // namespace

// Starts from no rights and adds each one named, so an empty list succeeds and grants none. One
// unknown name refuses the whole list, so a typing mistake can't quietly give fewer rights than
// were asked for. `error` may be null and is written only on failure. A new right needs a branch
// here and its name in both the message and the help text.
std::optional<session::Rights> parseRights(const std::string& list, std::string* error) {
  session::Rights r = session::Rights::None();
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    // Without a comma, find gives npos: substr has then taken all that was left, and the rest
    // becomes empty, which ends the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Empty parts are skipped, so extra commas do no harm: "control,, files" yields "control",
    // then an empty part, then "files" once its space is trimmed.
    if (name.empty()) continue;
    if (name == "control") r.Control = true;
    else if (name == "files") r.Files = true;
    else if (name == "clipboard") r.Clipboard = true;
    else if (name == "sound") r.Sound = true;
    else if (name == "print") r.Print = true;
    else if (name == "restart") r.Restart = true;
    else {
      if (error)
        *error = "there is no right \"" + std::string(name) +
                 "\"; the rights are control, files, clipboard, sound, print, restart";
      return std::nullopt;
    }
  }
  return r;
}

// The order of the tests matters. Help is looked for before arguments are judged, complete
// commands come before the complaints about incomplete ones, and the window is what remains when
// no command matched. An empty command line therefore opens the window.
Command parseCommandLine(const std::vector<std::string>& args) {
  const size_t n = args.size();
  if (n >= 1 && (args[0] == "company-import" || args[0] == "service" || args[0] == "printer" ||
                 args[0] == "uninstall")) {
    for (size_t i = 1; i < n; ++i)
      if (isHelp(args[i])) return Command{.action = Action::Help, .arg = args[0]};
  }
  // These commands match only with the exact number of arguments. Any other number falls through
  // to the messages further down, which can then assume that the count was wrong.
  if (n == 2 && args[0] == "company-import") return Command{.action = Action::CompanyImport, .arg = args[1]};
  if (n == 1 && args[0] == "uninstall") return Command{.action = Action::Uninstall};
  if (n == 2 && args[0] == "service") return Command{.action = Action::Service, .arg = args[1]};
  if (n == 2 && args[0] == "printer") return Command{.action = Action::Printer, .arg = args[1]};
  if (n >= 1 && isHelp(args[0])) return Command{.action = Action::Help};
  if (n >= 1 && args[0] == "--version") return Command{.action = Action::Version};

  if (n >= 1 && (args[0] == "send" || args[0] == "get" || args[0] == "ls" || args[0] == "watch")) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const auto& a : rest) {
      // Help wins over mistakes elsewhere on the line, but only before "--". So "send 123456789 --
      // --help" sends a file named "--help".
      if (a == "--") break;
      if (isHelp(a)) return Command{.action = Action::Help, .arg = args[0]};
    }
    return parseHeld(args[0], rest);
  }
  if (n >= 1 && (args[0] == "id" || args[0] == "name" || args[0] == "unattended" || args[0] == "snapshot")) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const auto& a : rest) {
      if (a == "--") break;
      if (isHelp(a)) return Command{.action = Action::Help, .arg = args[0]};
    }
    if (args[0] == "id") {
      if (!rest.empty()) return usage("id", "\"id\" takes no arguments");
      return Command{.action = Action::Id};
    }
    if (args[0] == "name") return parseName(rest);
    if (args[0] == "unattended") return parseUnattended(rest);
    return parseSnapshot(rest);
  }

  // Looked for at any position, so "--automation --background" runs in the background. The eight
  // commands handled just above never get this far, so for them the word stays an ordinary
  // argument.
  for (const auto& a : args)
    if (a == "--background") return Command{.action = Action::Background};

  // The one-shot commands in a form they don't take.
  if (n >= 1 && args[0] == "company-import")
    return usage("company-import", n == 1 ? "give the company FILE" : "give one FILE");
  if (n >= 1 && args[0] == "uninstall") return usage("uninstall", "\"uninstall\" takes no arguments");
  if (n >= 1 && args[0] == "service") return usage("service", "say \"install\", \"remove\" or \"run\"");
  if (n >= 1 && args[0] == "printer") return usage("printer", "say \"add\" or \"remove\"");

  Command window{.action = Action::Window};
  for (const auto& a : args) {
    if (a == "--automation") {
      window.automation = true;
    } else if (a.starts_with("-")) {
      return usage("", "unknown option " + a);
    } else {
      return usage("", "there is no command \"" + a + "\"");
    }
  }
  return window;
}

// Falls back to the general text for an unknown topic. That entry has to stay in the map, since
// at() throws without it.
std::string helpText(const std::string& topic) {
  const auto& texts = helpTexts();
  auto it = texts.find(topic);
  return it == texts.end() ? texts.at("") : it->second;
}

// Help and the version go to standard output with status 0, mistakes to standard error with status
// 2, and the other actions return their handler's status. The switch has no default, so a compiler
// that warns about unhandled enum values points out a new Action that has no case.
int runProgram(const std::vector<std::string>& args, const WindowMain& window) {
  const Command c = parseCommandLine(args);
  switch (c.action) {
    case Action::Help:
      std::cout << helpText(c.arg);
      return 0;
    case Action::Version:
      std::cout << kProgram << " " << TAZU_VERSION << "\n";
      return 0;
    case Action::Usage:
      if (c.topic.empty()) {
        std::cerr << kProgram << ": " << c.arg << "\nRun \"" << kProgram << " --help\" for the commands.\n";
        return 2;
      }
      std::cerr << kProgram << " " << c.topic << ": " << c.arg << "\nRun \"" << kProgram << " "
                << c.topic << " --help\" for its options.\n";
      return 2;
    case Action::Window:
      // The caller may pass an empty `window` where there is none to open; the other commands work
      // without it.
      if (window) return window(c);
      return fatal(
          "The Tazu Remote window is not available in this build; run \"tazu-remote --help\" to see "
          "what it can do without one.");
    case Action::Uninstall:
      // Whatever can't be removed stays; uninstalling goes on regardless.
      (void)service::Remove();
      // Removal is tried only when the printer is there, because it needs root and might otherwise
      // ask for a password for nothing.
      if (print::Installed()) (void)print::RemovePrinter();
      return 0;
    case Action::Service:
      return serviceCommand(c.arg);
    case Action::Printer:
      return printer(c.arg);
    case Action::CompanyImport:
      return companyImport(c.arg);
    case Action::Background:
      return background();
    case Action::Id:
      return printID();
    case Action::Name:
      return setName(c.arg);
    case Action::UnattendedSet:
    case Action::UnattendedOff:
      return unattended(c);
    case Action::Snapshot:
      return snapshot(c);
    case Action::Send:
    case Action::Get:
    case Action::Ls:
    case Action::Watch:
      return held(c);
  }
  // Reached only by a value that none of the cases names, since every case returns.
  return 1;
}

}  // namespace tazu::app
