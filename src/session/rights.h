// What a viewer may do on a host, the stored fixed password, and the
// viewer's own preferences.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace tazu::session {

struct Rights {
  bool Control = true;     // "control"
  bool Files = true;       // "files"
  bool Clipboard = true;   // "clipboard"
  bool Sound = true;       // "sound"
  bool Print = false;      // "print"
  bool Restart = false;    // "restart"

  // The default rights: control, files, clipboard and sound.
  static Rights Defaults() { return {}; }
  // No right at all (a refusal's rights).
  static Rights None() { return {false, false, false, false, false, false}; }
  // Each right set only when it is set in both.
  Rights And(const Rights& o) const {
    return {Control && o.Control, Files && o.Files, Clipboard && o.Clipboard,
            Sound && o.Sound,     Print && o.Print, Restart && o.Restart};
  }
  bool operator==(const Rights&) const = default;
};

// All six keys, in order: control, files, clipboard, sound, print, restart.
Json toJson(const Rights& r);
// Reads the members present in `j` over `into` (absent members keep their
// value); a member of another type is an error.
Status rightsFromJson(const Json& j, Rights& into);

// The stored form of the fixed password: salt and scrypt hash, URL-safe Base64.
struct Fixed {
  std::string Salt;  // "salt"
  std::string Hash;  // "hash"
  bool operator==(const Fixed&) const = default;
};

Json toJson(const Fixed& f);
Result<Fixed> fixedFromJson(const Json& j);

// This user's wishes when this computer is the viewer.
struct ViewerPrefs {
  bool ShareClipboard = true;  // "share_clipboard"
  bool AcceptFiles = true;     // "accept_files"
  bool operator==(const ViewerPrefs&) const = default;
};

Json toJson(const ViewerPrefs& v);

// How many sessions this computer hosts at once unless the user says
// otherwise (each holds a capture, an encoder and a peer link: tens of MB),
// and the most a user may set.
inline constexpr int kDefaultMaxSessions = 10;
inline constexpr int kMaxMaxSessions = 100;

}  // namespace tazu::session
