#include "window/run.h"

#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "window/gtk/shell.h"
#include "window/instance.h"
#include "window/page.h"

namespace tazu::window {

int runWindow(const app::Command& c) {
  auto dir = app::openSettings();
  if (!dir) return 1;

  std::unique_ptr<InstanceLock> lock;
  auto claim = InstanceLock::claim(instanceName(kInstanceID, ::getuid(), *dir));
  if (!claim) {
    // Another user's socket under this user's name: this window runs
    // without the lock rather than not at all.
    logLine("The window runs without its single-instance lock: " + claim.error().text());
  } else if (claim->first == InstanceLock::Outcome::Notified) {
    return 0;
  } else {
    lock = std::move(claim->second);
  }

  if (!app::builtinFile("dist/index.html")) return app::fatal("The page is not built into this program.");

  company::ServerSettings server;
  auto app = app::startApp(*dir, server);
  if (!app) {
    // Started from a menu, standard error is read by no one: the user is
    // shown why no window opens (a damaged settings file, most often).
    app::fatal(app.error().text());
    gtk::showError(app.error().text());
    return 1;
  }

  gtk::ShellOptions options{
      .automation = c.automation,
      .lock = lock.get(),
      .languages = preferredLanguages([](const char* name) { return std::getenv(name); }),
  };
  if (auto st = gtk::run(**app, options); !st) return app::fatal(st.error().text());
  return 0;
}

}  // namespace tazu::window
