#pragma once
// What the HTTP helper, the host bridge and the wallet need to know about the signed-in
// user. The authentication layer provides one per App: app.Provide<kv::UserSession>(...).
// When none is provided the app behaves as signed out.
#include <string>

namespace kv {

class UserSession {
 public:
  virtual ~UserSession() = default;
  virtual bool SignedIn() const = 0;
  virtual std::string Uid() const = 0;
  // "+91" and ten digits; "" for guests.
  virtual std::string PhoneNumber() const = 0;
  virtual std::string DisplayName() const = 0;
  virtual std::string PhotoUrl() const = 0;
  // The current sign-in token; the server functions verify it. Never logged.
  virtual std::string IdToken() const = 0;
};

}  // namespace kv
