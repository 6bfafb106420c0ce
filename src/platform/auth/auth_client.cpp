/*
 * Keeps one App's sign-in in step across memory, a session file and the database connection.
 * Service calls for codes, sign-ins and profiles run on a worker; the result is posted to the main
 * thread, where Adopt replaces user and token, stores them and updates the database before the
 * caller's done runs. Restore and SignOut call the service on the calling thread instead. Worker
 * tasks hold the service by shared_ptr but the client only weakly, so a sign-in result that finds
 * the client gone is dropped.
 */
#include "platform/auth/auth_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/app.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"

namespace kv::auth {

namespace {
AuthUser ToUser(const UserRecord& r) { return AuthUser{r.uid, r.phoneNumber, r.displayName, r.photoUrl, r.isAnonymous}; }
// completed keeps its default of true here, so callers tell failure from success by failed, not by
// completed.
AuthOutcome Faulted(const std::string& why) {
  AuthOutcome t;
  t.failed = true;
  t.error = why;
  return t;
}
}  // namespace

AuthClient& AuthClient::Install(App& app, std::shared_ptr<AuthService> service) {
  auto client = std::make_shared<AuthClient>(app, std::move(service));
  app.Provide<AuthClient>(client);
  // App::Find casts a stored void pointer straight to the type asked for, so UserSession needs its
  // own entry holding the UserSession address; this pointer shares ownership with client.
  app.Provide<UserSession>(std::shared_ptr<UserSession>(client, client.get()));
  client->Restore();
  return *client;
}

AuthClient& AuthClient::Of(App& app) { return app.Get<AuthClient>(); }

AuthClient::AuthClient(App& app, std::shared_ptr<AuthService> service) : app_(app), service_(std::move(service)) {}

void AuthClient::Post(std::function<void()> fn) const { app_.RunOnMain(std::move(fn)); }

std::optional<AuthUser> AuthClient::SignedInUser() const {
  std::lock_guard<std::mutex> lock(mu_);
  return user_;
}

std::string AuthClient::StoredSessionPath() const { return app_.DataRoot() + "/persistent/auth_session.json"; }

void AuthClient::Restore() {
  std::ifstream in(StoredSessionPath());
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsed without exceptions: damaged text yields a discarded value, which is not an object and
  // takes the same path as a missing token.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object() || !j.contains("token") || !j["token"].is_string()) {
    app_.engine().Log("auth: stored sign-in unreadable; dropped");
    Forget();
    return;
  }
  AuthResult r = service_->SignInWithToken(j["token"].get<std::string>());
  if (!r.ok) {
    app_.engine().Log("auth: stored sign-in no longer valid; dropped");
    Forget();
    return;
  }
  Adopt(r);
}

// Copies the values under mu_ and does the file work unlocked, so readers of the session do not
// wait on the disk. The text goes to a .tmp file that replaces the old one by rename, so a failed
// write leaves the previous file in place.
void AuthClient::Store() const {
  std::string token;
  std::string uid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!user_) return;
    token = token_;
    uid = user_->uid;
  }
  std::error_code ec;
  std::filesystem::create_directories(app_.DataRoot() + "/persistent", ec);
  const std::string path = StoredSessionPath();
  const std::string tmp = path + ".tmp";
  {
    // Created owner-only, so the token is never readable by others, not even briefly.
    std::filesystem::remove(tmp, ec);
    // The mode 0600 takes effect only when open creates the file; O_EXCL makes the call fail if a
    // leftover .tmp could not be removed.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      app_.engine().Log("auth: could not store the sign-in");
      return;
    }
    const std::string text = nlohmann::json{{"uid", uid}, {"token", token}}.dump();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done < text.size()) {
      std::filesystem::remove(tmp, ec);
      app_.engine().Log("auth: could not store the sign-in");
      return;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) app_.engine().Log("auth: could not store the sign-in: " + ec.message());
}

void AuthClient::Forget() const {
  std::error_code ec;
  std::filesystem::remove(StoredSessionPath(), ec);
}

void AuthClient::Adopt(const AuthResult& r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    user_ = ToUser(r.user);
    token_ = r.token;
  }
  Store();
  ApplyToDatabase();
}

void AuthClient::ApplyToDatabase() const {
  // With no database provided yet this does nothing, and one provided later needs another call.
  // After SignOut both values are empty strings.
  if (auto* db = app_.Find<db::Database>()) {
    db->SetAuthUid(Uid());
    db->SetAuthToken(IdToken());
  }
}

void AuthClient::SendPhoneCode(const std::string& phone, int timeout_ms, PhoneCodeHandlers h) {
  ++verify_requests_;
  last_timeout_ms_ = timeout_ms;
  std::weak_ptr<AuthClient> weak = weak_from_this();
  auto service = service_;
  auto retriever = auto_reader;
  app_.dispatch().post_worker([weak, service, phone, h, retriever] {
    std::string error;
    auto vid = service->StartPhoneVerification(phone, &error);
    auto self = weak.lock();
    if (!self) return;
    if (!vid) {
      self->Post([h, error] {
        if (h.on_failed) h.on_failed(error);
      });
      return;
    }
    self->Post([h, id = *vid] {
      if (h.on_code_sent) h.on_code_sent(id);
    });
    // Runs on the worker once on_code_sent is queued, so a screen gets the verification id before
    // on_verified. An empty code means on_verified is not called.
    if (retriever) {
      std::string code = retriever(phone);
      if (!code.empty())
        self->Post([h, id = *vid, code] {
          if (h.on_verified) h.on_verified(PhoneCredential{id, code});
        });
    }
  });
}

PhoneCredential AuthClient::CredentialFor(const std::string& verificationId, const std::string& code) const {
  return PhoneCredential{verificationId, code};
}

void AuthClient::SignInAsync(std::function<AuthResult(AuthService&)> signIn, std::function<void(const AuthOutcome&)> done) {
  auto service = service_;
  std::weak_ptr<AuthClient> weak = weak_from_this();
  app_.dispatch().post_worker([weak, service, signIn, done] {
    AuthResult r = signIn(*service);
    auto self = weak.lock();
    if (!self) return;
    self->Post([weak, r, done] {
      // Checked again because the client may have gone between the worker's post and this frame.
      // Adopt comes before done, so done already sees the new user.
      auto self = weak.lock();
      if (!self) return;
      if (r.ok) self->Adopt(r);
      if (done) done(r.ok ? AuthOutcome{} : Faulted(r.error));
    });
  });
}

void AuthClient::SignInWithCode(const PhoneCredential& credential, std::function<void(const AuthOutcome&)> done) {
  SignInAsync([credential](AuthService& s) { return s.SignInWithPhoneCode(credential.verificationId, credential.code); },
              std::move(done));
}

void AuthClient::SignInAsGuest(std::function<void(const AuthOutcome&)> done) {
  SignInAsync([](AuthService& s) { return s.SignInAnonymously(); }, std::move(done));
}

void AuthClient::UpdateProfile(const std::string& displayName, const std::string& photoUrl,
                                        std::function<void(const AuthOutcome&)> done) {
  // This copy stands for the user during the whole call. If the sign-in changes while the worker
  // runs, the result is not adopted, but done still hears the service's answer.
  std::string token = IdToken();
  if (token.empty()) {
    Post([done] {
      if (done) done(Faulted("no user is signed in"));
    });
    return;
  }
  auto service = service_;
  std::weak_ptr<AuthClient> weak = weak_from_this();
  app_.dispatch().post_worker([weak, service, token, displayName, photoUrl, done] {
    AuthResult r = service->UpdateProfile(token, displayName, photoUrl);
    auto self = weak.lock();
    if (!self) return;
    self->Post([weak, r, token, done] {
      auto self = weak.lock();
      if (!self) return;
      // Only the user still signed in with that token takes the new profile.
      if (r.ok && self->IdToken() == token) self->Adopt(r);
      if (done) done(r.ok ? AuthOutcome{} : Faulted(r.error));
    });
  });
}

void AuthClient::SignOut() {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = token_;
    user_.reset();
    token_.clear();
  }
  // Called without mu_: the local sign-in is already cleared, and the service takes its own lock.
  if (!token.empty()) service_->SignOut(token);
  Forget();
  ApplyToDatabase();
}

bool AuthClient::SignedIn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return user_.has_value();
}
std::string AuthClient::UserField(std::string AuthUser::*field) const {
  // The lock covers one field. Uid and DisplayName read in two calls may belong to different users
  // if the sign-in changes in between; SignedInUser copies everything at once.
  std::lock_guard<std::mutex> lock(mu_);
  return user_ ? (*user_).*field : "";
}
std::string AuthClient::Uid() const { return UserField(&AuthUser::uid); }
std::string AuthClient::PhoneNumber() const { return UserField(&AuthUser::phone_number); }
std::string AuthClient::DisplayName() const { return UserField(&AuthUser::display_name); }
std::string AuthClient::PhotoUrl() const { return UserField(&AuthUser::photo_url); }
std::string AuthClient::IdToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return token_;
}

}  // namespace kv::auth
