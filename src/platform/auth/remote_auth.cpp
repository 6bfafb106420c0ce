/*
 * Carries sign-in over HTTP from both ends. On the server, AnswerAuthRequest maps a POST under
 * /auth/ to one AuthService call and its result to JSON; on the phone, RemoteAuthService overrides
 * the same calls, sends each through Post and turns a user reply into an AuthResult in UserAnswer.
 * The two halves share only the paths and the JSON member names, so a change to one must be made
 * in the other. SpoolSink and LastSpoolCode are a second pair, tied together by the file name and
 * the newline after each message.
 */
#include "platform/auth/remote_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/http/client.h"

namespace kv::auth {

namespace {

using Json = nlohmann::json;

http::Response JsonResponse(int status, const Json& body) {
  http::Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

http::Response Refused(int status, const std::string& error) { return JsonResponse(status, Json{{"error", error}}); }

// These member names are the ones UserAnswer reads back; with uid or token renamed on one side
// only, it would reject the answer.
Json UserJson(const AuthResult& r) {
  return Json{{"uid", r.user.uid},           {"phone", r.user.phoneNumber}, {"name", r.user.displayName},
              {"photo", r.user.photoUrl},    {"anonymous", r.user.isAnonymous}, {"token", r.token}};
}

// Whatever made the service call fail, the status is 401; the reason travels only in the error
// text.
http::Response UserResponse(const AuthResult& r) { return r.ok ? JsonResponse(200, UserJson(r)) : Refused(401, r.error); }

// The match is exact, and a header with nothing after the prefix counts as no token: "Bearer abc"
// gives "abc", "Bearer " gives "".
std::string Bearer(const http::Request& req) {
  std::string h = req.Header("authorization");
  const std::string prefix = "Bearer ";
  if (h.size() <= prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return "";
  return h.substr(prefix.size());
}

// A string member of a request body ("" when absent or not a string).
std::string Member(const Json& body, const char* name) {
  // find gives end() on a null value as well, so the body of an Answer that got no reply can be
  // passed too.
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The base class's own key signs nothing here: every token comes from the server.
AuthSettings RemoteSettings() {
  AuthSettings s;
  s.token_key = "remote-service-signs-nothing";
  return s;
}

}  // namespace

std::optional<http::Response> AnswerAuthRequest(AuthService& service, const http::Request& req) {
  const std::string& p = req.path;
  // nullopt is kept for paths outside the prefix. From here on the request is answered, so an
  // unknown path such as /auth/x ends in 404, or in 405 when it is not a POST.
  if (p.rfind("/auth/", 0) != 0) return std::nullopt;
  if (req.method != "POST") return Refused(405, "POST only");
  // With exceptions off, parse returns a discarded value for bad JSON; that is not an object, so
  // it ends in the 400 below. An empty body counts as {}, since guest, refresh and signout need no
  // members.
  Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return Refused(400, "the body is not a JSON object");
  if (p == "/auth/code") {
    std::string error;
    auto id = service.StartPhoneVerification(Member(body, "phone"), &error);
    if (!id) return Refused(400, error);
    return JsonResponse(200, Json{{"verification", *id}});
  }
  if (p == "/auth/verify") return UserResponse(service.SignInWithPhoneCode(Member(body, "verification"), Member(body, "code")));
  if (p == "/auth/guest") return UserResponse(service.SignInAnonymously());
  const std::string token = Bearer(req);
  // The token check names its three paths so that an unknown one falls through to 404 instead of
  // 401.
  if (p == "/auth/refresh" || p == "/auth/profile" || p == "/auth/signout") {
    if (token.empty()) return Refused(401, "no bearer token");
  }
  if (p == "/auth/refresh") return UserResponse(service.SignInWithToken(token));
  if (p == "/auth/profile") return UserResponse(service.UpdateProfile(token, Member(body, "name"), Member(body, "photo")));
  if (p == "/auth/signout") {
    service.SignOut(token);
    return JsonResponse(200, Json::object());
  }
  return Refused(404, "no such sign-in request");
}

// mkdir leaves the mode of an existing folder alone, so the chmod is what narrows a folder that
// was already there.
SpoolSink::SpoolSink(std::string dir) : dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), 0700);
  ::chmod(dir_.c_str(), 0700);
}

void SpoolSink::Send(const std::string& phone, const std::string& text) {
  // The number was checked by the service ("+91" and digits); keep only those characters
  // in the file name all the same.
  std::string name;
  for (char c : phone)
    if ((c >= '0' && c <= '9') || c == '+') name += c;
  // Without a name the path would be the folder itself.
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // 0600 applies only when open creates the file. O_APPEND keeps older messages and puts the
  // newest last, where LastSpoolCode looks.
  int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = text + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

// phone becomes the file name unchanged, so it must have the form Send leaves: digits and "+". A
// missing file yields no lines and so "".
std::string LastSpoolCode(const std::string& dir, const std::string& phone) {
  std::ifstream in(dir + "/" + phone);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  // The code is the last run of six digits of the message.
  for (size_t i = last.size(); i >= 6; --i) {
    // i is the end of a six-character window moving left; stopping at 6 keeps i - 6 from wrapping.
    // In "code is 123456." the window ending at 15 holds the full stop and fails, the one ending
    // at 14 matches.
    bool digits = true;
    for (size_t k = i - 6; k < i && digits; ++k) digits = last[k] >= '0' && last[k] <= '9';
    // A longer run of digits gives its last six: 12345678 yields 345678.
    if (digits && (i == last.size() || last[i] < '0' || last[i] > '9')) return last.substr(i - 6, 6);
  }
  return "";
}

RemoteAuthService::RemoteAuthService(std::string base_url, int timeout_ms)
    : AuthService(RemoteSettings(), [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      }, nullptr),
      base_url_(std::move(base_url)),
      timeout_ms_(timeout_ms),
      client_(std::make_unique<http::HttpClient>()) {}

// Defined here because the header only declares HttpClient, and destroying the unique_ptr needs
// the complete type.
RemoteAuthService::~RemoteAuthService() = default;

RemoteAuthService::Answer RemoteAuthService::Post(const std::string& path, const Json& body,
                                                  const std::string& token) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = base_url_ + path;
  req.body = body.dump();
  req.headers.push_back({"Content-Type", "application/json"});
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  req.timeout = std::chrono::milliseconds(timeout_ms_);
  // The callback shares ownership of the promise because it may run after the wait below has given
  // up and this call has returned.
  auto done = std::make_shared<std::promise<http::ClientResult>>();
  auto result = done->get_future();
  client_->Send(std::move(req), [done](http::ClientResult r) { done->set_value(std::move(r)); });
  Answer a;
  // Waiting two seconds beyond the request's own timeout leaves the client time to report its own
  // error: 10000 ms waits up to 12000.
  if (result.wait_for(std::chrono::milliseconds(timeout_ms_ + 2000)) != std::future_status::ready) {
    a.error = "the sign-in server did not answer";
    return a;
  }
  http::ClientResult r = result.get();
  if (!r.completed) {
    a.error = r.error.empty() ? "the sign-in server did not answer" : r.error;
    return a;
  }
  a.status = r.status;
  a.body = Json::parse(r.body, nullptr, false);
  // Even a 200 is an error without a JSON object. Callers judge success by an empty error, not by
  // status.
  if (!a.body.is_object()) {
    a.body = Json::object();
    a.error = "the sign-in server's answer is not JSON";
  } else if (r.status != 200) {
    // A 401 with {"error": "expired"} gives "expired"; a 502 with {} gives "refused (502)".
    a.error = Member(a.body, "error");
    if (a.error.empty()) a.error = "refused (" + std::to_string(r.status) + ")";
  }
  return a;
}

AuthResult RemoteAuthService::UserAnswer(const Answer& a) const {
  AuthResult r;
  if (!a.error.empty()) {
    r.error = a.error;
    return r;
  }
  r.user.uid = Member(a.body, "uid");
  r.user.phoneNumber = Member(a.body, "phone");
  r.user.displayName = Member(a.body, "name");
  r.user.photoUrl = Member(a.body, "photo");
  // value() throws on anything but an object; the early return above has already taken the answers
  // whose body is still null.
  r.user.isAnonymous = a.body.value("anonymous", false);
  r.token = Member(a.body, "token");
  r.ok = !r.user.uid.empty() && !r.token.empty();
  if (!r.ok) r.error = "the sign-in server's answer has no user";
  return r;
}

std::optional<std::string> RemoteAuthService::StartPhoneVerification(const std::string& phone, std::string* error) {
  Answer a = Post("/auth/code", Json{{"phone", phone}}, "");
  std::string id = Member(a.body, "verification");
  // A 200 without an id fails as well, with a text of its own, since error is empty then.
  if (a.error.empty() && !id.empty()) return id;
  if (error) *error = a.error.empty() ? "no verification id" : a.error;
  return std::nullopt;
}

AuthResult RemoteAuthService::SignInWithPhoneCode(const std::string& verification_id, const std::string& code) {
  return UserAnswer(Post("/auth/verify", Json{{"verification", verification_id}, {"code", code}}, ""));
}

AuthResult RemoteAuthService::SignInAnonymously() { return UserAnswer(Post("/auth/guest", Json::object(), "")); }

AuthResult RemoteAuthService::SignInWithToken(const std::string& token) {
  return UserAnswer(Post("/auth/refresh", Json::object(), token));
}

// Checks the token by asking the server to refresh it, so each call is a blocking request, and a
// network failure gives nullopt just as a refusal does.
std::optional<std::string> RemoteAuthService::VerifyToken(const std::string& token) const {
  AuthResult r = UserAnswer(Post("/auth/refresh", Json::object(), token));
  if (!r.ok) return std::nullopt;
  return r.user.uid;
}

AuthResult RemoteAuthService::UpdateProfile(const std::string& token, const std::string& display_name,
                                            const std::string& photo_url) {
  return UserAnswer(Post("/auth/profile", Json{{"name", display_name}, {"photo", photo_url}}, token));
}

void RemoteAuthService::SignOut(const std::string& token) { Post("/auth/signout", Json::object(), token); }

}  // namespace kv::auth
