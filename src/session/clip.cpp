#include "session/clip.h"

#include "session/port.h"

namespace tazu::session {

void Clip::open() {
  {
    std::lock_guard g(mu_);
    if (opened_) return;
    opened_ = true;
  }
  if (!open_) return;
  auto board = open_();
  if (!board) return;  // no clipboard on this computer: nothing is shared
  // The watcher does not keep the session: once it is going, nothing is sent.
  std::weak_ptr<Port> weak = s_.weak();
  std::shared_ptr<clipboard::Sync> sync = clipboard::Sync::Start(
      [weak](const std::string& text) -> Status {
        std::shared_ptr<Port> port = weak.lock();
        if (!port) return ok();
        for (clipboard::Piece& p : clipboard::split(text))
          if (auto r = port->send(ctlMsg{.T = std::string(p.type), .Text = std::move(p.text)}); !r) return r;
        return ok();
      },
      std::move(*board));
  std::lock_guard g(mu_);
  sync_ = sync;
}

void Clip::start() {
  open();
  std::shared_ptr<clipboard::Sync> sync;
  {
    std::lock_guard g(mu_);
    sync = sync_;
  }
  if (sync) s_.spawn([sync](std::stop_token st) { sync->watch(st); });
}

void Clip::received(const ctlMsg& m) {
  if (m.T != clipboard::kClip && m.T != clipboard::kClipPart && m.T != clipboard::kClipEnd) return;
  // Applied only where the clipboard is shared; the pieces of a long text
  // are put together first.
  std::unique_lock g(mu_);
  if (!sync_) return;
  std::optional<std::string> text = pieces_.add(m.T, m.Text);
  std::shared_ptr<clipboard::Sync> sync = sync_;
  g.unlock();
  if (text) (void)sync->Remote(*text);
}

}  // namespace tazu::session
