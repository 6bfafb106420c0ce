#pragma once
// The authentication service over HTTP: the server's front that answers the sign-in
// requests with its AuthService, the phone's service that asks that front, and the text
// message spool the server delivers codes to when no provider is set.
//
//   server: POST /auth/code    {"phone"}                  -> {"verification"}
//           POST /auth/verify  {"verification", "code"}   -> the user and a signed token
//           POST /auth/guest   {}                         -> a new anonymous user and its token
//           POST /auth/refresh                            -> the token's user and a fresh token
//           POST /auth/profile {"name", "photo"}          -> the changed user and a token
//           POST /auth/signout                            -> {}
//   The last three take the token as "Authorization: Bearer <token>". Errors are
//   {"error": text} with status 400 (malformed request) or 401 (refused).
//
//   phone:  auto service = std::make_shared<RemoteAuthService>("http://127.0.0.1:8480");
//           AuthClient::Install(app, service);
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/auth/auth_service.h"
#include "platform/http/server.h"

namespace kv::http {
class HttpClient;
}

namespace kv::auth {

// The answer of the server's front to one request, or nullopt when the path is not one
// of the front's (the caller answers it).
std::optional<http::Response> AnswerAuthRequest(AuthService& service, const http::Request& request);

// A text-message sink that appends each message to "<dir>/<phone>": the folder and the
// files are the owner's only (0700 / 0600). The message text goes nowhere else.
class SpoolSink : public TextMessageSink {
 public:
  explicit SpoolSink(std::string dir);
  void Send(const std::string& phone, const std::string& text) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::mutex mu_;
};

// The six-digit code of the newest message in the spool file of phone ("" when none).
std::string LastSpoolCode(const std::string& dir, const std::string& phone);

// An AuthService whose sign-ins are the server's, asked over HTTP at base_url. Each call
// waits for the answer (at most timeout_ms); the AuthClient makes them on a worker.
// A network failure is an AuthResult with ok=false and the error text.
class RemoteAuthService : public AuthService {
 public:
  explicit RemoteAuthService(std::string base_url, int timeout_ms = 10000);
  ~RemoteAuthService() override;

  std::optional<std::string> StartPhoneVerification(const std::string& phone, std::string* error) override;
  AuthResult SignInWithPhoneCode(const std::string& verification_id, const std::string& code) override;
  AuthResult SignInAnonymously() override;
  AuthResult SignInWithToken(const std::string& token) override;
  std::optional<std::string> VerifyToken(const std::string& token) const override;
  AuthResult UpdateProfile(const std::string& token, const std::string& display_name,
                           const std::string& photo_url) override;
  void SignOut(const std::string& token) override;

 private:
  struct Answer {
    int status = 0;
    nlohmann::json body;
    std::string error;  // network error, or the server's error text
  };
  Answer Post(const std::string& path, const nlohmann::json& body, const std::string& token) const;
  AuthResult UserAnswer(const Answer& a) const;

  std::string base_url_;
  int timeout_ms_;
  std::unique_ptr<http::HttpClient> client_;
};

}  // namespace kv::auth
