/*
 * Runs the payment endpoints, a gateway sandbox and a sign-in service together, and gives tests
 * ready flows for sign-in, referrals, deposits, payouts and matches. The sandbox starts while the
 * fixture is being constructed, because the server's options must already hold its address and key
 * file. SetUp then attaches sign-in and tells the sandbox where the server listens. After that,
 * Await drives everything: it steps the World while real time passes, and the flows that wait for
 * an HTTP exchange or a database answer go through it.
 */
#include "payments_world.h"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

namespace kv::server::testing {

SandboxHolder::SandboxHolder() {
  char path[] = "/tmp/kv_gateway_keys_XXXXXX";
  // mkstemp replaces the X's in place, so path must be a writable array. It also creates the file,
  // which reserves the name; the descriptor is closed because the stream below reopens the file by
  // name.
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  key_file = path;
  keys = {"key_test_1", "secret-" + std::to_string(reinterpret_cast<uintptr_t>(this)), "hook-secret-1"};
  // The temporary stream is destroyed at the end of this statement, so the keys are flushed to
  // disk before anyone is given the file name.
  std::ofstream(key_file) << nlohmann::json{{"key_id", keys.key_id}, {"key_secret", keys.key_secret},
                                            {"webhook_secret", keys.webhook_secret}}
                                 .dump();
  sandbox = std::make_unique<gateway::GatewaySandbox>(keys, gateway::GatewaySandbox::Options{});
  std::string why;
  if (!sandbox->Start(&why)) ADD_FAILURE() << "sandbox: " << why;
}

// Bases are destroyed in reverse order, so in PaymentsWorld this runs after the ServerWorld part
// is gone and the sandbox outlives the server that calls it.
SandboxHolder::~SandboxHolder() {
  sandbox->Stop();
  std::remove(key_file.c_str());
}

ServerOptions SandboxHolder::Options() {
  ServerOptions o = TestOptions();
  o.settings.gateway_base = sandbox->BaseUrl();
  o.settings.gateway_secret_file = key_file;
  o.settings.referral_bonus = kReferralBonus;
  // Options() runs during construction, when auth is still null. The lambda therefore looks auth
  // up at each call, and refuses every token until SetUp has set it.
  o.verify_token = [this](const std::string& token) -> std::optional<std::string> {
    return auth ? auth->VerifyToken(token) : std::nullopt;
  };
  return o;
}

void PaymentsWorld::SetUp() {
  auto attached = auth::AttachAuth(world);
  auth = attached.service;
  inbox = attached.inbox;
  ServerWorld::SetUp();
  // who is who, from the sign-in service's user table
  UserDirectory directory;
  // Captured by value below, since the directory's functions are called after this local has gone.
  auto entry = [](const auth::UserRecord& u) { return DirectoryEntry{u.uid, u.phoneNumber, u.displayName}; };
  directory.by_uid = [this, entry](const std::string& uid) -> std::optional<DirectoryEntry> {
    auto u = auth->FindUser(uid);
    return u ? std::optional<DirectoryEntry>(entry(*u)) : std::nullopt;
  };
  directory.by_code = [this, entry](const std::string& code) -> std::optional<DirectoryEntry> {
    for (const auto& u : auth->Users())
      if (ReferralCodeOf(u.phoneNumber) == code) return entry(u);
    return std::nullopt;
  };
  server.SetUserDirectory(directory);
  ASSERT_FALSE(server.PaymentsUrl().empty()) << "payment endpoints not started";
  // Possible only here: the sandbox was started before the server had an address to give it.
  sandbox->SetNotifyUrl(server.PaymentsUrl() + "/gateway/notify");
}

// Each round steps 0.05 s of World time and sleeps at least 2 ms, so World time can run up to 25
// times as fast as real time: a full 10 s wait may pass 250 World seconds.
bool PaymentsWorld::Await(const std::function<bool()>& pred, double real_seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds);
  while (std::chrono::steady_clock::now() < end) {
    world.RunFor(0.05);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Checks once more, so that pred is asked even when real_seconds is zero.
  return pred();
}

http::ClientResult PaymentsWorld::Post(const std::string& url, const std::string& body,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  auto done = std::make_shared<std::promise<http::ClientResult>>();
  auto result = done->get_future();
  client.Send(std::move(req), [done](http::ClientResult r) { done->set_value(std::move(r)); });
  // the server answers on its main thread, which the World steps
  Await([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

Phone& PaymentsWorld::SignedInPhone(std::string* token) {
  auto signed_in = auth->SignInAnonymously();
  EXPECT_TRUE(signed_in.ok) << signed_in.error;
  *token = signed_in.token;
  return AddPhone(signed_in.user.uid);
}

Phone& PaymentsWorld::NumberPhone(const std::string& digits, std::string* token) {
  std::string number = "+91" + digits, error;
  auto verification = auth->StartPhoneVerification(number, &error);
  EXPECT_TRUE(verification.has_value()) << error;
  auto signed_in = auth->SignInWithPhoneCode(verification.value_or(""), inbox->LastCode(number));
  EXPECT_TRUE(signed_in.ok) << signed_in.error;
  *token = signed_in.token;
  return AddPhone(signed_in.user.uid);
}

// With digits "9000000000" and friends 2, the numbers ending in 1 and 2 sign in and enter the
// code, and the balance must reach exactly 2 x 60 = 120. Numbers derived this way must not be used
// elsewhere in the same test.
Phone& PaymentsWorld::Referrer(const std::string& digits, int friends, std::string* token) {
  Phone& referrer = NumberPhone(digits, token);
  for (int i = 1; i <= friends; ++i) {
    std::string ignored;
    Phone& fresh = NumberPhone(std::to_string(std::stoll(digits) + i), &ignored);
    fresh.db.Ref(schema::UserMember(fresh.uid, schema::user::kEnteredReferral)).SetValue(digits);
  }
  EXPECT_TRUE(Await([&] { return ReferralBalance(digits) == friends * kReferralBonus; }))
      << ReferralTable(digits).dump();
  world.RunFor(0.2);
  return referrer;
}

Json PaymentsWorld::Deposit(Phone& p, const Json& amount) {
  std::string key = Push(p, schema::queue::kDeposit, {{"a", amount}, {"v", 12}});
  EXPECT_TRUE(Await([&] { return Record(p, schema::queue::kDeposit, key).contains("s"); }));
  world.RunFor(0.2);
  // Read again after the extra steps, so the result includes what the server wrote just after the
  // answer.
  return Record(p, schema::queue::kDeposit, key);
}

std::string PaymentsWorld::RegisterPayout(Phone& p, const std::string& token, const std::string& vpa) {
  std::vector<std::pair<std::string, std::string>> auth_header{{"Authorization", "Bearer " + token}};
  auto contact = Post(server.PaymentsUrl() + "/v1/contacts",
                      Json{{"name", "Asha"}, {"reference_id", p.uid}, {"type", "customer"}}.dump(), auth_header);
  EXPECT_EQ(contact.status, 200) << contact.body;
  std::string cid = Json::parse(contact.body, nullptr, false).value("id", "");
  // The fund account refers to the contact by the id just returned, so the two posts cannot be
  // swapped.
  auto account = Post(server.PaymentsUrl() + "/v1/fund_accounts",
                      Json{{"contact_id", cid}, {"account_type", "vpa"}, {"vpa", {{"address", vpa}}}}.dump(),
                      auth_header);
  EXPECT_EQ(account.status, 200) << account.body;
  return Json::parse(account.body, nullptr, false).value("id", "");
}

Phone& PaymentsWorld::WinMatch(Phone& a, Phone& b, int64_t fee, const std::string& rid) {
  Match m = StartPublicMatch({&a, &b}, fee, rid);
  auto sim = Play(m, 7);
  EXPECT_TRUE(sim.decided) << sim.stopReason;
  // The claim is for both stakes: a fee of 50 gives 100.
  Phone& winner = ClaimWin(m, sim, fee * 2);
  world.RunFor(0.3);
  return winner;
}

}  // namespace kv::server::testing
