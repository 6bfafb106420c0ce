#pragma once
// The authentication service, server side: one per World (or per process), shared by
// every phone. It keeps the user accounts, sends one-time codes for phone sign-in through
// a pluggable text-message sink, signs sign-in tokens and checks them.
//
//  * Numbers: "+91" and ten digits; anything else is refused before any work.
//  * Codes: six digits from OpenSSL's secure generator (RAND_bytes, unbiased), kept only
//    as a SHA-256 digest, valid for code_ttl_s, at most max_attempts wrong tries per
//    verification, at most max_requests_per_window codes per number and window, and a
//    pause of min_resend_interval_s between two codes for one number. A code is never
//    written to a log: only the sink sees it. Verifications and per-number counters are
//    dropped once their time is over, so the tables hold only what can still matter.
//  * Tokens: "<payload>.<signature>", payload = base64url of {"uid", "iat", "exp", "n"},
//    signature = base64url of HMAC-SHA256(token_key, payload). The key is a setting
//    (AuthSettings::token_key); with none set the service makes a random key for its own
//    lifetime and says so in its log (tokens then end with the service).
//  * Users: with AuthSettings::users_file set, every new user, profile change and ended
//    token is appended to that file (one JSON object a line, owner-only, fsynced before
//    the answer that depends on it) and read back when the service starts, so a number
//    keeps its uid and a token its worth across restarts of the process. The file holds
//    uids, numbers, display names, photo addresses and the nonces of ended tokens with
//    their expiry: never a code or a token. An unfinished last line (a crash during a
//    write) is cut off and logged; any other line that is not a record stops the start
//    (the constructor throws) and the file is left as it was. Without a file the table
//    is kept in memory only (a World, tests).
//
// Thread-safe: every method may be called from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::auth {

// Where the one-time codes go (the phone network, in production an SMS gateway).
class TextMessageSink {
 public:
  virtual ~TextMessageSink() = default;
  // phone: "+91" and ten characters. text: the message, holding the code.
  virtual void Send(const std::string& phone, const std::string& text) = 0;
};

// A sink that keeps every message per number, for bots and tests (the phones' inboxes).
class InboxSink : public TextMessageSink {
 public:
  void Send(const std::string& phone, const std::string& text) override;
  std::vector<std::string> Messages(const std::string& phone) const;
  // The six-digit code of the newest message to phone, or "" when none.
  std::string LastCode(const std::string& phone) const;
  size_t Count(const std::string& phone) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> inbox_;
};

struct AuthSettings {
  std::string token_key;              // HMAC key; empty: a random key for this service's lifetime
  int64_t token_ttl_s = 30LL * 24 * 3600;
  int code_ttl_s = 300;
  int max_attempts = 5;               // wrong codes per verification before it is void
  int max_requests_per_window = 5;    // codes per number per window
  int request_window_s = 3600;
  int min_resend_interval_s = 30;
  std::string message_prefix = "Your Kavrel code is ";
  std::string token_key_file_unreadable;  // the key file named in the settings, when it could not be read
  std::string users_file;             // the durable user table; empty: memory only

  // Reads "auth_token_key", "auth_token_key_file" (a file holding the key),
  // "auth_code_ttl_s", "auth_max_attempts", "auth_max_requests", "auth_request_window_s",
  // "auth_min_resend_s" from a settings object; absent keys keep the defaults.
  static AuthSettings FromJson(const nlohmann::json& settings);
  // The user table's file of a server process: "auth_users_file" when the settings name
  // one ("" keeps the table in memory), else <data_dir>/users.jsonl, else none. Not read
  // by FromJson, so that only the process's sign-in front opens the file.
  static std::string UsersFileOf(const nlohmann::json& settings, const std::string& data_dir);
};

struct UserRecord {
  std::string uid;
  std::string phoneNumber;  // "+91..." for phone users, "" for guests
  std::string displayName;
  std::string photoUrl;
  bool isAnonymous = false;
};

struct AuthResult {
  bool ok = false;
  std::string error;  // when !ok
  UserRecord user;
  std::string token;  // the sign-in token
};

// What a token says once its signature and expiry are checked.
struct TokenClaims {
  std::string uid;
  int64_t expires_ms = 0;
};

class AuthService {
 public:
  // now_ms: the service's clock (the World's virtual clock in a World). Throws
  // std::runtime_error when settings.users_file cannot be opened or read back.
  AuthService(AuthSettings settings, std::function<int64_t()> now_ms, std::shared_ptr<TextMessageSink> sink);
  // A phone's service may be the server's, reached over HTTP (RemoteAuthService).
  virtual ~AuthService();

  // Sends a code to phone. Returns the verification id, or nullopt with *error.
  virtual std::optional<std::string> StartPhoneVerification(const std::string& phone, std::string* error);
  // Checks the code of a verification and signs the number's user in (created on first use).
  virtual AuthResult SignInWithPhoneCode(const std::string& verification_id, const std::string& code);
  // A new anonymous user.
  virtual AuthResult SignInAnonymously();
  // Checks a stored token and returns its user (a fresh token too).
  virtual AuthResult SignInWithToken(const std::string& token);
  // The uid of a valid, unexpired, unrevoked token.
  virtual std::optional<std::string> VerifyToken(const std::string& token) const;
  // A token this key signed that has not expired, without the user table and the
  // sign-outs: for another process that shares the token key (the database server).
  std::optional<TokenClaims> VerifyTokenSignature(const std::string& token) const;
  // Changes the profile of the token's user.
  virtual AuthResult UpdateProfile(const std::string& token, const std::string& display_name, const std::string& photo_url);
  // Ends that token (a later check of it fails).
  virtual void SignOut(const std::string& token);

  // Where new user ids come from (default: the secure generator). A World sets its own
  // seeded source so that a run repeats; ids are not secrets, codes and tokens stay secure.
  void SetUidSource(std::function<std::string()> source);

  std::optional<UserRecord> FindUser(const std::string& uid) const;
  std::vector<UserRecord> Users() const;
  std::vector<std::string> LogLines() const;
  // Verifications still kept (live, or expired within one more code lifetime).
  size_t PendingVerifications() const;
  int64_t Now() const { return now_ms_(); }

 private:
  struct Verification {
    std::string phone;
    std::string code_digest;
    int64_t expires_ms = 0;
    int attempts = 0;
    bool used = false;
  };
  struct NumberLimits {
    std::vector<int64_t> sent_ms;
  };
  std::string IssueToken(const std::string& uid);
  // Drops verifications and per-number counters whose time is over (mu_ held).
  void PruneLocked(int64_t now);
  std::string NewUid();
  std::function<std::string()> uid_source_;
  void Log(const std::string& line);
  // The durable user table (mu_ held for the last three).
  void OpenUserTable();
  bool AppendLocked(const nlohmann::json& record);
  nlohmann::json UserLine(const UserRecord& u) const;
  void CompactLocked();

  AuthSettings settings_;
  std::function<int64_t()> now_ms_;
  std::shared_ptr<TextMessageSink> sink_;
  std::string key_;
  mutable std::mutex mu_;
  std::map<std::string, Verification> verifications_;
  std::map<std::string, NumberLimits> limits_;
  std::map<std::string, std::string> live_by_phone_;                // number -> its live verification
  std::multimap<int64_t, std::string> verification_prune_at_;       // ms -> verification id
  std::multimap<int64_t, std::string> limit_prune_at_;              // ms -> number
  std::map<std::string, UserRecord> users_;
  std::map<std::string, std::string> uid_by_phone_;
  std::map<std::string, int64_t> revoked_;  // nonces of ended tokens -> their expiry (ms)
  int users_fd_ = -1;                       // the user table's file, open for appending
  int64_t users_bytes_ = 0;                 // its length after the last whole record
  size_t users_lines_ = 0;                  // records in it (superseded ones included)
  std::vector<std::string> log_;
};

// Random bytes from OpenSSL's generator as lower-case hex (2 characters per byte).
std::string RandomHex(size_t bytes);

}  // namespace kv::auth
