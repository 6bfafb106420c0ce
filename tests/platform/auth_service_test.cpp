// The authentication service and its phone-side client: one-time codes (secure, expiring,
// limited), signed tokens with a key from the settings, and a stored sign-in that survives
// a restart of the App, and the user table kept in a file across restarts of the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/auth/auth_client.h"
#include "platform/auth/world_auth.h"
#include "platform/db/world_db.h"
#include "platform/world.h"
#include "support/db_net_process.h"

namespace kv::auth {
namespace {

// Time in milliseconds that moves only when a test adds to it. Lifetimes in the settings are in
// seconds, so 61000 here passes a 60 s limit without any waiting.
struct Clock {
  int64_t now = 1767225600000;
};

// The service reads its time through a lambda that holds this Service's address, so a Service has
// to stay where it was built: in a copy, the copied svc would still follow the first object's
// clock.
struct Service {
  Clock clock;
  std::shared_ptr<InboxSink> inbox = std::make_shared<InboxSink>();
  std::shared_ptr<AuthService> svc;
  explicit Service(AuthSettings s = {}) {
    // An empty key would make the service pick a random one, so a fixed key is filled in. Tests of
    // the empty-key case build AuthService directly.
    if (s.token_key.empty()) s.token_key = "test-key-0123456789abcdef";
    svc = std::make_shared<AuthService>(s, [this] { return clock.now; }, inbox);
  }
  // A refusal comes back as an empty id, with the reason in err when the caller passes one.
  std::string Send(const std::string& phone, std::string* err = nullptr) {
    auto id = svc->StartPhoneVerification(phone, err);
    return id.value_or("");
  }
};

TEST(AuthService, CodeSignsInTheSameUserForTheSameNumberAndIsNeverLogged) {
  Service s;
  std::string vid = s.Send("+919800000001");
  ASSERT_FALSE(vid.empty());
  std::string code = s.inbox->LastCode("+919800000001");
  ASSERT_EQ(code.size(), 6u);
  AuthResult r = s.svc->SignInWithPhoneCode(vid, code);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.user.phoneNumber, "+919800000001");
  EXPECT_FALSE(r.user.isAnonymous);
  EXPECT_EQ(s.svc->VerifyToken(r.token), r.user.uid);
  // A code works once.
  EXPECT_FALSE(s.svc->SignInWithPhoneCode(vid, code).ok);
  // Later sign-in of the number: the same user.
  s.clock.now += 60000;
  // The minute added above gets this request past the resend pause. A refusal would leave vid2
  // empty and show up at r2.ok.
  std::string vid2 = s.Send("+919800000001");
  AuthResult r2 = s.svc->SignInWithPhoneCode(vid2, s.inbox->LastCode("+919800000001"));
  ASSERT_TRUE(r2.ok);
  EXPECT_EQ(r2.user.uid, r.user.uid);
  // By now LastCode returns the second code, while code still holds the first, so both are
  // searched for.
  for (const auto& line : s.svc->LogLines()) {
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    EXPECT_EQ(line.find(s.inbox->LastCode("+919800000001")), std::string::npos) << line;
  }
}

TEST(AuthService, CodesAreSixDigitsAndSpread) {
  AuthSettings st;
  // The loop makes 200 requests two seconds apart. A limit of 1000 and a pause of one second keep
  // each of them from being refused.
  st.max_requests_per_window = 1000;
  st.min_resend_interval_s = 1;
  Service s(st);
  std::set<std::string> seen;
  std::set<char> first;
  for (int i = 0; i < 200; ++i) {
    s.clock.now += 2000;
    ASSERT_FALSE(s.Send("+919800000002").empty());
    std::string c = s.inbox->LastCode("+919800000002");
    ASSERT_EQ(c.size(), 6u);
    seen.insert(c);
    first.insert(c[0]);
  }
  // With a million possible codes, 200 even draws give about 0.02 expected repeats, so the bound
  // fails on a narrow or repeating generator and not by chance.
  EXPECT_GT(seen.size(), 190u);
  EXPECT_GE(first.size(), 8u);
}

// Accepted requests fall at 0, 61, 692, 1292 and 1323 s on the test clock; those at 61 (the
// repeat) and 92 s are refused. Each step depends on the time left by the one before, so changing
// one advance shifts all later checks.
TEST(AuthService, ExpiryAttemptsAndRequestLimits) {
  AuthSettings st;
  st.code_ttl_s = 60;
  st.max_attempts = 3;
  st.max_requests_per_window = 2;
  st.request_window_s = 600;
  st.min_resend_interval_s = 30;
  Service s(st);
  const std::string phone = "+919800000003";
  std::string vid = s.Send(phone);
  std::string code = s.inbox->LastCode(phone);
  // Expired after its lifetime.
  s.clock.now += 61000;
  EXPECT_FALSE(s.svc->SignInWithPhoneCode(vid, code).ok);
  // A second request is refused within the resend pause, allowed after it.
  std::string err;
  EXPECT_TRUE(s.Send(phone, &err).empty() == false);  // 61 s after the first: allowed
  EXPECT_TRUE(s.Send(phone, &err).empty());            // at once again: too soon
  s.clock.now += 31000;
  // At 92 s the 30 s pause is over, but the requests at 0 and 61 s are both inside the 600 s
  // window and fill the limit of two. The error text tells this refusal from the resend one.
  EXPECT_TRUE(s.Send(phone, &err).empty());  // third in the window: refused
  EXPECT_NE(err.find("too many"), std::string::npos);
  // After the window a new code; three wrong tries end the verification.
  s.clock.now += 600000;
  std::string v3 = s.Send(phone);
  ASSERT_FALSE(v3.empty());
  std::string good = s.inbox->LastCode(phone);
  // Picks a code sure to differ from the real one, even if that happens to be 000000.
  std::string wrong = good == "000000" ? "111111" : "000000";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.svc->SignInWithPhoneCode(v3, wrong).ok);
  EXPECT_FALSE(s.svc->SignInWithPhoneCode(v3, good).ok) << "the verification ends after the attempts";
  // A new code voids the older verification.
  s.clock.now += 600000;
  std::string v4 = s.Send(phone);
  std::string c4 = s.inbox->LastCode(phone);
  s.clock.now += 31000;
  std::string v5 = s.Send(phone);
  // c4 is only 31 s old against a lifetime of 60 s, so the refusal comes from the newer request
  // and not from expiry.
  EXPECT_FALSE(s.svc->SignInWithPhoneCode(v4, c4).ok);
  EXPECT_TRUE(s.svc->SignInWithPhoneCode(v5, s.inbox->LastCode(phone)).ok);
}

TEST(AuthService, BadNumbersAreRefused) {
  Service s;
  for (const char* bad : {"9800000001", "+91980000000", "+9198000000011", "+441234567890", "+91980000\n001", ""}) {
    std::string err;
    EXPECT_TRUE(s.Send(bad, &err).empty()) << bad;
    EXPECT_FALSE(err.empty());
  }
  // Ten characters that are not all digits are not a number either.
  for (const char* bad : {"+91abcdefghij", "+91980000000a", "+91 980000000", "+91\xd9\xa0\xd9\xa1" "234567"}) {
    std::string err;
    EXPECT_TRUE(s.Send(bad, &err).empty()) << bad;
    EXPECT_NE(err.find("+91 and ten digits"), std::string::npos) << err;
  }
}

// Codes and per-number counters leave the service's tables once their time is over: a
// table that only grows would be scanned on every request.
TEST(AuthService, ExpiredVerificationsAndCountersArePruned) {
  AuthSettings st;
  st.code_ttl_s = 300;
  st.request_window_s = 600;
  Service s(st);
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(s.Send("+9198000" + std::to_string(10000 + i)).empty());
  const std::string late = s.Send("+919800010049");  // too soon: refused, nothing added
  EXPECT_TRUE(late.empty());
  EXPECT_EQ(s.svc->PendingVerifications(), 50u);
  // Within one more lifetime after expiry a try still hears why it failed.
  s.clock.now += 301 * 1000;
  const std::string vid = s.Send("+919800020000");
  ASSERT_FALSE(vid.empty());
  EXPECT_EQ(s.svc->PendingVerifications(), 51u);
  s.clock.now += 300 * 1000;
  EXPECT_FALSE(s.svc->SignInWithPhoneCode(vid, s.inbox->LastCode("+919800020000")).ok);  // expired
  EXPECT_EQ(s.svc->PendingVerifications(), 1u);
  // The window is over too: the first number may ask again at once.
  EXPECT_FALSE(s.Send("+919800010000").empty());
}

TEST(AuthService, TokensAreSignedWithTheConfiguredKey) {
  AuthSettings a;
  a.token_key = "key-one-0123456789";
  a.token_ttl_s = 3600;
  Service s1(a);
  AuthResult r = s1.svc->SignInAnonymously();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.user.isAnonymous);
  EXPECT_TRUE(s1.svc->VerifyToken(r.token));
  // Tampered payload or signature.
  std::string t = r.token;
  std::string bad1 = t;
  // Swaps between two letters so that the character changes whatever it was; writing a fixed
  // letter could leave the token as it is.
  bad1[3] = bad1[3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(s1.svc->VerifyToken(bad1));
  std::string bad2 = t;
  bad2.back() = bad2.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(s1.svc->VerifyToken(bad2));
  // Every other last character of the signature too: some differ from the real one only in
  // bits a decoder ignores.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The URL-safe base64 letters. Several last characters can decode to the same bytes, so a check
  // on decoded bytes alone would accept more than one text for a token.
  for (char c : alphabet) {
    if (c == t.back()) continue;
    std::string bad3 = t;
    bad3.back() = c;
    EXPECT_FALSE(s1.svc->VerifyToken(bad3)) << c;
  }
  for (const char* junk : {"", ".", "abc", "a.b.c", "!!!.???"}) EXPECT_FALSE(s1.svc->VerifyToken(junk)) << junk;
  // Expired.
  s1.clock.now += 3601 * 1000;
  EXPECT_FALSE(s1.svc->VerifyToken(t));
  // Another key does not accept it.
  AuthSettings b = a;
  b.token_key = "key-two-0123456789";
  Service s2(b);
  AuthResult r2 = s2.svc->SignInAnonymously();
  EXPECT_FALSE(s1.svc->VerifyToken(r2.token));
  // Signed out: the token ends.
  AuthResult r3 = s2.svc->SignInAnonymously();
  s2.svc->SignOut(r3.token);
  EXPECT_FALSE(s2.svc->VerifyToken(r3.token));
  // r2 and r3 come from separate sign-ins of one service; ending one leaves the other valid.
  EXPECT_TRUE(s2.svc->VerifyToken(r2.token));
}

TEST(AuthService, SettingsAndKeyFile) {
  auto dir = std::filesystem::temp_directory_path() / ("kv_auth_" + RandomHex(4));
  std::filesystem::create_directories(dir);
  {
    // The unnamed stream closes at the end of the statement, so the text is on disk before
    // FromJson reads it. The expected key below has no line break, so the reader must strip it.
    std::ofstream(dir / "key") << "file-key-abcdefghijklmnop\n";
  }
  AuthSettings s = AuthSettings::FromJson({{"auth_token_key_file", (dir / "key").string()}, {"auth_max_attempts", 7},
                                           {"auth_code_ttl_s", "bad"}});
  EXPECT_EQ(s.token_key, "file-key-abcdefghijklmnop");
  EXPECT_EQ(s.max_attempts, 7);
  // A value of the wrong type falls back to 300 and does not stop the other settings from being
  // read.
  EXPECT_EQ(s.code_ttl_s, 300);
  std::filesystem::remove_all(dir);
  // No key set: a random key of the run, said in the log.
  AuthService svc(AuthSettings{}, [] { return int64_t{0}; }, nullptr);
  ASSERT_FALSE(svc.LogLines().empty());
  EXPECT_NE(svc.LogLines().front().find("random key"), std::string::npos);
  // A key file that cannot be read is named in the log, not passed over.
  AuthSettings missing = AuthSettings::FromJson({{"auth_token_key_file", (dir / "gone").string()}});
  EXPECT_TRUE(missing.token_key.empty());
  AuthService svc2(missing, [] { return int64_t{0}; }, nullptr);
  ASSERT_FALSE(svc2.LogLines().empty());
  // The key is empty here as in the case above, yet the log line differs, so the settings must
  // carry the failed read from FromJson to the service.
  EXPECT_NE(svc2.LogLines().front().find("cannot read the token key file"), std::string::npos);
}

// ---------------------------------------------------------------- the user table's file

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Logged(const AuthService& svc, const std::string& part) {
  for (const auto& line : svc.LogLines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// A service on a users file; `restart` makes a new one on the same file, as a new process would.
struct DurableService : Service {
  std::string file;
  explicit DurableService(const std::string& path) : Service(WithFile(path)), file(path) {}
  static AuthSettings WithFile(const std::string& path) {
    AuthSettings s;
    s.users_file = path;
    return s;
  }
  AuthResult SignInPhone(const std::string& phone) {
    clock.now += 60000;
    std::string vid = Send(phone);
    return svc->SignInWithPhoneCode(vid, inbox->LastCode(phone));
  }
};

TEST(AuthUsersFile, UsersTokensProfilesAndSignOutsSurviveARestart) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/users.jsonl";
  std::string uid, token, guest_uid, guest_token, ended, code;
  int64_t now = 0;
  {
    DurableService a(file);
    AuthResult r = a.SignInPhone("+919800000101");
    ASSERT_TRUE(r.ok) << r.error;
    code = a.inbox->LastCode("+919800000101");
    uid = r.user.uid;
    token = r.token;
    ASSERT_TRUE(a.svc->UpdateProfile(token, "Asha", "https://pics.example/a.png").ok);
    AuthResult g = a.svc->SignInAnonymously();
    ASSERT_TRUE(g.ok);
    guest_uid = g.user.uid;
    guest_token = g.token;
    AuthResult second = a.SignInPhone("+919800000101");
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.user.uid, uid);
    ended = second.token;
    a.svc->SignOut(ended);
    EXPECT_FALSE(a.svc->VerifyToken(ended));
    now = a.clock.now;
  }
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Neither codes nor tokens are written down.
  const std::string text = ReadAll(file);
  EXPECT_EQ(text.find(code), std::string::npos);
  for (const auto& t : {token, guest_token, ended}) {
    EXPECT_EQ(text.find(t), std::string::npos);
    EXPECT_EQ(text.find(t.substr(t.find('.') + 1)), std::string::npos);  // nor their signatures
  }

  DurableService b(file);
  b.clock.now = now;
  EXPECT_TRUE(Logged(*b.svc, "2 users read back"));
  EXPECT_EQ(b.svc->VerifyToken(token), uid);
  EXPECT_EQ(b.svc->VerifyToken(guest_token), guest_uid);
  EXPECT_FALSE(b.svc->VerifyToken(ended));  // still ended
  auto user = b.svc->FindUser(uid);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->phoneNumber, "+919800000101");
  EXPECT_EQ(user->displayName, "Asha");
  EXPECT_EQ(user->photoUrl, "https://pics.example/a.png");
  ASSERT_TRUE(b.svc->FindUser(guest_uid));
  EXPECT_TRUE(b.svc->FindUser(guest_uid)->isAnonymous);
  // The number signs in to its old uid; a new number gets a new one, kept as well.
  AuthResult again = b.SignInPhone("+919800000101");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.user.uid, uid);
  EXPECT_EQ(again.user.displayName, "Asha");
  AuthResult other = b.SignInPhone("+919800000102");
  ASSERT_TRUE(other.ok);
  EXPECT_NE(other.user.uid, uid);
  DurableService c(file);
  c.clock.now = b.clock.now;
  EXPECT_EQ(c.svc->Users().size(), 3u);
  EXPECT_EQ(c.SignInPhone("+919800000102").user.uid, other.user.uid);
}

TEST(AuthUsersFile, AnUnfinishedLastLineIsCutOffAndLogged) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/users.jsonl";
  std::string uid;
  {
    DurableService a(file);
    uid = a.SignInPhone("+919800000201").user.uid;
  }
  const std::string whole = ReadAll(file);
  // A crash while the next record was written.
  WriteAll(file, whole + R"({"t":"user","uid":"half)");
  {
    DurableService b(file);
    EXPECT_TRUE(Logged(*b.svc, "an unfinished last line (23 bytes) was cut off")) << b.svc->LogLines().back();
    EXPECT_TRUE(b.svc->FindUser(uid));
    EXPECT_EQ(b.svc->Users().size(), 1u);
    EXPECT_EQ(ReadAll(file), whole);
    // Records written after the cut follow a whole line and are read back.
    ASSERT_TRUE(b.SignInPhone("+919800000202").ok);
  }
  DurableService c(file);
  EXPECT_EQ(c.svc->Users().size(), 2u);
  EXPECT_FALSE(Logged(*c.svc, "cut off"));
}

TEST(AuthUsersFile, ADamagedRecordStopsTheStartAndLeavesTheFileAsItWas) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/users.jsonl";
  const std::string first = R"({"t":"user","uid":"u1","phone":"+919800000301","name":"","photo":"","anon":false})";
  const std::string last = R"({"t":"user","uid":"u3","phone":"","name":"Guest","photo":"","anon":true})";
  struct Case {
    std::string line, says;
  };
  const std::vector<Case> cases = {
      {"garbage", "line 2 is not a JSON object"},
      {"[1,2]", "line 2 is not a JSON object"},
      {R"({"t":"user","phone":"+919800000302","name":"","photo":"","anon":false})", "line 2 is not a whole user record"},
      {R"({"t":"user","uid":"u2","phone":"12345","name":"","photo":"","anon":false})", "line 2 holds a number"},
      {R"({"t":"user","uid":"u2","phone":"+919800000301","name":"","photo":"","anon":false})", "line 2 gives a number"},
      {R"({"t":"user","uid":"u1","phone":"+919800000399","name":"","photo":"","anon":false})", "line 2 changes the number"},
      {R"({"t":"revoked","n":"abc","exp":"soon"})", "line 2 is not a whole sign-out record"},
      {R"({"t":"code","code":"123456"})", "line 2 is of no known kind"},
      {"", "line 2 is not a JSON object"},
  };
  for (const auto& c : cases) {
    const std::string text = first + "\n" + c.line + "\n" + last + "\n";
    WriteAll(file, text);
    ::chmod(file.c_str(), 0640);
    std::string error;
    try {
      DurableService s(file);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.says), std::string::npos) << c.line << " -> " << error;
    EXPECT_NE(error.find("does not start"), std::string::npos) << error;
    EXPECT_EQ(ReadAll(file), text) << c.line;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << c.line;
  }
  // The same records without the damaged line start, and the file becomes owner-only.
  WriteAll(file, first + "\n" + last + "\n");
  DurableService ok(file);
  EXPECT_EQ(ok.svc->Users().size(), 2u);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file that cannot be opened is an error too, not an empty table.
  EXPECT_THROW(DurableService(dir.path() + "/no/such/folder/users.jsonl"), std::runtime_error);
}

TEST(AuthUsersFile, ARecordTheFileCannotTakeIsRefusedAndLeavesNoTornLine) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/users.jsonl";
  DurableService a(file);
  AuthResult r = a.SignInPhone("+919800000501");
  ASSERT_TRUE(r.ok);
  const std::string before = ReadAll(file);
  // The file may grow by a few bytes only: a profile change is cut short mid-line.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = before.size() + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  AuthResult named = a.svc->UpdateProfile(r.token, std::string(200, 'n'), "");
  AuthResult guest = a.svc->SignInAnonymously();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(named.ok);
  EXPECT_EQ(named.error, "the profile could not be saved; try again");
  EXPECT_FALSE(guest.ok);
  EXPECT_EQ(a.svc->FindUser(r.user.uid)->displayName, "");
  EXPECT_EQ(a.svc->Users().size(), 1u);
  EXPECT_TRUE(Logged(*a.svc, "cannot append a record"));
  EXPECT_EQ(ReadAll(file), before);
  // Once the file takes records again, they follow whole lines.
  ASSERT_TRUE(a.svc->UpdateProfile(r.token, "Mira", "").ok);
  DurableService b(file);
  EXPECT_EQ(b.svc->FindUser(r.user.uid)->displayName, "Mira");
  EXPECT_FALSE(Logged(*b.svc, "cut off"));
}

TEST(AuthUsersFile, ManyProfileChangesAreCompactedToTheLiveRecords) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/users.jsonl";
  std::string uid, token;
  {
    DurableService a(file);
    AuthResult r = a.SignInPhone("+919800000401");
    ASSERT_TRUE(r.ok);
    uid = r.user.uid;
    token = r.token;
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(a.svc->UpdateProfile(token, "name " + std::to_string(i), "").ok);
    EXPECT_TRUE(Logged(*a.svc, "compacted to 1 records"));
  }
  const std::string text = ReadAll(file);
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 100);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DurableService b(file);
  ASSERT_TRUE(b.svc->FindUser(uid));
  EXPECT_EQ(b.svc->FindUser(uid)->displayName, "name 1099");
  EXPECT_EQ(b.svc->VerifyToken(token), uid);
}

TEST(AuthUsersFile, TheServerKeepsItsUsersInItsDataFolderUnlessToldOtherwise) {
  EXPECT_EQ(AuthSettings::UsersFileOf(nlohmann::json::object(), "/srv/data"), "/srv/data/users.jsonl");
  EXPECT_EQ(AuthSettings::UsersFileOf({{"auth_users_file", "/srv/u.jsonl"}}, "/srv/data"), "/srv/u.jsonl");
  EXPECT_EQ(AuthSettings::UsersFileOf({{"auth_users_file", ""}}, "/srv/data"), "");
  EXPECT_EQ(AuthSettings::UsersFileOf(nlohmann::json::object(), ""), "");
  // Only the front opens it: the generic settings reader leaves the table in memory.
  EXPECT_TRUE(AuthSettings::FromJson({{"auth_users_file", "/srv/u.jsonl"}}).users_file.empty());
}

// ---------------------------------------------------------------- client in a World

struct ClientWorld {
  // Members are built in the order written, and the store, auth and app each need the world, so it
  // stays first. The constructor body then connects the finished app to the store.
  World world;
  std::shared_ptr<db::EmbeddedStore> store = db::AttachStore(world);
  WorldAuth auth = AttachAuth(world, nlohmann::json{{"auth_token_key", "world-key-0123456789"}});
  App& app = world.AddApp("phone");
  ClientWorld() { db::ConnectApp(app, *store); }
};

TEST(AuthClient, PhoneSignInProfileAndStoredSignInAcrossRestart) {
  ClientWorld w;
  AuthClient& c = AuthClient::Install(w.app, w.auth.service);
  EXPECT_FALSE(c.SignedInUser());
  std::string vid;
  PhoneCodeHandlers h;
  h.on_code_sent = [&](const std::string& id) { vid = id; };
  c.SendPhoneCode("+919811111111", 30, h);
  EXPECT_TRUE(vid.empty()) << "handlers are posted, never inline";
  ASSERT_TRUE(w.world.RunUntil([&] { return !vid.empty(); }, 5));
  bool done = false;
  c.SignInWithCode(c.CredentialFor(vid, w.auth.inbox->LastCode("+919811111111")),
                              [&](const AuthOutcome& t) { done = !t.failed; });
  ASSERT_TRUE(w.world.RunUntil([&] { return done; }, 5));
  done = false;
  c.UpdateProfile("Asha Rao", "http://pics/a.png", [&](const AuthOutcome& t) { done = !t.failed; });
  ASSERT_TRUE(w.world.RunUntil([&] { return done; }, 5));
  auto u = c.SignedInUser();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->phone_number, "+919811111111");
  EXPECT_EQ(u->display_name, "Asha Rao");
  EXPECT_EQ(w.app.Get<db::Database>().AuthUid(), u->uid);
  EXPECT_EQ(w.app.Find<UserSession>()->Uid(), u->uid);
  ASSERT_TRUE(std::filesystem::exists(c.StoredSessionPath()));
  auto perms = std::filesystem::status(c.StoredSessionPath()).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);

  // Restart: a new client restores the stored sign-in.
  AuthClient& again = AuthClient::Install(w.app, w.auth.service);
  ASSERT_TRUE(again.SignedInUser());
  EXPECT_EQ(again.SignedInUser()->uid, u->uid);
  EXPECT_EQ(again.SignedInUser()->display_name, "Asha Rao");

  // Sign-out removes it; the database connection no longer carries the uid.
  again.SignOut();
  EXPECT_FALSE(std::filesystem::exists(again.StoredSessionPath()));
  EXPECT_EQ(w.app.Get<db::Database>().AuthUid(), "");
  EXPECT_FALSE(AuthClient::Install(w.app, w.auth.service).SignedInUser());
}

TEST(AuthClient, DamagedOrForeignStoredSignInIsDropped) {
  ClientWorld w;
  std::filesystem::create_directories(w.app.DataRoot() + "/persistent");
  const std::string path = w.app.DataRoot() + "/persistent/auth_session.json";
  for (const char* text : {"{not json", "{\"token\": 5}", "{\"token\": \"abc.def\"}"}) {
    std::ofstream(path) << text;
    AuthClient& c = AuthClient::Install(w.app, w.auth.service);
    EXPECT_FALSE(c.SignedInUser()) << text;
    EXPECT_FALSE(std::filesystem::exists(path)) << text;
  }
}

TEST(AuthClient, FailuresReachTheHandlersAndAutoVerificationCompletes) {
  ClientWorld w;
  AuthClient& c = AuthClient::Install(w.app, w.auth.service);
  std::string failed;
  PhoneCodeHandlers h;
  h.on_failed = [&](const std::string& e) { failed = e; };
  c.SendPhoneCode("+91123", 30, h);
  ASSERT_TRUE(w.world.RunUntil([&] { return !failed.empty(); }, 5));
  bool faulted = false;
  c.SignInWithCode(c.CredentialFor("nope", "123456"), [&](const AuthOutcome& t) { faulted = t.failed; });
  ASSERT_TRUE(w.world.RunUntil([&] { return faulted; }, 5));
  EXPECT_FALSE(c.SignedInUser());
  bool profileFaulted = false;
  c.UpdateProfile("x", "y", [&](const AuthOutcome& t) { profileFaulted = t.failed; });
  ASSERT_TRUE(w.world.RunUntil([&] { return profileFaulted; }, 5));

  c.auto_reader = [&](const std::string& phone) { return w.auth.inbox->LastCode(phone); };
  std::optional<PhoneCredential> cred;
  PhoneCodeHandlers h2;
  h2.on_verified = [&](const PhoneCredential& pc) { cred = pc; };
  c.SendPhoneCode("+919822222222", 30, h2);
  ASSERT_TRUE(w.world.RunUntil([&] { return cred.has_value(); }, 5));
  bool ok = false;
  c.SignInWithCode(*cred, [&](const AuthOutcome& t) { ok = !t.failed; });
  ASSERT_TRUE(w.world.RunUntil([&] { return ok; }, 5));
  EXPECT_EQ(c.PhoneNumber(), "+919822222222");
}

}  // namespace
}  // namespace kv::auth
