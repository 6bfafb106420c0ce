/*
 * Wraps the sign-in service in two lookups, by uid and by referral code, that copy a user's uid,
 * phone number and name into a directory entry; with a null service both find nothing.
 */
#include "sim/user_directory.h"

namespace kv::sim {

server::UserDirectory UserDirectoryOf(std::shared_ptr<auth::AuthService> auth) {
  auto entry = [](const auth::UserRecord& u) { return server::DirectoryEntry{u.uid, u.phoneNumber, u.displayName}; };
  server::UserDirectory d;
  d.by_uid = [auth, entry](const std::string& uid) -> std::optional<server::DirectoryEntry> {
    auto u = auth ? auth->FindUser(uid) : std::nullopt;
    if (!u) return std::nullopt;
    return entry(*u);
  };
  d.by_code = [auth, entry](const std::string& code) -> std::optional<server::DirectoryEntry> {
    if (!auth) return std::nullopt;
    // Codes are derived user by user during the scan, and the first match wins.
    for (const auto& u : auth->Users())
      if (server::ReferralCodeOf(u.phoneNumber) == code) return entry(u);
    return std::nullopt;
  };
  return d;
}

}  // namespace kv::sim
