/*
 * Runs one viewer's admission as a single blocking pass that returns at the first refusal, with
 * the sentence for the viewer as its error. The challenge made at the start is kept locally and
 * checked against the proofs in the hello that answers it. The key verdict given at construction
 * decides both whether the viewer can count as known and where its key may be pinned.
 */
#include "session/admission.h"

#include "base/text.h"
#include "codec/encode.h"
#include "session/ctl.h"
#include "session/manager.h"
#include "session/session.h"

namespace tazu::session {

Result<Grant> Admission::decide() {
  const Options& o = s_.options();
  std::shared_ptr<peer::Link> l = s_.link();

  const session::Challenge challenge = o.Passwords.Challenge();
  // Fixed before the send, so time spent sending counts against the viewer's limit.
  const Instant helloBy = s_.clock().now() + o.limits.hello;
  if (!s_.send(ctlMsg{.T = ctl::kChallenge, .Challenge = challenge}))
    return fail(Error(std::string(kConnectionLost)));

  auto hello = s_.waitCtl(helloBy, {ctl::kHello});
  if (!hello) return fail(hello.error());
  // An empty or overlong name is no reason to refuse; PeerName just stays as it was.
  if (!hello->Name.empty() && codePoints(hello->Name) <= kMaxPeerName)
    s_.set([&name = hello->Name](Info& i) { i.PeerName = name; });

  // The proofs must be made for this very link: the viewer's certificate
  // (the remote one here) first, then ours.
  auto [local, remote] = l->Fingerprints();
  const std::string binding = Binding(s_.sid(), remote, local);
  const std::string peerID = s_.snapshot().PeerID;
  const bool known = !keyChanged_ && o.Pins.Known(peerID, viewerPub_);
  auto kind = o.Passwords.Check(challenge, binding, hello->Proofs, peerID, known);
  // Every error but kTooManyTries reaches the viewer as a wrong password.
  if (!kind)
    return fail(Error(std::string(kind.error().is(kTooManyTries) ? kTooManyTriesSentence
                                                                   : kWrongPasswordSentence)));
  // A first-time viewer is pinned as soon as its password is accepted.
  if (!keyChanged_) (void)o.Pins.Keep(peerID, viewerPub_);

  Grant grant;
  // Nobody is asked on this path, and a changed key stays unpinned.
  if (*kind == kFixedKind) {
    grant.rights = o.Unattended ? o.Unattended() : session::Rights::Defaults();
  } else {
    // Taken after the hello's name was stored, so the prompt can show it.
    const Info now = s_.snapshot();
    const Prompt prompt{.SID = s_.sid(),
                        .ViewerID = now.PeerID,
                        .ViewerName = now.PeerName,
                        .SafetyCode = now.SafetyCode,
                        .KeyChanged = keyChanged_,
                        .Rights = session::Rights::Defaults()};
    Manager& m = s_.manager();
    const Answer answer = m.prompts().Ask(s_.token(), prompt, [&m](const Prompt& p) {
      m.emit("prompt", toJson(p));
    });
    if (!answer.Allow) return fail(Error(std::string(kDenied)));
    // Allowing a viewer whose key changed accepts its new key.
    (void)o.Pins.Keep(peerID, viewerPub_);
    grant.rights = answer.Rights;
    m.emit("password", Json(o.Passwords.Renew()));
  }

  auto displays = capture::Displays();
  if (!displays || displays->empty()) return fail(Error(std::string(kScreenNotShared)));
  grant.displays = std::move(*displays);

  std::vector<codec::Codec> offered = codec::parseCodecs(hello->Codecs);
  // Added whatever the viewer listed, so even an empty list offers one codec.
  offered.push_back(codec::Codec::Tiles);
  grant.codec = codec::Pick(s_.manager().hostCodecs(), offered);
  return grant;
}

}  // namespace tazu::session
