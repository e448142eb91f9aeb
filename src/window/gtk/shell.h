// The window on GTK 3 and WebKitGTK: one top-level window holding a web view
// that shows the page built into the program.
//
// The page is served on the "tazu" scheme from the built-in files. Its calls
// come through the script message handler "tazu" with a reply: the handler
// hands each call to a small pool of threads, which runs it on App (through
// app/bind.h), and the answer goes back to the page on the GTK thread.
// Events go the other way: Emit may be called from any thread; it moves the
// event onto the GTK thread, which runs `window.__tazu.emit(name, payload)`
// in the page. A script that runs before the page's own defines
// `window.__tazu`, which queues events until the page takes them.
//
// GTK and WebKit are touched only on the GTK thread (the thread that calls
// run). The file dialogs are asked for from the pool's threads, shown on the
// GTK thread, and the asking thread waits for the user's choice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "window/instance.h"

namespace tazu::window::gtk {

struct ShellOptions {
  // Ready to be driven by WebKitWebDriver: the web view is the one the
  // automation session asks for.
  bool automation = false;
  // The single-instance lock whose notices bring the window to the front;
  // may be null.
  InstanceLock* lock = nullptr;
  // Web language tags, most preferred first.
  std::vector<std::string> languages;
};

// Opens the window, calls App's startup with it and runs until the window
// closes; then ends every session (App's shutdown). Runs on the main thread.
tazu::Status run(app::App& app, const ShellOptions& options);

// Shows `sentence` in a message box titled like the window, with a Close
// button, and returns once the user has closed it. Does nothing when there
// is no display to show it on. Runs on the main thread, before run or
// instead of it.
void showError(const std::string& sentence);

}  // namespace tazu::window::gtk
