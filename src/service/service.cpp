#include "service/service.h"

#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/sync.h"
#include "service/sas.h"
#include "service/supervisor.h"
#include "service/systemd/logind.h"
#include "service/systemd/unit.h"

namespace tazu::service {

Status Install() {
  if (Installed()) return ok();
  if (!SystemdRunning()) return fail(Error(std::string(kNoSystemd)));
  auto program = programPath();
  if (!program) return fail(program.error());
  // Nobody is asked for a password for what can't be done.
  if (auto st = checkProgramTrusted(*program); !st) return st;
  if (!runElevated(*program, {"service", "install"})) return fail(Error(std::string(kInstallFailed)));
  return ok();
}

Status Remove() {
  if (!Installed()) return ok();
  auto program = programPath();
  if (!program) return fail(program.error());
  if (!runElevated(*program, {"service", "remove"})) return fail(Error(std::string(kRemoveFailed)));
  return ok();
}

Status InstallCommand() {
  auto program = programPath();
  if (!program) return fail(program.error());
  // No password is asked for what can't be done.
  if (!SystemdRunning()) return fail(Error(std::string(kNoSystemd)));
  if (auto st = checkProgramTrusted(*program); !st) return st;
  if (::geteuid() != 0) return runElevated(*program, {"service", "install"});
  return AdminInstall(*program);
}

Status RemoveCommand() {
  if (::geteuid() != 0) {
    auto program = programPath();
    if (!program) return fail(program.error());
    return runElevated(*program, {"service", "remove"});
  }
  return AdminRemove();
}

Status Run(std::stop_token stop) {
  if (::geteuid() != 0) return fail(Error(std::string(kRunByHand)));
  auto program = programPath();
  if (!program) return fail(program.error());

  // Declared first and so destroyed last: the supervisor still calls onChange on it in its
  // destructor.
  LogindSessions sessions;
  Supervisor keeper(SupervisorOptions{.sessions = sessions, .command = {program->string(), "--background"}});
  SasServer sas(SasOptions{.sessions = sessions});
  std::jthread sasTask([&sas](std::stop_token st) {
    // A socket that can't be made now is tried again every 5 s.
    std::string said;
    for (;;) {
      auto made = sas.listen();
      if (made) break;
      // An error that stays the same is logged once, not on each try.
      if (made.error().text() != said) logLine("Ctrl+Alt+Del is not available: " + (said = made.error().text()));
      if (!sleepFor(Clock::real(), kKeepTick, st)) return;
    }
    sas.serve(st);
  });
  keeper.run(stop);
  // The caller's stop token does not reach this thread, which has its own. It is joined on return,
  // before sas is destroyed.
  sasTask.request_stop();
  return ok();
}

}  // namespace tazu::service
