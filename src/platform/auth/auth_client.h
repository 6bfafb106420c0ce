#pragma once
// The authentication service, phone side: each App has one AuthClient, which keeps the
// signed-in user, asks the service for one-time codes and sign-ins, and stores the
// sign-in between runs.
//
//   auto& auth = kv::auth::AuthClient::Install(app, service);  // also the App's UserSession
//   auth.SignedInUser();                                          // nullopt when signed out
//   auth.SendPhoneCode("+91...", 30, {onCompleted, onFailed, onCodeSent});
//   auth.SignInWithCredential(auth.CredentialFor(verificationId, code), done);
//
// Every handler and completion runs on the App's main thread (posted, never inline).
// The sign-in is stored in the App's persistent folder ("<DataRoot>/persistent/
// auth_session.json", owner-only permissions) and restored by Install on the next
// start of the App; a stored sign-in the service no longer accepts is dropped.
// Signing in or out also sets the uid the App's database connection presents to the
// access rules (db::Database::SetAuthUid).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/auth/auth_service.h"
#include "platform/http/session.h"

namespace kv {
class App;
}

namespace kv::auth {

struct AuthUser {
  std::string uid;
  std::string phone_number;
  std::string display_name;
  std::string photo_url;
  bool guest = false;
};

// A phone credential: a verification id and the code typed, or one obtained by
// auto-verification.
struct PhoneCredential {
  std::string verificationId;
  std::string code;
};

// Outcome of an asynchronous call, as the screens test it.
struct AuthOutcome {
  bool completed = true;
  bool cancelled = false;
  bool failed = false;
  std::string error;  // error text when faulted
};

struct PhoneCodeHandlers {
  std::function<void(const PhoneCredential&)> on_verified;
  std::function<void(const std::string& error)> on_failed;
  std::function<void(const std::string& verificationId)> on_code_sent;
};

class AuthClient : public UserSession, public std::enable_shared_from_this<AuthClient> {
 public:
  // Creates the App's client, restores a stored sign-in and provides it to the App as
  // AuthClient and as UserSession.
  static AuthClient& Install(App& app, std::shared_ptr<AuthService> service);
  // The App's client (throws when none is installed).
  static AuthClient& Of(App& app);

  AuthClient(App& app, std::shared_ptr<AuthService> service);

  std::optional<AuthUser> SignedInUser() const;

  // Sends a code (timeout_ms: how long auto-verification may wait; only recorded).
  void SendPhoneCode(const std::string& phone, int timeout_ms, PhoneCodeHandlers handlers);
  PhoneCredential CredentialFor(const std::string& verificationId, const std::string& code) const;
  void SignInWithCode(const PhoneCredential& credential, std::function<void(const AuthOutcome&)> done);
  void SignInAsGuest(std::function<void(const AuthOutcome&)> done);
  void UpdateProfile(const std::string& displayName, const std::string& photoUrl,
                              std::function<void(const AuthOutcome&)> done);
  void SignOut();

  // Auto-verification: when set, after a code was sent it is asked for the code of the
  // number (a phone that reads its own text messages); a code it returns completes the
  // verification by itself (on_verified with a credential).
  std::function<std::string(const std::string& phone)> auto_reader;

  // Sets the uid on the App's database connection (when one is provided).
  void ApplyToDatabase() const;
  int verify_requests() const { return verify_requests_; }
  int last_verify_timeout_ms() const { return last_timeout_ms_; }

  // UserSession
  bool SignedIn() const override;
  std::string Uid() const override;
  std::string PhoneNumber() const override;
  std::string DisplayName() const override;
  std::string PhotoUrl() const override;
  std::string IdToken() const override;

  std::string StoredSessionPath() const;

 private:
  void Restore();
  void Store() const;
  void Forget() const;
  void Adopt(const AuthResult& r);
  void Post(std::function<void()> fn) const;
  // Runs signIn on a worker; on the main thread a success is adopted, then done is told.
  void SignInAsync(std::function<AuthResult(AuthService&)> signIn, std::function<void(const AuthOutcome&)> done);
  // A field of the signed-in user, read under the lock; "" when signed out.
  std::string UserField(std::string AuthUser::*field) const;

  App& app_;
  std::shared_ptr<AuthService> service_;
  mutable std::mutex mu_;  // user_ and token_ (UserSession may be asked from any thread)
  std::optional<AuthUser> user_;
  std::string token_;
  int verify_requests_ = 0;
  int last_timeout_ms_ = 0;
};

}  // namespace kv::auth
