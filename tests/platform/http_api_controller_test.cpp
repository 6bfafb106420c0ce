// The HTTP helper against a real server on a loopback port: POST bodies and headers,
// answers of any status on the main thread, abandoned requests, the connectivity probe,
// and the checkout key loaded from the configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/host/native_plugin_manager.h"
#include "platform/http/api_controller.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/schema.h"
#include "platform/world.h"
#include "support/fixed_session.h"

namespace kv {
namespace {

using http::APIController;
using http::HttpServer;
using http::Request;
using http::Response;

// Steps the World, with real time passing, until pred holds (real sockets take real time).
bool RunRealUntil(World& world, const std::function<bool()>& pred, double real_seconds = 10) {
  // A steady clock keeps the limit correct even if the system time is changed during the run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds);
  // The condition is tested before any step, so one that already holds returns true without
  // running a frame. Running out of time returns false, and callers are expected to assert on the
  // result.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Each pass advances the World by a thirtieth of a second but sleeps for only a millisecond,
    // so simulated time can run well ahead of real time. Limits on real network waits must be
    // measured with a real clock.
    world.Step(1.0 / 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A port nothing listens on: bound once, then closed.
uint16_t ClosedPort() {
  HttpServer s({}, http::Synchronous([](const Request&) { return Response{}; }));
  EXPECT_TRUE(s.Start());
  // The port is read while the server is still running, before Stop gives it up.
  uint16_t p = s.port();
  s.Stop();
  return p;
}

// The server's handler adds requests while the test thread reads them, so each access takes the
// lock. At returns a copy, which means no reference into the vector outlives the lock; an index
// past the end throws.
struct Recorded {
  std::mutex mu;
  std::vector<Request> requests;
  void Add(const Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(r);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }
  Request At(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return requests.at(i);
  }
};

class ApiControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<HttpServer>(http::ServerOptions{}, [this](const Request& r, http::Responder respond) {
      // The request is recorded before any answer is sent, so a test that has seen the answer can
      // rely on finding the request.
      recorded.Add(r);
      if (r.path == "/silent") {  // never answers; the connection stays open
        std::lock_guard<std::mutex> lock(held_mu);
        // Keeping the responder holds the request open; the client is left to give up by itself.
        held.push_back(std::move(respond));
        return;
      }
      Response res;
      if (r.path == "/fail") {
        res.status = 500;
        res.body = R"({"error":"boom"})";
      } else {
        // The request body is embedded unquoted, so {"k":"v"} comes back as {"echo":{"k":"v"}}. An
        // empty body, as in a GET, becomes null to keep the answer valid JSON.
        res.body = R"({"echo":)" + (r.body.empty() ? std::string("null") : r.body) + "}";
      }
      respond(res);
    });
    ASSERT_TRUE(server->Start());
    app = &world.AddApp("phone", {{"probe_url", server->BaseUrl() + "/probe"}});
    app->Provide<UserSession>(std::make_shared<support::FixedSession>("uid-1", "token-abc"));
    node = &app->engine().CreateNode("wallet");
    api = &app->engine().AddController<APIController>(*node);
    caller = &app->engine().CreateNode("screen");
  }

  // Runs PostAPI as a routine of the caller's node and returns the body it was given.
  std::optional<std::string> Post(const std::string& path, const nlohmann::json& params, bool auth) {
    std::optional<std::string> got;
    bool failed = false;
    auto step = api->PostAPI([&](const std::string& body) { got = body; }, [&](const std::string&) { failed = true; },
                             server->BaseUrl() + path, params, auth);
    app->engine().RunRoutine(caller, step);
    EXPECT_TRUE(RunRealUntil(world, [&] { return got.has_value(); }));
    EXPECT_FALSE(failed);
    return got;
  }

  // Members are destroyed in reverse order, so the server goes away before the record, the World
  // and the held responders its handler uses. Keep the server declared after them. The raw
  // pointers below it own nothing.
  std::mutex held_mu;
  std::vector<http::Responder> held;
  World world;
  Recorded recorded;
  std::unique_ptr<HttpServer> server;
  App* app = nullptr;
  Node* node = nullptr;
  Node* caller = nullptr;
  APIController* api = nullptr;
};

TEST_F(ApiControllerTest, EmptyParameterMapPostsEmptyObjectAsJson) {
  auto body = Post("/echo", nlohmann::json::object(), false);
  ASSERT_EQ(recorded.Count(), 1u);
  Request r = recorded.At(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // With auth false no Authorization value is sent, even though the app has a signed-in session.
  EXPECT_EQ(r.Header("Authorization"), "");
  EXPECT_EQ(body, R"({"echo":{}})");
  // A null map is an empty map too.
  Post("/echo", nlohmann::json(), false);
  EXPECT_EQ(recorded.At(1).body, "{}");
}

// The caller gets the body of a 500 answer exactly as it would for a 200, so it has to look inside
// the body to tell an error from a result.
TEST_F(ApiControllerTest, ServerErrorStillReachesSuccessCallbackWithBody) {
  auto body = Post("/fail", {{"a", 1}}, false);
  EXPECT_EQ(body, R"({"error":"boom"})");
}

// The token comes from the session provided in SetUp, and passing true for auth is what adds it to
// the request.
TEST_F(ApiControllerTest, GatewayCallsCarrySignInTokenAndNeverBasicAuth) {
  Post("/v1/contacts", {{"name", "Asha"}}, true);
  Request r = recorded.At(0);
  EXPECT_EQ(r.Header("Authorization"), "Bearer token-abc");
  EXPECT_EQ(r.body, R"({"name":"Asha"})");
}

TEST_F(ApiControllerTest, RequestAndResponseAreLoggedInTheirFormats) {
  auto& bridge = host::NativePluginManager::Instance(*app);
  Post("/echo", {{"k", "v"}}, false);
  std::string url = server->BaseUrl() + "/echo";
  auto log = bridge.host()->NativeLog();
  // Other lines may have been logged earlier, so only the last two entries are examined: the
  // request, then the response.
  ASSERT_GE(log.size(), 2u);
  // The layout is matched character by character: line break, address, line break, heading, then
  // the body with nothing between. The request heading has a space before its closing dashes and
  // the response heading has none.
  EXPECT_EQ(log[log.size() - 2], "\n" + url + "\n----------- Request ------------" + R"({"k":"v"})");
  EXPECT_EQ(log.back(), "\n" + url + "\n----------- Response------------" + R"({"echo":{"k":"v"}})");
  EXPECT_TRUE(app->engine().LogContains(R"({"echo":{"k":"v"}})"));
  EXPECT_TRUE(app->engine().LogContains("API controller loaded"));
}

TEST_F(ApiControllerTest, AnswerArrivesOnTheMainThreadDuringAFrame) {
  bool in_frame = false;
  std::thread::id thread;
  auto step = api->PostAPI(
      [&](const std::string&) {
        in_frame = app->engine().InFrame();
        thread = std::this_thread::get_id();
      },
      nullptr, server->BaseUrl() + "/echo", nlohmann::json::object(), false);
  app->engine().RunRoutine(caller, step);
  ASSERT_TRUE(RunRealUntil(world, [&] { return thread != std::thread::id(); }));
  EXPECT_TRUE(in_frame);
  EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(ApiControllerTest, AbandonedRequestIsDroppedWithoutCallback) {
  bool called = false;
  auto step = api->PostAPI([&](const std::string&) { called = true; }, nullptr, server->BaseUrl() + "/echo",
                           nlohmann::json::object(), false);
  auto id = app->engine().RunRoutine(caller, step);
  app->engine().EndRoutine(id);  // the screen closed before the answer
  ASSERT_TRUE(RunRealUntil(world, [&] { return recorded.Count() == 1; }));
  auto& client = http::AppHttpClient(*app);
  ASSERT_TRUE(RunRealUntil(world, [&] { return client.InFlight() == 0; }));
  world.RunFor(0.2);
  EXPECT_FALSE(called);
}

TEST_F(ApiControllerTest, ClosedPortGivesEmptyBodyToSuccessCallback) {
  std::optional<std::string> got;
  auto step = api->PostAPI([&](const std::string& b) { got = b; }, nullptr,
                           "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", nlohmann::json::object(), false);
  app->engine().RunRoutine(caller, step);
  ASSERT_TRUE(RunRealUntil(world, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, "");
}

TEST_F(ApiControllerTest, ProbeOfReachableServerReportsTrue) {
  std::optional<bool> answer;
  // Starting from false proves that the probe itself writes true.
  api->isInternetAccessible = false;
  api->CheckInternetAccess([&](bool ok) { answer = ok; });
  ASSERT_TRUE(RunRealUntil(world, [&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
  EXPECT_TRUE(api->isInternetAccessible);
  EXPECT_EQ(recorded.At(0).method, "GET");
  EXPECT_EQ(recorded.At(0).path, "/probe");
  EXPECT_TRUE(app->engine().LogContains("check net"));
  EXPECT_TRUE(app->engine().LogContains("active net"));
}

TEST_F(ApiControllerTest, ProbeOfClosedPortReportsFalseAndClearsFlags) {
  // The setting is changed after the controller was created, so the address must be read when a
  // probe starts, not once at creation.
  app->settings().Set("probe_url", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/probe");
  // Raising the flag only asks for a probe; the controller notices it during a later frame, starts
  // the probe and clears the flag.
  api->shouldCheckInternetAccess = true;
  ASSERT_TRUE(RunRealUntil(world, [&] { return !api->isInternetAccessible; }));
  EXPECT_FALSE(api->shouldCheckInternetAccess);
  EXPECT_FALSE(api->networkTestOngoing);
  EXPECT_TRUE(app->engine().LogContains("enter update"));
  EXPECT_TRUE(app->engine().LogContains("no net"));
}

// The exchange itself succeeds here, but the 500 answer still counts as offline. For the probe the
// status matters, unlike for PostAPI.
TEST_F(ApiControllerTest, ProbeStatusFourHundredOrMoreCountsAsNoInternet) {
  app->settings().Set("probe_url", server->BaseUrl() + "/fail");
  std::optional<bool> answer;
  api->CheckInternetAccess([&](bool ok) { answer = ok; });
  ASSERT_TRUE(RunRealUntil(world, [&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
}

// The request is a boolean, so setting it twice before a frame still asks for one probe.
TEST_F(ApiControllerTest, TwoProbeRequestsInOneFrameStartOneProbe) {
  api->shouldCheckInternetAccess = true;
  api->shouldCheckInternetAccess = true;
  world.Step(1.0 / 30);
  world.Step(1.0 / 30);  // still running or finished: either way no second probe from the flag
  ASSERT_TRUE(RunRealUntil(world, [&] { return !api->shouldCheckInternetAccess && !api->networkTestOngoing; }));
  // Further frames would expose a second probe started late.
  world.RunFor(0.2);
  EXPECT_EQ(api->probesStarted(), 1);
  EXPECT_EQ(recorded.Count(), 1u);
}

TEST_F(ApiControllerTest, DirectProbeStartsRegardlessOfFlags) {
  api->networkTestOngoing = true;  // a flag-started probe is said to be running
  int answers = 0;
  api->CheckInternetAccess([&](bool) { ++answers; });
  api->CheckInternetAccess();  // without completion
  // The probe without a completion can only be seen at the server, so the wait covers both the one
  // answer and the two recorded requests.
  ASSERT_TRUE(RunRealUntil(world, [&] { return answers == 1 && recorded.Count() == 2; }));
  EXPECT_EQ(api->probesStarted(), 2);
}

TEST_F(ApiControllerTest, ProbeWithNoAnswerTimesOutAfterAboutFourSeconds) {
  app->settings().Set("probe_url", server->BaseUrl() + "/silent");
  std::optional<bool> answer;
  auto start = std::chrono::steady_clock::now();
  api->CheckInternetAccess([&](bool ok) { answer = ok; });
  // The limit of 15 real seconds lies well above the upper bound checked below, so a slow timeout
  // fails on the measured time and not on the wait.
  ASSERT_TRUE(RunRealUntil(world, [&] { return answer.has_value(); }, 15));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(*answer);
  EXPECT_FALSE(api->isInternetAccessible);
  EXPECT_GE(seconds, 3.9);
  EXPECT_LT(seconds, 6.0);
}

TEST(ApiControllerKeys, OnlyThePublicKeyIdIsTakenFromConfiguration) {
  World world;
  auto store = db::AttachStore(world);
  App& app = world.AddApp("phone");
  db::ConnectApp(app, *store);
  auto admin = db::ConnectAdmin(world, *store);
  admin.Ref(schema::ConfPath(schema::conf::kCheckout))
      .SetValue({{schema::conf::kCheckoutKeyId, "rzp_live_key"}, {"r_p", "do-not-ship"}});
  world.RunFor(0.1);
  Node& n = app.engine().CreateNode("wallet");
  auto& api = app.engine().AddController<APIController>(n);
  ASSERT_TRUE(world.RunUntil([&] { return api.credentialsLoaded(); }, 5));
  EXPECT_EQ(api.rzp_API_KEY, "rzp_live_key");
  EXPECT_EQ(app.State<host::CheckoutKeys>().key_id, "rzp_live_key");
  for (auto& line : app.engine().LogLines()) EXPECT_EQ(line.find("do-not-ship"), std::string::npos) << line;
}

TEST(ApiControllerKeys, MissingConfigurationLeavesKeyEmpty) {
  World world;
  auto store = db::AttachStore(world);
  App& app = world.AddApp("phone");
  db::ConnectApp(app, *store);
  Node& n = app.engine().CreateNode("wallet");
  auto& api = app.engine().AddController<APIController>(n);
  // credentialsLoaded means that loading has finished, not that a key was found. It turns true
  // without any configuration too, so waiting on it ends.
  ASSERT_TRUE(world.RunUntil([&] { return api.credentialsLoaded(); }, 5));
  EXPECT_EQ(api.rzp_API_KEY, "");
}

}  // namespace
}  // namespace kv
