/*
 * Builds the ICE list for one computer from fixed settings, the ID and the given time. The user
 * name is composed first because the password is computed over that exact text.
 */
#include "server/turn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/encoding.h"

namespace tazu::idserver {

std::string turnPassword(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  // SHA-1 yields 20 bytes, so only len bytes are encoded, giving 28 characters.
  return b64std({mac, len});
}

IceServers::IceServers(std::vector<std::string> stun, std::vector<std::string> turn,
                       std::string secret, std::chrono::seconds ttl)
    : stun_(std::move(stun)), turn_(std::move(turn)), secret_(std::move(secret)), ttl_(ttl) {}

IceServers::Grant IceServers::grant(std::string_view id, WallTime now) const {
  Grant g;
  if (!stun_.empty()) g.servers.push_back(peer::ICEServer{stun_, "", ""});
  if (!turn_.empty()) {
    // With now at 1000 and a TTL of 600, expires is 1600 and the user name "1600:123456789".
    int64_t expires =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + ttl_).count();
    std::string user = std::to_string(expires) + ":" + std::string(id);
    g.servers.push_back(peer::ICEServer{turn_, user, turnPassword(secret_, user)});
    g.expires = expires;
  }
  return g;
}

}  // namespace tazu::idserver
