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

  bool SignedIn() const override;
  std::string Uid() const override;
  std::string PhoneNumber() const override;
  std::string DisplayName() const override;
  std::string PhotoUrl() const override;
  std::string IdToken() const override;

  bool signed_in = true;
  std::string uid;
  std::string phone = "+919876543210";
  std::string name = "Asha Rao";
  std::string photo;
  std::string token;
};

// The user of a seat in the match tests: "Player <uid>", token "token-<uid>".
std::shared_ptr<FixedSession> PlayerSession(const std::string& uid);

}  // namespace kv::support
