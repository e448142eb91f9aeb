#include "session/host_input.h"

namespace tazu::session {

void HostInput::received(std::span<const uint8_t> data) {
  auto e = input::decodeEvent(data);
  if (!e) return;
  Status r;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    const capture::Display d = h_.shown();
    if (!inj_ || inj_->display().ID != d.ID) {
      // The new injector first: where the desktop's input devices are
      // shared (wlroots), they then stay while the old one lets go.
      auto opened = input::Open(d, h_.sas);
      if (inj_) (void)inj_->Close();
      inj_.reset();
      if (!opened) return;  // no desktop to inject into now; the next message tries again
      inj_ = std::move(*opened);
    }
    r = inj_->Apply(*e);
  }
  if (!r && e->Type == input::kSas && h_.notice) h_.notice(r.error().text());
}

void HostInput::release() {
  std::lock_guard g(mu_);
  if (inj_) (void)inj_->Close();
  // `closed_` stays false, so the next message opens a fresh injector.
  inj_.reset();
}

void HostInput::close() {
  std::lock_guard g(mu_);
  // `received` checks this under the same lock.
  closed_ = true;
  if (inj_) (void)inj_->Close();
  inj_.reset();
}

}  // namespace tazu::session
