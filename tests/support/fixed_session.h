#pragma once
// A signed-in user with fixed details: the tests' stand-in for the authentication layer.
// The fields are plain members so a test can change them (sign out, drop the phone number).
#include <memory>
#include <string>
#include <utility>

#include "platform/http/session.h"

namespace kv::support {

class FixedSession : public UserSession {
 public:
  explicit FixedSession(std::string uid_ = "u1", std::string token_ = "tok")
      : uid(std::move(uid_)), token(std::move(token_)) {}

  bool SignedIn() const override { return signed_in; }
  std::string Uid() const override { return uid; }
  std::string PhoneNumber() const override { return phone; }
  std::string DisplayName() const override { return name; }
  std::string PhotoUrl() const override { return photo; }
  std::string IdToken() const override { return token; }

  bool signed_in = true;
  std::string uid;
  std::string phone = "+919876543210";
  std::string name = "Asha Rao";
  std::string photo;
  std::string token;
};

// The user of a seat in the match tests: "Player <uid>", token "token-<uid>".
inline std::shared_ptr<FixedSession> PlayerSession(const std::string& uid) {
  auto s = std::make_shared<FixedSession>(uid, "token-" + uid);
  s->phone = "+919800000000";
  s->name = "Player " + uid;
  return s;
}

}  // namespace kv::support
