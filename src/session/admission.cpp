#include "session/admission.h"

#include "base/text.h"
#include "codec/encode.h"
#include "session/ctl.h"
#include "peer/pins.h"
#include "session/id.h"
#include "session/password.h"
#include "session/port.h"
#include "session/prompt.h"
#include "session/session.h"

namespace tazu::session {

Result<Grant> Admission::decide() {
  const session::Challenge challenge = n_.passwords.Challenge();
  const Instant helloBy = s_.clock().now() + n_.hello;
  if (!s_.send(ctlMsg{.T = ctl::kChallenge, .Challenge = challenge}))
    return fail(Error(std::string(kConnectionLost)));

  auto hello = s_.waitCtl(helloBy, {ctl::kHello});
  if (!hello) return fail(hello.error());
  if (!hello->Name.empty() && codePoints(hello->Name) <= kMaxPeerName)
    s_.set([&name = hello->Name](Info& i) { i.PeerName = name; });

  // The proofs must be made for this very link: the viewer's certificate
  // (the remote one here) first, then ours.
  const auto& [local, remote] = n_.fingerprints;
  const std::string binding = Binding(s_.sid(), remote, local);
  const std::string peerID = s_.snapshot().PeerID;
  const bool known = !keyChanged_ && n_.pins.Known(peerID, viewerPub_);
  auto kind = n_.passwords.Check(challenge, binding, hello->Proofs, peerID, known);
  if (!kind)
    return fail(Error(std::string(kind.error().is(kTooManyTries) ? kTooManyTriesSentence
                                                                   : kWrongPasswordSentence)));
  // A first-time viewer is pinned as soon as its password is accepted.
  if (!keyChanged_) (void)n_.pins.Keep(peerID, viewerPub_);

  Grant grant;
  if (*kind == kFixedKind) {
    grant.rights = n_.unattended ? n_.unattended() : session::Rights::Defaults();
  } else {
    const Info now = s_.snapshot();
    const Prompt prompt{.SID = s_.sid(),
                        .ViewerID = now.PeerID,
                        .ViewerName = now.PeerName,
                        .SafetyCode = now.SafetyCode,
                        .KeyChanged = keyChanged_,
                        .Rights = session::Rights::Defaults()};
    const Answer answer = n_.prompts.Ask(s_.token(), prompt, [this](const Prompt& p) {
      s_.emit("prompt", toJson(p));
    });
    if (!answer.Allow) return fail(Error(std::string(kDenied)));
    // Allowing a viewer whose key changed accepts its new key.
    (void)n_.pins.Keep(peerID, viewerPub_);
    grant.rights = answer.Rights;
    s_.emit("password", Json(n_.passwords.Renew()));
  }

  auto displays = n_.displays();
  if (!displays || displays->empty()) return fail(Error(std::string(kScreenNotShared)));
  grant.displays = std::move(*displays);

  std::vector<codec::Codec> offered = codec::parseCodecs(hello->Codecs);
  offered.push_back(codec::Codec::Tiles);
  grant.codec = codec::Pick(n_.codecs(), offered);
  return grant;
}

}  // namespace tazu::session
