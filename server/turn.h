// The ICE servers handed to the two computers of a session.
//
// STUN URLs go out as they are. TURN URLs get time-limited credentials in the
// shared-secret scheme that TURN servers such as coturn check without asking
// anyone ("TURN REST" credentials): the user name is "<expiry>:<ID>" with the
// expiry in seconds since 1970, the password the standard Base64 of
// HMAC-SHA1(secret, user name). The server keeps no state for them: each
// "start" and each "turn" reply gets fresh ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "peer/msg.h"

namespace tazu::idserver {

// HMAC-SHA1(secret, text), standard Base64 with padding.
std::string turnPassword(std::string_view secret, std::string_view username);

class IceServers {
 public:
  IceServers(std::vector<std::string> stun, std::vector<std::string> turn, std::string secret,
             std::chrono::seconds ttl);

  struct Grant {
    std::vector<peer::ICEServer> servers;
    int64_t expires = 0;  // seconds since 1970; 0 when there is no TURN server
  };
  // The servers for the computer with `id`, credentials valid from `now` for the TTL.
  Grant grant(std::string_view id, WallTime now) const;

 private:
  std::vector<std::string> stun_;
  std::vector<std::string> turn_;
  std::string secret_;
  std::chrono::seconds ttl_;
};

}  // namespace tazu::idserver
