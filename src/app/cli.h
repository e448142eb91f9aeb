// The command line of tazu-remote: what a start is for, and the commands
// that run without a window.
//
//   company-import FILE         move this installation to a company's ID server
//   uninstall                   remove the background service and the printer
//   service install|remove|run  the background service
//   printer add|remove          the printer (asks for administrator rights)
//   id                          print this computer's ID
//   name NAME                   set this computer's name
//   unattended set [--rights LIST] [--no-service]   fixed password from standard input
//   unattended off [--no-service]
//   snapshot ID --out FILE.png [--display MONITOR] [--codec tiles|vp8|h264]
//            [--settle SECONDS] [--accept-changed-key]  password from standard input
//   send ID FILE...             files to the other computer's Downloads
//   get ID REMOTE_PATH... [--to DIR]   files from the other computer
//   ls ID [REMOTE_PATH]         a folder of the other computer
//   watch ID [--seconds N] [--sound FILE.wav]   hold a session, one JSON line
//                               of figures a second; the sound into a WAV file
//                               (these four read the password from standard input)
//   --version                   the program's name and version
//   --background (anywhere)     the background instance
//   nothing, or "--automation"  the window instance; with "--automation" ready
//                               to be driven by WebKitWebDriver
//
// The first four are recognised only in exactly these forms; in any other
// (without their word, or with more words) they are a usage error, like an
// unknown command or option. The headless commands are named by the first
// argument and check their own arguments. Passwords are never taken from the
// command line, where other users of the computer can read them.
//
// Exit status: 0 on success; 1 when the work failed (the reason is printed);
// 2 for a command line that is not understood.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "company/settings.h"
#include "session/rights.h"

namespace tazu::app {

enum class Action {
  Window,         // the window instance
  Background,     // the background instance
  CompanyImport,  // arg: the file
  Uninstall,
  Service,        // arg: the sub-command
  Printer,        // arg: "add" or "remove"
  Id,
  Name,           // arg: the name
  UnattendedSet,  // rights: the rights to grant, absent: keep the configured ones
  UnattendedOff,
  Snapshot,       // id, out, display, codec, settle, acceptChangedKey
  Send,           // id, paths (files here), acceptChangedKey
  Get,            // id, paths (full paths there), out (the folder, "" for Downloads), acceptChangedKey
  Ls,             // id, arg (the folder there, "" for the starting points), acceptChangedKey
  Watch,          // id, seconds (0: until interrupted), sound ("" for none), acceptChangedKey
  Help,           // arg: the command whose help is wanted ("" for all)
  Version,        // print the program's name and version
  Usage,          // arg: what is wrong; topic: the command ("" for none)
};

struct Command {
  Action action = Action::Window;
  std::string arg;
  std::string topic;
  std::optional<session::Rights> rights;
  std::string id;
  std::string out;
  std::string display;
  std::string codec;
  Duration settle{};
  std::vector<std::string> paths;
  int seconds = 0;
  std::string sound;  // watch: the WAV file to record into
  bool acceptChangedKey = false;
  bool automation = false;  // Window: ready for WebKitWebDriver
  bool noService = false;   // "unattended --no-service": the background service is left alone
};

// What the arguments after the program's name ask for.
Command parseCommandLine(const std::vector<std::string>& args);

// The help text of a command ("" for the overview).
std::string helpText(const std::string& topic);

// Parses a comma-separated list of rights names (control, files, clipboard,
// sound, print, restart): those named are on, the others off. An empty list
// grants none. Fails with a sentence naming the unknown right.
std::optional<session::Rights> parseRights(const std::string& list, std::string* error = nullptr);

// Runs the window instance for a command; returns the exit status.
using WindowMain = std::function<int(const Command&)>;

// Runs the program for `args` (without the program's name) and returns the
// exit status. `window` runs the window instance; without it, a start that
// asks for the window fails with a sentence.
int runProgram(const std::vector<std::string>& args, const WindowMain& window = {});

// ---- for the instances ----

// Writes the fatal line to the log; returns the exit status 1.
int fatal(std::string_view message);
// The settings directory; on failure its fatal line has been written.
std::optional<std::filesystem::path> openSettings();
// The start of everything but the one-shot commands: the server settings
// beside the program, then the application (`base` gives the options the
// command needs beyond the system's). Switching unattended access on or off
// also installs or removes the background service, unless `withService` is
// false.
Result<std::unique_ptr<App>> startApp(const std::filesystem::path& dir, company::ServerSettings& server,
                                      bool withService = true, AppOptions base = {});

}  // namespace tazu::app
