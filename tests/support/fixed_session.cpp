/*
 * Answers session queries straight from public fields, so a test's change shows at the next call.
 * PlayerSession builds token and name from the uid: "u7" gives "token-u7" and "Player u7".
 */
#include "support/fixed_session.h"

namespace kv::support {

bool FixedSession::SignedIn() const { return signed_in; }
std::string FixedSession::Uid() const { return uid; }
std::string FixedSession::PhoneNumber() const { return phone; }
std::string FixedSession::DisplayName() const { return name; }
std::string FixedSession::PhotoUrl() const { return photo; }
std::string FixedSession::IdToken() const { return token; }

std::shared_ptr<FixedSession> PlayerSession(const std::string& uid) {
  auto s = std::make_shared<FixedSession>(uid, "token-" + uid);
  s->phone = "+919800000000";
  s->name = "Player " + uid;
  return s;
}

}  // namespace kv::support
