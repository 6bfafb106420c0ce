// The small device services: analytics, push token, deep links, share sheet, the image
// loader (real HTTP GET with a cache) and the tween presets.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/engine/engine.h"
#include "platform/http/server.h"
#include "platform/services/image_loader.h"
#include "platform/services/services.h"
#include "platform/services/tween.h"
#include "platform/world.h"

namespace kv::services {
namespace {

// App a gets its own link_domain and b keeps the default. Each service is reached through Of(app),
// so what is done on a must not show on b.
TEST(Services, AnalyticsPushDeepLinksShare) {
  World world;
  App& a = world.AddApp("a", {{"link_domain", "https://kv.example"}});
  App& b = world.AddApp("b");
  auto& an = Analytics::Of(a);
  an.TrackEvent("sendOtpTap");
  an.TrackEvent("four_public_game_start", "playerCount", 3);
  EXPECT_EQ(an.Count("sendOtpTap"), 1);
  // ASSERT stops the test here, because the next two lines dereference the result.
  ASSERT_TRUE(an.Last("four_public_game_start"));
  EXPECT_EQ(an.Last("four_public_game_start")->param, "playerCount");
  EXPECT_EQ(an.Last("four_public_game_start")->value, 3);
  EXPECT_EQ(Analytics::Of(b).Events().size(), 0u);

  // The token must not arrive inside FetchToken: t1 is still empty right after the call and is
  // filled by the Step that follows.
  std::string t1, t2;
  PushMessaging::Of(a).FetchToken(a, [&](const std::string& t) { t1 = t; });
  EXPECT_TRUE(t1.empty());
  world.Step(0.1);
  PushMessaging::Of(a).FetchToken(a, [&](const std::string& t) { t2 = t; });
  world.Step(0.1);
  EXPECT_FALSE(t1.empty());
  EXPECT_EQ(t1, t2) << "one token per device";
  // Both calls count as requests although they gave the same token.
  EXPECT_EQ(PushMessaging::Of(a).token_requests(), 2);

  std::vector<std::string> got;
  DeepLinks::Of(a).on_link.AddListener([&](const std::string& u) { got.push_back(u); });
  // Listeners run inside Receive, which is why the link is checked with no Step in between.
  DeepLinks::Of(a).Receive("https://kv.example/app/joinroom?host=x&roomid=y");
  EXPECT_EQ(got.size(), 1u);
  std::string shortLink;
  DeepLinks::Of(a).BuildShortLink(a, "https://kv.example/app/joinroom?roomid=1", [&](bool ok, const std::string& l) {
    if (ok) shortLink = l;
  });
  bool refused = false;
  DeepLinks::Of(b).BuildShortLink(b, "https://x", [&](bool ok, const std::string&) { refused = !ok; });
  // One Step answers both short link calls, the one from a and the one from b.
  world.Step(0.1);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // link begins with this prefix.
  EXPECT_EQ(shortLink.rfind("https://kv.example/", 0), 0u);
  EXPECT_EQ(DeepLinks::Of(a).Resolve(shortLink).value_or(""), "https://kv.example/app/joinroom?roomid=1");
  EXPECT_TRUE(refused || b.settings().GetString("link_domain") != "");

  ShareSheet::Of(a).ShareText("join me", "org.telegram.messenger");
  ShareSheet::Of(a).ShareFile("/tmp/shared img.png");
  ASSERT_EQ(ShareSheet::Of(a).Requests().size(), 2u);
  EXPECT_EQ(ShareSheet::Of(a).Requests()[0].target_app, "org.telegram.messenger");
  EXPECT_EQ(ShareSheet::Of(a).Requests()[1].file_path, "/tmp/shared img.png");
}

TEST(Services, ImageLoaderFetchesOnceAndCaches) {
  // Atomic because the handler may run on a server thread while the test thread reads the count.
  // It goes up before the path is looked at, so a 404 counts as a hit too.
  std::atomic<int> hits{0};
  http::HttpServer server({}, http::Synchronous([&](const http::Request& r) {
    ++hits;
    http::Response resp;
    if (r.path == "/a.png") {
      resp.body = "PNGDATA";
      resp.content_type = "image/png";
    } else {
      resp.status = 404;
    }
    return resp;
  }));
  ASSERT_TRUE(server.Start());
  WorldOptions wo;
  wo.real_time = false;
  World world(wo);
  App& app = world.AddApp("p");
  auto& loader = ImageLoader::Of(app);
  std::vector<std::shared_ptr<const LoadedImage>> results;
  const std::string url = server.BaseUrl() + "/a.png";
  // All three loads are made before any Step, so the second and third find the first one still
  // waiting.
  for (int i = 0; i < 3; ++i) loader.Load(app, url, [&](auto img) { results.push_back(img); });
  // The fetch takes real time while callbacks need World steps, so each round does both. It gives
  // up after 400 rounds, about 2 seconds of sleep, without reporting it; the checks after each
  // call have to notice a short count.
  auto wait = [&](size_t n) {
    for (int i = 0; i < 400 && results.size() < n; ++i) {
      world.Step(0.01);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  wait(3);
  ASSERT_EQ(results.size(), 3u);
  for (auto& r : results) {
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->bytes, "PNGDATA");
  }
  EXPECT_EQ(hits.load(), 1) << "waiting requests share one fetch";
  // The fourth load is answered without asking the server, so the hit count stays at 1.
  loader.Load(app, url, [&](auto img) { results.push_back(img); });
  wait(4);
  EXPECT_EQ(hits.load(), 1) << "cached";
  EXPECT_TRUE(loader.Cached(url));

  // Missing picture and an address that is not fetched.
  std::shared_ptr<const LoadedImage> missing, elsewhere;
  loader.Load(app, server.BaseUrl() + "/missing.png", [&](auto img) {
    missing = img;
    results.push_back(img);
  });
  loader.Load(app, "https://elsewhere.example/x.png", [&](auto img) {
    elsewhere = img;
    results.push_back(img);
  });
  wait(6);
  ASSERT_TRUE(missing && elsewhere);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(elsewhere->ok);
  // One hit for a.png and one for missing.png; the https address never reached the server.
  EXPECT_EQ(hits.load(), 2) << "only the http address was fetched";
  EXPECT_TRUE(app.engine().LogContains("image loader: not fetched"));

  // Into a raw image, only while it is alive.
  Node& n = app.engine().CreateNode("photo");
  auto& raw = n.Add<TextureView>();
  bool alive = true;
  // The url is already cached, so a single Step is enough for the texture to be set. The predicate
  // lets the loader ask whether the target still exists before writing through the raw pointer.
  loader.LoadInto(app, url, &raw, [&] { return alive; });
  world.Step(0.01);
  EXPECT_EQ(raw.texture, url);
  server.Stop();
}

TEST(Services, TweenPresets) {
  World world;
  App& app = world.AddApp("p");
  Node& n = app.engine().CreateNode("indicator");
  // A loop count of -1 goes with a pulse that keeps running until StopTween, unlike the pop below,
  // which ends by itself.
  Tween& t = StartPulse(n, 1.5f, 0.5f);
  EXPECT_TRUE(t.running());
  EXPECT_EQ(t.loops, -1);
  world.RunFor(0.25);
  EXPECT_GT(n.local_scale().x, 1.0f);
  // Stopping also puts the scale back to 1, so a pulse cut off halfway leaves no enlarged node.
  StopTween(n);
  EXPECT_FALSE(t.running());
  EXPECT_EQ(n.local_scale().x, 1.0f);
  // Because the tween is reused, t and p are one object, and t describes the pop from here on.
  Tween& p = PlayPop(n, 0.2f);
  EXPECT_EQ(&p, &t) << "the node's tween is reused";
  // Half a second is longer than the 0.2 second pop, so it has ended and the scale is back at 1.
  world.RunFor(0.5);
  EXPECT_FALSE(p.running());
  EXPECT_FLOAT_EQ(n.local_scale().x, 1.0f);
}

}  // namespace
}  // namespace kv::services
