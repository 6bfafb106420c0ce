#include "payments_world.h"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

namespace kv::server::testing {

SandboxHolder::SandboxHolder() {
  char path[] = "/tmp/kv_gateway_keys_XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  key_file = path;
  keys = {"key_test_1", "secret-" + std::to_string(reinterpret_cast<uintptr_t>(this)), "hook-secret-1"};
  std::ofstream(key_file) << nlohmann::json{{"key_id", keys.key_id}, {"key_secret", keys.key_secret},
                                            {"webhook_secret", keys.webhook_secret}}
                                 .dump();
  sandbox = std::make_unique<gateway::GatewaySandbox>(keys, gateway::GatewaySandbox::Options{});
  std::string why;
  if (!sandbox->Start(&why)) ADD_FAILURE() << "sandbox: " << why;
}

SandboxHolder::~SandboxHolder() {
  sandbox->Stop();
  std::remove(key_file.c_str());
}

ServerOptions SandboxHolder::Options() {
  ServerOptions o = TestOptions();
  o.settings.gateway_base = sandbox->BaseUrl();
  o.settings.gateway_secret_file = key_file;
  o.verify_token = [this](const std::string& token) -> std::optional<std::string> {
    return auth ? auth->VerifyToken(token) : std::nullopt;
  };
  return o;
}

void PaymentsWorld::SetUp() {
  auth = auth::AttachAuth(world).service;
  ServerWorld::SetUp();
  ASSERT_FALSE(server.PaymentsUrl().empty()) << "payment endpoints not started";
  sandbox->SetNotifyUrl(server.PaymentsUrl() + "/gateway/notify");
}

bool PaymentsWorld::Await(const std::function<bool()>& pred, double real_seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds);
  while (std::chrono::steady_clock::now() < end) {
    world.RunFor(0.05);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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

Json PaymentsWorld::Deposit(Phone& p, const Json& amount) {
  std::string key = Push(p, schema::queue::kDeposit, {{"a", amount}, {"v", 12}});
  EXPECT_TRUE(Await([&] { return Record(p, schema::queue::kDeposit, key).contains("s"); }));
  world.RunFor(0.2);
  return Record(p, schema::queue::kDeposit, key);
}

std::string PaymentsWorld::RegisterPayout(Phone& p, const std::string& token, const std::string& vpa) {
  std::vector<std::pair<std::string, std::string>> auth_header{{"Authorization", "Bearer " + token}};
  auto contact = Post(server.PaymentsUrl() + "/v1/contacts",
                      Json{{"name", "Asha"}, {"reference_id", p.uid}, {"type", "customer"}}.dump(), auth_header);
  EXPECT_EQ(contact.status, 200) << contact.body;
  std::string cid = Json::parse(contact.body, nullptr, false).value("id", "");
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
  size_t w = SeatOfWinner(sim);
  Phone& winner = *m.seats[w].phone;
  winner.db.Ref(m.path + "/game_play/win").SetValue(kColour[w]);
  std::string claim = Push(winner, schema::queue::kWin, {{"a", fee * 2}, {"gid", m.rid}, {"e", 1}});
  EXPECT_TRUE(Answered(winner, schema::queue::kWin, claim));
  world.RunFor(0.3);
  return winner;
}

}  // namespace kv::server::testing
