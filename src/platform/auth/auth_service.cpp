/*
 * Signs phones in by one-time code or as guests, and recognises them afterwards by signed tokens.
 * StartPhoneVerification sends a code and returns a verification id; SignInWithPhoneCode trades
 * both for a user and a token, which VerifyToken later checks against signature, expiry, sign-outs
 * and the user table. Users and sign-outs can be kept as JSON lines in a file that is read at
 * construction, appended to and now and then rewritten. One mutex guards the tables, and methods
 * ending in Locked expect it held. Nothing runs in the background: old verifications and request
 * limits are pruned when calls arrive.
 */
#include "platform/auth/auth_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/json_number.h"

namespace kv::auth {

namespace {

// Throws on failure, so no code, key or token nonce is built from an unfilled buffer.
void SecureRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("auth: the secure random generator failed");
}

// A uniformly distributed six-digit code (rejection sampling, no modulo bias).
std::string NewCode() {
  constexpr uint32_t kRange = 1000000;
  // This is 4294 * 1000000 = 4294000000, so each code comes from exactly 4294 values of v; the
  // 967296 values from there up are drawn again.
  constexpr uint32_t kLimit = (0xFFFFFFFFu / kRange) * kRange;
  for (;;) {
    unsigned char b[4];
    SecureRandom(b, 4);
    uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    if (v >= kLimit) continue;
    // Leading zeros are put back: v = 1000042 leaves 42, which becomes "000042".
    std::string s = std::to_string(v % kRange);
    return std::string(6 - s.size(), '0') + s;
  }
}

// Returns the 32 raw bytes, not hex. A verification keeps this in place of the code, and a typed
// code is hashed the same way before the two are compared.
std::string Digest(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. Only a difference in length ends early.
bool SameBytes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Url(const std::string& in) {
  // EVP_EncodeBlock writes whole groups of four and a closing NUL, hence the + 1. A 32-byte
  // signature needs 4 * 11 + 1 = 45 bytes, encodes to 44 characters and loses one '=', leaving 43.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// Takes only the unpadded URL alphabet: '=', '+' and '/' give nullopt, as does text over 8192
// characters.
std::optional<std::string> FromBase64Url(std::string in) {
  if (in.size() > 8192) return std::nullopt;
  for (auto& c : in) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  size_t pad = (4 - in.size() % 4) % 4;
  // One character left over holds 6 bits, less than a byte, so lengths such as 5 or 9 cannot be an
  // encoding.
  if (pad == 3) return std::nullopt;
  in.append(pad, '=');
  std::string out(3 * in.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: 43 characters plus one '=' decode to 33 bytes,
  // and taking off pad gives the 32 real ones.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Sign(const std::string& key, const std::string& payload) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// An Indian mobile number as the phones send it: "+91" and exactly ten ASCII digits.
bool PlausibleNumber(const std::string& phone) {
  if (phone.size() != 13 || phone.rfind("+91", 0) != 0) return false;
  for (size_t i = 3; i < phone.size(); ++i)
    if (phone[i] < '0' || phone[i] > '9') return false;
  return true;
}

}  // namespace

// Gives two characters per byte, high half first: 0xa7 becomes "a7", and 14 bytes make a
// 28-character uid.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  SecureRandom(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// ---------------------------------------------------------------- inbox

void InboxSink::Send(const std::string& phone, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  inbox_[phone].push_back(text);
}

std::vector<std::string> InboxSink::Messages(const std::string& phone) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = inbox_.find(phone);
  return it == inbox_.end() ? std::vector<std::string>{} : it->second;
}

size_t InboxSink::Count(const std::string& phone) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = inbox_.find(phone);
  return it == inbox_.end() ? 0 : it->second.size();
}

// Finds the first run of exactly six digits in the newest message. The bounded test keeps longer
// numbers out: in "1234567" position 0 has a digit after its six and position 1 a digit before.
// Returns "" when there is no message or no such run.
std::string InboxSink::LastCode(const std::string& phone) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = inbox_.find(phone);
  if (it == inbox_.end() || it->second.empty()) return "";
  const std::string& m = it->second.back();
  for (size_t i = 0; i + 6 <= m.size(); ++i) {
    bool six = true;
    for (size_t k = 0; k < 6 && six; ++k) six = std::isdigit(static_cast<unsigned char>(m[i + k])) != 0;
    bool bounded = (i == 0 || !std::isdigit(static_cast<unsigned char>(m[i - 1]))) &&
                   (i + 6 == m.size() || !std::isdigit(static_cast<unsigned char>(m[i + 6])));
    if (six && bounded) return m.substr(i, 6);
  }
  return "";
}

// ---------------------------------------------------------------- settings

AuthSettings AuthSettings::FromJson(const nlohmann::json& j) {
  AuthSettings s;
  if (!j.is_object()) return s;
  auto str = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Leaves the default in place for a missing member, for zero or below, and for whatever
  // WholeNumber rejects.
  auto num = [&](const char* k, auto& out) {
    auto it = j.find(k);
    if (it == j.end()) return;
    if (auto v = WholeNumber(*it); v && *v > 0) out = static_cast<std::decay_t<decltype(out)>>(*v);
  };
  s.token_key = str("auth_token_key");
  // A key given directly wins over the file. A file that cannot be opened leaves the key empty and
  // its name recorded; the constructor logs that and makes a random key. Trailing line ends are
  // dropped, so a key file saved with a final newline signs the same as one without.
  if (std::string file = str("auth_token_key_file"); !file.empty() && s.token_key.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    if (!in) s.token_key_file_unreadable = file;
    s.token_key = ss.str();
    while (!s.token_key.empty() && (s.token_key.back() == '\n' || s.token_key.back() == '\r')) s.token_key.pop_back();
  }
  num("auth_token_ttl_s", s.token_ttl_s);
  num("auth_code_ttl_s", s.code_ttl_s);
  num("auth_max_attempts", s.max_attempts);
  num("auth_max_requests", s.max_requests_per_window);
  num("auth_request_window_s", s.request_window_s);
  num("auth_min_resend_s", s.min_resend_interval_s);
  return s;
}

// A string setting wins even when empty, and an empty path means users live in memory only, since
// the constructor opens a file only for a non-empty one.
std::string AuthSettings::UsersFileOf(const nlohmann::json& settings, const std::string& data_dir) {
  if (settings.is_object()) {
    if (auto it = settings.find("auth_users_file"); it != settings.end() && it->is_string()) return it->get<std::string>();
  }
  return data_dir.empty() ? std::string() : data_dir + "/users.jsonl";
}

// ---------------------------------------------------------------- user table file

namespace {

constexpr size_t kMaxUserLine = 16 * 1024;

std::string ErrnoText() { return std::strerror(errno); }

// write may take only part of the text, so the loop goes on from done, and an interrupted call is
// retried. On false a part may already be in the file; AppendLocked cuts it off.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// "users.jsonl" gives ".", "/users.jsonl" gives "/" and "data/users.jsonl" gives "data".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A created or renamed entry belongs to the directory, so syncing the file alone may not keep its
// name after a power loss. This is best effort: failures are ignored.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The pointer refers into j and is good only while j lives unchanged; null means missing or not a
// string.
const std::string* StringMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// OpenUserTable demands every member written here, so a change of format must be made in both.
// dump escapes line breaks inside values, which keeps a record on one line.
nlohmann::json AuthService::UserLine(const UserRecord& u) const {
  return nlohmann::json{{"t", "user"},           {"uid", u.uid},        {"phone", u.phoneNumber},
                        {"name", u.displayName}, {"photo", u.photoUrl}, {"anon", u.isAnonymous}};
}

// Reads the file into local maps and moves them into the members only after all checks; a failed
// check throws and so ends the constructor too. A later line for a uid replaces the earlier one,
// so a changed profile is simply another line.
void AuthService::OpenUserTable() {
  const std::string& path = settings_.users_file;
  auto fail = [&](const std::string& why) -> void {
    throw std::runtime_error("auth: users file " + path + ": " + why);
  };
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open: " + ErrnoText());
  // Closes the file on a throw, because the destructor does not run for an object whose
  // constructor failed. Setting fd to -1 further down hands the descriptor to users_fd_ and
  // disarms this guard.
  struct FdGuard {
    int& fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) fail("cannot stat: " + ErrnoText());
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read: " + ErrnoText());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);

  // Everything is checked before anything is kept or the file is touched.
  std::map<std::string, UserRecord> users;
  std::map<std::string, std::string> by_phone;
  std::map<std::string, int64_t> revoked;
  size_t lines = 0, at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // an unfinished last line
    const size_t number = lines + 1;
    // Does not return, because fail throws. The code after each check relies on that, for example
    // when it dereferences uid and ms.
    auto bad = [&](const std::string& why) {
      fail("line " + std::to_string(number) + " " + why + "; the service does not start and the file is left as it is");
    };
    if (nl - at > kMaxUserLine) bad("is too long");
    auto j = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(at),
                                   text.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
    if (!j.is_object()) bad("is not a JSON object");
    const std::string* type = StringMember(j, "t");
    if (type && *type == "user") {
      const std::string *uid = StringMember(j, "uid"), *phone = StringMember(j, "phone"), *name = StringMember(j, "name"),
                        *photo = StringMember(j, "photo");
      auto anon = j.find("anon");
      if (!uid || uid->empty() || !phone || !name || !photo || anon == j.end() || !anon->is_boolean())
        bad("is not a whole user record");
      if (!phone->empty() && !PlausibleNumber(*phone)) bad("holds a number that is not +91 and ten digits");
      UserRecord u{*uid, *phone, *name, *photo, anon->get<bool>()};
      // A repeated uid may change only name and photo. A new uid may not take a number that is
      // already held, or uid_by_phone_ could lead to just one of two accounts.
      if (auto old = users.find(u.uid); old != users.end()) {
        if (old->second.phoneNumber != u.phoneNumber || old->second.isAnonymous != u.isAnonymous)
          bad("changes the number of user " + u.uid);
      } else if (!u.phoneNumber.empty() && by_phone.count(u.phoneNumber)) {
        bad("gives a number that already has a user to a second user " + u.uid);
      }
      if (!u.phoneNumber.empty()) by_phone[u.phoneNumber] = u.uid;
      users[u.uid] = u;
    } else if (type && *type == "revoked") {
      const std::string* nonce = StringMember(j, "n");
      auto exp = j.find("exp");
      std::optional<int64_t> ms = exp == j.end() ? std::nullopt : WholeNumber(*exp);
      if (!nonce || nonce->empty() || !ms) bad("is not a whole sign-out record");
      revoked[*nonce] = *ms;
    } else {
      bad("is of no known kind");
    }
    ++lines;
    at = nl + 1;
  }
  if (at < text.size()) {
    // A crash during a write: that record's answer was never given, so it is dropped.
    const size_t cut = text.size() - at;
    if (::ftruncate(fd, static_cast<off_t>(at)) != 0 || ::fsync(fd) != 0)
      fail("cannot cut off an unfinished last line: " + ErrnoText());
    Log("auth: users file " + path + ": an unfinished last line (" + std::to_string(cut) + " bytes) was cut off");
  }
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) fail("cannot make it owner-only: " + ErrnoText());
  if (!existed) SyncDir(DirOf(path));

  const int64_t now = now_ms_();
  // An expired sign-out is no longer needed, since VerifyToken refuses that token by its exp
  // anyway.
  for (auto it = revoked.begin(); it != revoked.end();) it = it->second <= now ? revoked.erase(it) : std::next(it);
  users_ = std::move(users);
  uid_by_phone_ = std::move(by_phone);
  revoked_ = std::move(revoked);
  users_fd_ = fd;
  fd = -1;
  // The end of the last whole line; AppendLocked cuts the file back to this length after a failed
  // write.
  users_bytes_ = static_cast<int64_t>(at);
  users_lines_ = lines;
  Log("auth: users file " + path + ": " + std::to_string(users_.size()) + " users read back");
  std::lock_guard<std::mutex> lock(mu_);
  CompactLocked();
}

bool AuthService::AppendLocked(const nlohmann::json& record) {
  // With no file configured there is nothing to write, which counts as success. With one that was
  // closed after a failed cut this is false, so new users and profile changes are refused while
  // known numbers can still sign in.
  if (users_fd_ < 0) return settings_.users_file.empty();
  std::string line = record.dump() + "\n";
  if (WriteAll(users_fd_, line) && ::fsync(users_fd_) == 0) {
    users_bytes_ += static_cast<int64_t>(line.size());
    ++users_lines_;
    CompactLocked();
    return true;
  }
  Log("auth: users file " + settings_.users_file + ": cannot append a record: " + ErrnoText());
  // A part of the line may be in the file: cut it off, or every later line would follow a
  // damaged one. If even that fails, nothing more is written until a restart.
  if (::ftruncate(users_fd_, static_cast<off_t>(users_bytes_)) != 0) {
    Log("auth: users file " + settings_.users_file + ": cannot cut off a failed append; no more records are written");
    ::close(users_fd_);
    users_fd_ = -1;
  }
  return false;
}

// Rewrites the file with only what is still live once superseded records and expired
// sign-outs outnumber it: a new file, fsynced, renamed over the old one.
void AuthService::CompactLocked() {
  if (users_fd_ < 0) return;
  const int64_t now = now_ms_();
  for (auto it = revoked_.begin(); it != revoked_.end();) it = it->second <= now ? revoked_.erase(it) : std::next(it);
  const size_t live = users_.size() + revoked_.size();
  // Small files are left alone; otherwise the lines must reach twice the live records. With 600
  // live, 1100 lines stay as they are and 1200 start a rewrite.
  if (users_lines_ < 1024 || users_lines_ < 2 * live) return;
  const std::string& path = settings_.users_file;
  const std::string tmp = path + ".tmp";
  std::string text;
  for (const auto& [uid, u] : users_) text += UserLine(u).dump() + "\n";
  for (const auto& [nonce, exp] : revoked_) text += nlohmann::json{{"t", "revoked"}, {"n", nonce}, {"exp", exp}}.dump() + "\n";
  // O_APPEND matters because this descriptor becomes users_fd_ and later records are added through
  // it. It stays valid across the rename, which changes the name and not the open file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  // The rename comes last, so whichever step fails, the old file still stands under its name.
  // users_lines_ is then unchanged, and the next successful append tries again.
  if (fd < 0 || !WriteAll(fd, text) || ::fsync(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    Log("auth: users file " + path + ": compaction failed (" + ErrnoText() + "); the file is kept as it is");
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  SyncDir(DirOf(path));
  ::close(users_fd_);
  users_fd_ = fd;
  users_bytes_ = static_cast<int64_t>(text.size());
  users_lines_ = live;
  Log("auth: users file " + path + ": compacted to " + std::to_string(live) + " records");
}

// ---------------------------------------------------------------- service

AuthService::AuthService(AuthSettings settings, std::function<int64_t()> now_ms, std::shared_ptr<TextMessageSink> sink)
    : settings_(std::move(settings)), now_ms_(std::move(now_ms)), sink_(std::move(sink)) {
  key_ = settings_.token_key;
  if (!settings_.token_key_file_unreadable.empty())
    Log("auth: cannot read the token key file " + settings_.token_key_file_unreadable);
  if (key_.empty()) {
    key_ = RandomHex(32);
    Log("auth: no token key set; using a random key for this run (stored sign-ins end with it)");
  } else if (key_.size() < 16) {
    Log("auth: the token key is shorter than 16 bytes");
  }
  // If this throws, the service is not constructed at all, so a damaged table cannot be mistaken
  // for an empty one.
  if (!settings_.users_file.empty()) OpenUserTable();
}

AuthService::~AuthService() {
  if (users_fd_ >= 0) ::close(users_fd_);
}

// Takes no lock: callers hold mu_, except during construction, when no other thread has the object
// yet.
void AuthService::Log(const std::string& line) { log_.push_back(line); }

void AuthService::SetUidSource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(mu_);
  uid_source_ = std::move(source);
}

// Needs mu_ held, as it reads users_ and uid_source_. A source that gives empty or taken ids gets
// 8 tries, then a random uid is used. The source runs under mu_, so it must not call a method here
// that locks.
std::string AuthService::NewUid() {
  for (int i = 0; i < 8; ++i) {
    std::string uid = uid_source_ ? uid_source_() : RandomHex(14);
    if (!uid.empty() && !users_.count(uid)) return uid;
  }
  return RandomHex(14);
}

std::vector<std::string> AuthService::LogLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::optional<std::string> AuthService::StartPhoneVerification(const std::string& phone, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!PlausibleNumber(phone)) return fail("invalid phone number: +91 and ten digits");
  std::string code, vid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = now_ms_();
    PruneLocked(now);
    auto& lim = limits_[phone];
    // Widened to 64 bits before multiplying: 30 days are 2592000 s, and 2592000000 ms would not
    // fit a 32-bit int.
    const int64_t window = int64_t(settings_.request_window_s) * 1000;
    // With a window of 60 s, a request sent at 0 still counts at 59999 ms and drops out at 60000.
    lim.sent_ms.erase(std::remove_if(lim.sent_ms.begin(), lim.sent_ms.end(), [&](int64_t t) { return t <= now - window; }),
                      lim.sent_ms.end());
    // Times are pushed as they come, so back() is the latest. A refused request is not recorded,
    // so asking again too early does not lengthen the wait.
    if (!lim.sent_ms.empty() && now - lim.sent_ms.back() < int64_t(settings_.min_resend_interval_s) * 1000) {
      Log("auth: code request for a number refused: too soon after the last one");
      return fail("too many requests: wait before asking for a new code");
    }
    if (static_cast<int>(lim.sent_ms.size()) >= settings_.max_requests_per_window) {
      Log("auth: code request for a number refused: limit per window reached");
      return fail("too many requests for this number");
    }
    lim.sent_ms.push_back(now);
    limit_prune_at_.emplace(now + window, phone);
    // One live verification per number: a new code voids the earlier one.
    if (auto live = live_by_phone_.find(phone); live != live_by_phone_.end()) {
      if (auto old = verifications_.find(live->second); old != verifications_.end()) old->second.used = true;
    }
    code = NewCode();
    vid = RandomHex(16);
    const int64_t expires = now + int64_t(settings_.code_ttl_s) * 1000;
    verifications_[vid] = Verification{phone, Digest(code), expires, 0, false};
    live_by_phone_[phone] = vid;
    // Kept one more lifetime after it expires, so a late try still hears "expired".
    verification_prune_at_.emplace(expires + int64_t(settings_.code_ttl_s) * 1000, vid);
    Log("auth: code sent to a number (verification " + vid.substr(0, 6) + "...)");
  }
  // Sent after mu_ is released, so a slow sink does not hold up other calls. The verification is
  // already stored, so the code works the moment it arrives.
  if (sink_) sink_->Send(phone, settings_.message_prefix + code);
  return vid;
}

// The token is the encoded payload, a dot and the encoded signature. The signature covers the
// encoded text, not the JSON, so checking needs no second serialisation. The random n tells this
// token from others of the same user, which lets SignOut end one sign-in alone.
std::string AuthService::IssueToken(const std::string& uid) {
  const int64_t now = now_ms_();
  nlohmann::json payload{{"uid", uid}, {"iat", now}, {"exp", now + settings_.token_ttl_s * 1000}, {"n", RandomHex(8)}};
  std::string p = Base64Url(payload.dump());
  return p + "." + Base64Url(Sign(key_, p));
}

namespace {

// The payload of a token whose signature is key's, or a discarded value.
nlohmann::json SignedPayload(const std::string& key, const std::string& token) {
  // The encoding's alphabet has no dot, so the first one ends the payload. The signature is tested
  // before decoding, so text not signed with key never reaches the JSON parser.
  auto dot = token.find('.');
  if (dot == std::string::npos || token.size() > 4096) return nlohmann::json::value_t::discarded;
  std::string p = token.substr(0, dot);
  // The signature text must be exactly the canonical encoding: a decoder ignores the unused
  // low bits of the last character, so comparing decoded bytes would accept altered tokens.
  if (!SameBytes(token.substr(dot + 1), Base64Url(Sign(key, p)))) return nlohmann::json::value_t::discarded;
  auto raw = FromBase64Url(p);
  if (!raw) return nlohmann::json::value_t::discarded;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  // Callers use uid, exp and n without testing them again; without these checks they could
  // dereference an empty WholeNumber.
  if (!j.is_object() || !j.contains("uid") || !j["uid"].is_string() || !j.contains("exp") ||
      !WholeNumber(j["exp"]) || !j.contains("n") || !j["n"].is_string())
    return nlohmann::json::value_t::discarded;
  return j;
}

}  // namespace

// The signature needs only key_ and is checked unlocked; mu_ is then taken for the tables, so
// callers must not hold it. A token has expired at the very millisecond of its exp.
std::optional<std::string> AuthService::VerifyToken(const std::string& token) const {
  auto j = SignedPayload(key_, token);
  if (j.is_discarded()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (*WholeNumber(j["exp"]) <= now_ms_()) return std::nullopt;
  if (revoked_.count(j["n"].get<std::string>())) return std::nullopt;
  std::string uid = j["uid"].get<std::string>();
  if (!users_.count(uid)) return std::nullopt;
  return uid;
}

// Unlike VerifyToken, this consults neither revoked_ nor users_ and takes no lock, so a signed-out
// token still yields its claims until exp.
std::optional<TokenClaims> AuthService::VerifyTokenSignature(const std::string& token) const {
  auto j = SignedPayload(key_, token);
  if (j.is_discarded()) return std::nullopt;
  int64_t exp = *WholeNumber(j["exp"]);
  if (exp <= now_ms_()) return std::nullopt;
  return TokenClaims{j["uid"].get<std::string>(), exp};
}

// Both queues are read from their earliest due time, and each loop stops at the first entry not
// yet due.
void AuthService::PruneLocked(int64_t now) {
  while (!verification_prune_at_.empty() && verification_prune_at_.begin()->first <= now) {
    const std::string vid = verification_prune_at_.begin()->second;
    verification_prune_at_.erase(verification_prune_at_.begin());
    auto it = verifications_.find(vid);
    if (it == verifications_.end()) continue;
    auto live = live_by_phone_.find(it->second.phone);
    // A newer code may have made another verification the live one for this number, and that entry
    // must stay.
    if (live != live_by_phone_.end() && live->second == vid) live_by_phone_.erase(live);
    verifications_.erase(it);
  }
  const int64_t window = int64_t(settings_.request_window_s) * 1000;
  while (!limit_prune_at_.empty() && limit_prune_at_.begin()->first <= now) {
    const std::string phone = limit_prune_at_.begin()->second;
    limit_prune_at_.erase(limit_prune_at_.begin());
    auto it = limits_.find(phone);
    if (it == limits_.end()) continue;
    auto& sent = it->second.sent_ms;
    // Later requests for the number may still be inside the window. Each has its own queue entry,
    // so the limit is dropped when the last of them falls due.
    sent.erase(std::remove_if(sent.begin(), sent.end(), [&](int64_t t) { return t <= now - window; }), sent.end());
    if (sent.empty()) limits_.erase(it);
  }
}

size_t AuthService::PendingVerifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  return verifications_.size();
}

AuthResult AuthService::SignInWithPhoneCode(const std::string& verification_id, const std::string& code) {
  AuthResult r;
  std::lock_guard<std::mutex> lock(mu_);
  PruneLocked(now_ms_());
  auto it = verifications_.find(verification_id);
  if (it == verifications_.end() || it->second.used) {
    r.error = "invalid or used verification";
    return r;
  }
  Verification& v = it->second;
  // With a code lifetime of 300 s, a code made at 0 is expired from 300000 ms. The first late try
  // hears so and marks it used, so a second one hears "invalid or used verification".
  if (now_ms_() >= v.expires_ms) {
    v.used = true;
    r.error = "the code has expired";
    return r;
  }
  if (!SameBytes(Digest(code), v.code_digest)) {
    // With max_attempts at 3, the third wrong code ends the verification, and even the right code
    // is refused after that.
    if (++v.attempts >= settings_.max_attempts) {
      v.used = true;
      Log("auth: verification " + verification_id.substr(0, 6) + "... ended after too many wrong codes");
    }
    r.error = "invalid code";
    return r;
  }
  // Spent before the user is looked up, so a right code works once, whatever the append below
  // does.
  v.used = true;
  auto u = uid_by_phone_.find(v.phone);
  std::string uid;
  if (u == uid_by_phone_.end()) {
    uid = NewUid();
    UserRecord user{uid, v.phone, "", "", false};
    // A failed append returns before either map changes, so the number still has no user.
    if (!AppendLocked(UserLine(user))) {
      r.error = "the sign-in could not be saved; try again";
      return r;
    }
    users_[uid] = user;
    uid_by_phone_[v.phone] = uid;
  } else {
    uid = u->second;
  }
  r.ok = true;
  r.user = users_[uid];
  r.token = IssueToken(uid);
  Log("auth: phone sign-in of " + uid);
  return r;
}

// Each successful call makes a new user. Without a number it gets no uid_by_phone_ entry, so a
// later phone sign-in does not find it.
AuthResult AuthService::SignInAnonymously() {
  AuthResult r;
  std::lock_guard<std::mutex> lock(mu_);
  std::string uid = NewUid();
  UserRecord user{uid, "", "", "", true};
  if (!AppendLocked(UserLine(user))) {
    r.error = "the sign-in could not be saved; try again";
    return r;
  }
  users_[uid] = user;
  r.ok = true;
  r.user = users_[uid];
  r.token = IssueToken(uid);
  Log("auth: anonymous sign-in of " + uid);
  return r;
}

AuthResult AuthService::SignInWithToken(const std::string& token) {
  AuthResult r;
  // VerifyToken locks mu_ itself, and one thread cannot lock a std::mutex twice, so it is called
  // before the lock below. No method here removes users, so the uid it found is still in the
  // table.
  auto uid = VerifyToken(token);
  if (!uid) {
    r.error = "the stored sign-in is no longer valid";
    return r;
  }
  std::lock_guard<std::mutex> lock(mu_);
  r.ok = true;
  r.user = users_[*uid];
  r.token = token;
  return r;
}

AuthResult AuthService::UpdateProfile(const std::string& token, const std::string& display_name,
                                      const std::string& photo_url) {
  AuthResult r;
  auto uid = VerifyToken(token);
  if (!uid) {
    r.error = "not signed in";
    return r;
  }
  // These limits keep a user line readable at the next start. JSON can turn one byte into six, so
  // the two values take at most 6 * (256 + 2048) = 13824 bytes, under the 16384 of kMaxUserLine;
  // raise them together.
  if (display_name.size() > 256 || photo_url.size() > 2048) {
    r.error = "profile values too long";
    return r;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto& u = users_[*uid];
  // Works on a copy, so users_ keeps the old profile when the append fails. Both values are
  // replaced, so an empty string clears one.
  UserRecord changed = u;
  changed.displayName = display_name;
  changed.photoUrl = photo_url;
  if (!AppendLocked(UserLine(changed))) {
    r.error = "the profile could not be saved; try again";
    return r;
  }
  u = changed;
  r.ok = true;
  r.user = u;
  r.token = token;
  return r;
}

// Acts only on a token that passes VerifyToken; an expired, altered or already ended one is
// ignored. The payload is decoded again because VerifyToken returns just the uid, and exp is kept
// so the entry can be dropped once the token would have expired.
void AuthService::SignOut(const std::string& token) {
  auto dot = token.find('.');
  if (dot == std::string::npos) return;
  if (!VerifyToken(token)) return;
  auto raw = FromBase64Url(token.substr(0, dot));
  if (!raw) return;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object() || !j.contains("n") || !j["n"].is_string()) return;
  const std::string nonce = j["n"].get<std::string>();
  const int64_t exp = *WholeNumber(j["exp"]);
  std::lock_guard<std::mutex> lock(mu_);
  // Two sign-outs with the same token can both pass VerifyToken before either takes the lock; the
  // second stops here and adds no duplicate record.
  if (revoked_.count(nonce)) return;
  // Ended here even when the file cannot take it (the failure is logged).
  revoked_[nonce] = exp;
  AppendLocked(nlohmann::json{{"t", "revoked"}, {"n", nonce}, {"exp", exp}});
}

std::optional<UserRecord> AuthService::FindUser(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(uid);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// Returns copies in uid order, so the caller may use them without the lock while the table
// changes.
std::vector<UserRecord> AuthService::Users() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<UserRecord> out;
  for (auto& [k, v] : users_) out.push_back(v);
  return out;
}

}  // namespace kv::auth
