// The SMS provider's sink: each one-time code is POSTed to the provider's endpoint (a
// local HTTP server here) with the provider's key, and the code it carries signs the
// number in; refusals and an unreachable provider are counted and logged, and no log
// line ever holds the code or the number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/auth/http_sms_sink.h"
#include "platform/http/server.h"

namespace kv::auth {
namespace {

// Runs the SMS sink against a local HTTP server that records requests and answers with a settable
// status. One test follows a code from the verification request into the POST body and back into a
// sign-in, then has the provider refuse and go away, and reads the counters and log lines last.
// The other feeds in settings that cannot work and sends through a sink left without an address.
// Sending goes on in the background, so the first test polls the sink's counters before it looks
// at the results.
struct Provider {
  int status = 200;
  std::mutex mu;
  std::vector<http::Request> seen;
  // Declared after the status, mutex and list its handler uses, so they are built before the
  // server and destroyed after it.
  http::HttpServer server{http::ServerOptions{}, http::Synchronous([this](const http::Request& r) {
                            std::lock_guard<std::mutex> lock(mu);
                            seen.push_back(r);
                            http::Response res;
                            res.status = status;
                            // The reply repeats the request body, code and number included, so a
                            // sink that logged the reply would fail the log checks.
                            res.body = R"({"echo":)" + nlohmann::json(r.body).dump() + "}";
                            return res;
                          })};
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size();
  }
};

// Polls up to 500 times, 10 ms apart, so for about five seconds. The last call counts a condition
// that came true during the final sleep.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

std::string CodeOf(const std::string& text) { return text.substr(text.size() - 6); }

TEST(HttpSmsSink, TheCodeGoesToTheProviderWithItsKeyAndSignsTheNumberIn) {
  Provider provider;
  ASSERT_TRUE(provider.server.Start());
  auto dir = std::filesystem::temp_directory_path() / ("kv_sms_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The file ends in a newline but the expected header does not, so reading the key has to strip
  // it.
  std::ofstream(dir / "sms.key") << "provider-key-0123\n";
  std::vector<std::string> warnings;
  auto settings = HttpSmsSettings::FromJson(
      {{"auth_sms_url", provider.server.BaseUrl() + "/v2/sms"}, {"auth_sms_key_file", (dir / "sms.key").string()}},
      &warnings);
  // Gone before the sink exists: the key must already be in the settings.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(warnings.empty());
  auto sink = std::make_shared<HttpSmsSink>(settings);
  AuthSettings as;
  as.token_key = "test-key-0123456789abcdef";
  int64_t now = 1767225600000;
  AuthService svc(as, [&now] { return now; }, sink);

  const std::string phone = "+919800000001";
  auto vid = svc.StartPhoneVerification(phone, nullptr);
  ASSERT_TRUE(vid);
  ASSERT_TRUE(WaitFor([&] { return sink->Delivered() == 1; }));
  ASSERT_EQ(provider.Count(), 1u);
  const http::Request& r = provider.seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v2/sms");
  EXPECT_EQ(r.Header("authorization"), "Bearer provider-key-0123");
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body["to"], phone);
  std::string code = CodeOf(body["text"].get<std::string>());
  EXPECT_TRUE(svc.SignInWithPhoneCode(*vid, code).ok);

  // the provider refuses, then cannot be reached at all
  provider.status = 500;
  // The service reads this variable as its clock; a minute on, the same number may ask again.
  now += 60'000;
  ASSERT_TRUE(svc.StartPhoneVerification(phone, nullptr));
  ASSERT_TRUE(WaitFor([&] { return sink->Failed() == 1; }));
  provider.server.Stop();
  now += 60'000;
  ASSERT_TRUE(svc.StartPhoneVerification(phone, nullptr));
  ASSERT_TRUE(WaitFor([&] { return sink->Failed() == 2; }));
  EXPECT_EQ(sink->Delivered(), 1u);

  auto lines = sink->TakeLogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "sms: a code was handed to the provider (200)");
  EXPECT_EQ(lines[1], "sms: the provider refused a code (500)");
  // Only the start is compared, since the text in the brackets depends on how the connection
  // failed.
  EXPECT_EQ(lines[2].rfind("sms: the provider cannot be reached (", 0), 0u) << lines[2];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    // Searched without +91, so a number logged in its national form is found too.
    EXPECT_EQ(line.find("9800000001"), std::string::npos) << line;
  }
  for (const auto& line : svc.LogLines()) EXPECT_EQ(line.find(code), std::string::npos) << line;
}

TEST(HttpSmsSink, SettingsThatCannotWorkAreNamedAndNothingIsSent) {
  // Each case breaks one setting only, since exactly one warning is expected.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"auth_sms_url", "ftp://provider/sms"}}, "auth_sms_url is not an http:// address"},
      {{{"auth_sms_url", "http://127.0.0.1:1/sms"}, {"auth_sms_key_file", "/nonexistent/sms.key"}},
       "cannot read the SMS provider's key file /nonexistent/sms.key"},
      {{{"auth_sms_timeout_ms", -5}}, "auth_sms_timeout_ms takes a whole number"},
  };
  for (const auto& [json, warning] : cases) {
    std::vector<std::string> warnings;
    HttpSmsSettings::FromJson(json, &warnings);
    ASSERT_EQ(warnings.size(), 1u) << json.dump();
    EXPECT_EQ(warnings[0].rfind(warning, 0), 0u) << warnings[0];
  }
  HttpSmsSink sink(HttpSmsSettings::FromJson({{"auth_sms_url", "ftp://provider/sms"}}, nullptr));
  sink.Send("+919800000001", "Your Kavrel code is 123456");
  // Checked without waiting: with no address the failure is counted inside Send.
  EXPECT_EQ(sink.Failed(), 1u);
  auto lines = sink.TakeLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "sms: no provider address set; a code was not sent");
}

}  // namespace
}  // namespace kv::auth
