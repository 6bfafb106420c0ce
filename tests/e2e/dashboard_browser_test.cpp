// The operator's dashboard during a live run: a server process and two phone processes
// play a match over loopback; once it is paid, the dashboard's data shows the finished
// match to the operator key only, and a real headless browser (Debian's chromium) opens
// the page with the key in the address's fragment and takes a screenshot of its charts;
// with a wrong key it stays at the key form. The screenshots stay in the build folder
// (dashboard_shots/dashboard_live.png, dashboard_wrong_key.png).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/engine/capture.h"
#include "platform/http/client.h"
#include "sim/live_run.h"
#include "support/child_process.h"

namespace kv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// chromium on the PATH, or "".
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    for (const char* name : {"chromium", "chromium-browser"}) {
      fs::path p = fs::path(dir) / name;
      if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
    }
  return "";
}

http::ClientResult Get(http::HttpClient& client, const std::string& url, const std::string& authorization = "") {
  http::ClientRequest r;
  r.url = url;
  r.timeout = std::chrono::milliseconds(10000);
  if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
  std::promise<http::ClientResult> done;
  auto answer = done.get_future();
  client.Send(r, [&done](http::ClientResult res) { done.set_value(std::move(res)); });
  return answer.get();
}

// Runs a program with its output to log; killed after timeout_s. The exit status (128 +
// the signal that ended it), or -1 when it was killed for taking too long.
int RunProgram(const std::vector<std::string>& args, const std::string& log, int timeout_s) {
  ChildProcess program;
  std::string error;
  ChildOptions options;
  options.log_path = log;
  options.leak_checks = true;
  if (!program.Start(args, options, &error)) return -1;
  int status = program.Wait(timeout_s);
  if (status < 0) program.Stop(SIGKILL);
  return status;
}

int Pixels(const RgbImage& img, uint8_t r, uint8_t g, uint8_t b) {
  int n = 0;
  for (size_t i = 0; i + 2 < img.rgb.size(); i += 3) n += img.rgb[i] == r && img.rgb[i + 1] == g && img.rgb[i + 2] == b;
  return n;
}

TEST(DashboardBrowser, ALiveMatchShowsOnTheOperatorsDashboardInAHeadlessBrowser) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
  const std::string key = "dashboard-test-key-7f3c9a1e5b2d4c6f";
  const fs::path shots = fs::path(KV_BINARY_ROOT) / "dashboard_shots";
  fs::create_directories(shots);
  const fs::path shot = shots / "dashboard_live.png", refused_shot = shots / "dashboard_wrong_key.png";
  fs::remove(shot);
  fs::remove(refused_shot);

  sim::LiveOptions o;
  o.server_bin = std::string(KV_BINARY_ROOT) + "/apps/kavrel_server";
  o.phone_bin = std::string(KV_BINARY_ROOT) + "/apps/kavrel_phone";
  o.phones = 2;
  o.four_seat = 0;
  o.seconds = 1;  // one match: the phones stop after the match they are in
  o.speed = 10;
  o.think = 0.02;
  o.settle_seconds = 60;
  o.operator_key = key;

  Json data;
  int without_key = 0, wrong_key = 0, page_without_key = 0, browser = -2, refused_browser = -2;
  o.on_settled = [&](const std::string& base) {
    http::HttpClient client;
    without_key = Get(client, base + "/dashboard/data").status;
    wrong_key = Get(client, base + "/dashboard/data", "Bearer " + key + "x").status;
    page_without_key = Get(client, base + "/dashboard").status;
    // the snapshot is published once a second: wait for the paid match
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      auto r = Get(client, base + "/dashboard/data", "Bearer " + key);
      if (r.status == 200) data = Json::parse(r.body, nullptr, false);
      // the first answer after a pause is the last snapshot published ("{}" at first)
      const Json none = Json::object();
      const Json& matches = data.is_object() ? data.value("matches", none) : none;
      const Json& books = data.is_object() ? data.value("reconcile", none) : none;
      if (matches.value("finished", 0) >= 1 && books.value("ok", false)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // the key goes in the fragment: the page's script sends it as a header, the server never
    // sees it in an address
    fs::path profile = shots / "chromium-profile";
    auto browse = [&](const std::string& given, const fs::path& png, const std::string& log) {
      fs::remove_all(profile);  // a fresh profile: no session of an earlier run
      int status = RunProgram({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                               "--no-first-run", "--disable-extensions", "--disable-background-networking",
                               "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string(),
                               "--window-size=1400,900", "--virtual-time-budget=8000", "--screenshot=" + png.string(),
                               base + "/dashboard#key=" + given},
                              (shots / log).string(), 120);
      fs::remove_all(profile);
      return status;
    };
    browser = browse(key, shot, "chromium.log");
    refused_browser = browse(key + "-not-it", refused_shot, "chromium_wrong_key.log");
  };
  std::ostringstream out;
  sim::LiveResult r = sim::RunLive(o, out);
  EXPECT_TRUE(r.ok) << out.str();
  EXPECT_EQ(r.rooms_won, 1) << out.str();

  EXPECT_EQ(without_key, 401);
  EXPECT_EQ(wrong_key, 401);
  EXPECT_EQ(page_without_key, 401);
  ASSERT_TRUE(data.is_object()) << "no data answered to the operator key";
  EXPECT_EQ(data["matches"]["finished"], 1) << data.dump(2);
  EXPECT_EQ(data["matches"]["by_game"]["ludo"], 1) << data.dump(2);
  EXPECT_EQ(data["rooms"]["won"], 1) << data.dump(2);
  EXPECT_EQ(data["rooms"]["in_play"], 0) << data.dump(2);
  EXPECT_GE(data["requests"]["by_queue"]["gm_rq"]["done"].get<int64_t>(), 2) << data.dump(2);
  EXPECT_EQ(data["requests"]["by_queue"]["w_rq"]["done"], 1) << data.dump(2);
  EXPECT_EQ(data["ledger"]["ok"], true) << data.dump(2);
  EXPECT_EQ(data["ledger"]["fees"], 2) << data.dump(2);
  EXPECT_EQ(data["reconcile"]["ok"], true) << data.dump(2);

  ASSERT_EQ(browser, 0) << "chromium failed; see " << (shots / "chromium.log");
  RgbImage img;
  std::string why;
  ASSERT_TRUE(ReadPng(shot.string(), img, &why)) << why;
  EXPECT_EQ(img.width, 1400);
  EXPECT_EQ(img.height, 900);
  // the dashboard itself, not the key form: its background, and the bars of the matches
  // chart (drawn only from the data answered to the session the key opened)
  EXPECT_GT(Pixels(img, 0x10, 0x18, 0x20), 1400 * 900 / 4);
  EXPECT_GT(Pixels(img, 0x00, 0xb8, 0x94), 50) << "no bar of the matches chart in " << shot;
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < img.rgb.size(); i += 3)
    colours.insert(static_cast<uint32_t>(img.rgb[i]) << 16 | static_cast<uint32_t>(img.rgb[i + 1]) << 8 | img.rgb[i + 2]);
  EXPECT_GT(colours.size(), 100u) << "a nearly blank screenshot";

  // a wrong key in the fragment leaves the browser at the key form: no figures, no chart
  ASSERT_EQ(refused_browser, 0) << "chromium failed; see " << (shots / "chromium_wrong_key.log");
  RgbImage refused;
  ASSERT_TRUE(ReadPng(refused_shot.string(), refused, &why)) << why;
  EXPECT_GT(Pixels(refused, 0x10, 0x18, 0x20), 1400 * 900 / 2);
  EXPECT_EQ(Pixels(refused, 0x00, 0xb8, 0x94), 0) << refused_shot;
  std::cout << "dashboard screenshot: " << shot.string() << std::endl;
}

}  // namespace
}  // namespace kv::testing
