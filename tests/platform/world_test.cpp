// The World: Apps with separate state, worker tasks never inline, the virtual clock,
// settings per App.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv {
namespace {

// State<T>() hands out one object per App and type, created with these defaults when first asked
// for, so b reads an empty room although a has set one.
struct MatchContext {  // a "class-wide" value of a screen
  std::string gameRoomId;
  int howManyPlayers = 0;
};

// Counts its own frames, which shows whether a scene's controller is really being run.
class Counter : public Controller {
 public:
  void OnFrame() override { ++frames; }
  int frames = 0;
};

TEST(World, TwoAppsKeepSeparateState) {
  World world;
  App& a = world.AddApp("alice");
  App& b = world.AddApp("bob");
  a.State<MatchContext>().gameRoomId = "room-1";
  a.State<MatchContext>().howManyPlayers = 4;
  EXPECT_EQ(b.State<MatchContext>().gameRoomId, "");
  // The same address both times: the state is kept, not built anew on each call.
  EXPECT_EQ(&a.State<MatchContext>(), &a.State<MatchContext>());

  // Provided objects are found by type alone. Where nothing was provided, Find gives a null
  // pointer and Get throws.
  a.Provide(std::make_shared<int>(7));
  EXPECT_EQ(a.Get<int>(), 7);
  EXPECT_EQ(b.Find<int>(), nullptr);
  EXPECT_THROW(b.Get<int>(), std::runtime_error);

  a.engine().Log("only alice");
  EXPECT_TRUE(a.engine().LogContains("only alice"));
  EXPECT_FALSE(b.engine().LogContains("only alice"));
  EXPECT_NE(a.engine().persistent_folder(), b.engine().persistent_folder());

  // Both Apps register the scene but only a switches to it, so registering alone must leave b with
  // no current scene and no controller.
  for (App* app : {&a, &b}) {
    app->engine().RegisterScene("Main Menu", [](Engine& e, Node& root) { e.AddController<Counter>(root.AddChild("menu")); });
  }
  a.engine().SwitchSceneNow("Main Menu");
  int fired_a = 0, fired_b = 0;
  a.engine().After(&a, 1.0, [&] { ++fired_a; });
  // b's timer is due at 5 seconds and only 3 pass in this test, so it must not fire, whatever
  // happens to a's timer under the same key.
  b.engine().After(&a, 5.0, [&] { ++fired_b; });  // the same owner key in another App
  // Timers follow scaled time: the 2 seconds at scale 0 bring a's timer no nearer, and it fires
  // after the 1 second run at scale 1.
  a.engine().SetTimeScale(0);
  world.RunFor(2.0);
  EXPECT_EQ(fired_a, 0);
  EXPECT_EQ(fired_b, 0);
  a.engine().SetTimeScale(1);
  world.RunFor(1.0);
  EXPECT_EQ(fired_a, 1);
  EXPECT_EQ(b.engine().CurrentScene(), "");
  EXPECT_EQ(b.engine().FindController<Counter>(), nullptr);
  EXPECT_GT(a.engine().FindController<Counter>()->frames, 80);
}

TEST(World, WorkerTasksAndMainQueueNeverRunInsideTheCaller) {
  World world;
  App& app = world.AddApp("phone");
  std::vector<std::string> order;
  Dispatch d = app.dispatch();
  // Both tasks capture by reference, so order and d must outlive the Step that runs them.
  d.post_worker([&] {
    order.push_back("worker");
    d.post_main([&] { order.push_back("main"); });
  });
  order.push_back("caller");
  EXPECT_EQ(order, (std::vector<std::string>{"caller"}));
  // One Step is enough for both: the worker task runs first, and the main task it posts still runs
  // in that same Step.
  world.Step(0.01);
  EXPECT_EQ(order, (std::vector<std::string>{"caller", "worker", "main"}));
}

TEST(World, ClockAndRunUntil) {
  WorldOptions opt;
  // At 0.05 per frame, RunFor(1.0) is 20 frames and moves the clock by 1000 ms.
  opt.frame_dt = 0.05;
  World world(opt);
  App& app = world.AddApp("phone");
  int64_t start = world.NowMs();
  world.RunFor(1.0);
  EXPECT_EQ(world.NowMs() - start, 1000);
  // 0.05 has no exact binary form, so the summed engine time is compared with a tolerance.
  EXPECT_NEAR(app.engine().time(), 1.0, 1e-9);
  EXPECT_EQ(app.NowMs(), world.NowMs());

  bool flag = false;
  app.engine().After(&flag, 0.5, [&] { flag = true; });
  // RunUntil returns true once the condition holds, here after 0.5 of the 2 seconds allowed, and
  // false when the time runs out first.
  EXPECT_TRUE(world.RunUntil([&] { return flag; }, 2.0));
  EXPECT_FALSE(world.RunUntil([] { return false; }, 0.2));
}

// Three layers, the later winning: defaults, World-wide overrides, per-App overrides. For
// build_number they give 40, then 50, then 51.
TEST(World, SettingsDefaultsAndPerAppOverrides) {
  World world;
  App& a = world.AddApp("a");
  App& b = world.AddApp("b", {{"server_base", "http://127.0.0.1:9999"}, {"build_number", 41}});
  EXPECT_EQ(a.settings().GetInt("build_number"), 40);
  EXPECT_EQ(b.settings().GetInt("build_number"), 41);
  EXPECT_EQ(b.settings().GetString("server_base"), "http://127.0.0.1:9999");
  EXPECT_NE(a.settings().GetString("server_base"), b.settings().GetString("server_base"));
  for (const char* key : {"server_base", "gateway_base", "probe_url", "store_url", "rules_url", "terms_url",
                          "telegram_url", "whatsapp_url", "default_avatar_url", "link_domain"}) {
    EXPECT_FALSE(a.settings().GetString(key).empty()) << key;
  }
  // No secret is kept in the settings file.
  for (auto& [key, value] : a.settings().All().items()) {
    EXPECT_EQ(key.find("secret"), std::string::npos) << key;
    EXPECT_EQ(key.find("password"), std::string::npos) << key;
  }
  // World-wide overrides apply to every App, per-App ones win over them.
  WorldOptions opt;
  opt.settings_overrides = {{"probe_url", "http://127.0.0.1:1/probe"}, {"build_number", 50}};
  World other(opt);
  App& c = other.AddApp("c");
  // Two Apps may carry the same name. They get separate data folders, and FindApp returns the one
  // added first.
  App& d = other.AddApp("c", {{"build_number", 51}});
  EXPECT_EQ(c.settings().GetString("probe_url"), "http://127.0.0.1:1/probe");
  EXPECT_EQ(c.settings().GetInt("build_number"), 50);
  EXPECT_EQ(d.settings().GetInt("build_number"), 51);
  EXPECT_NE(c.DataRoot(), d.DataRoot());
  EXPECT_EQ(other.FindApp("c"), &c);

  // A World settings file replaces only the keys it has; a missing file keeps the defaults.
  auto file = std::filesystem::temp_directory_path() / "kv-world-settings-test.json";
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the World below reads the file.
  std::ofstream(file) << R"({"terms_url": "https://terms.test"})";
  WorldOptions with_file;
  with_file.settings_file = file.string();
  World filed(with_file);
  App& f = filed.AddApp("f");
  EXPECT_EQ(f.settings().GetString("terms_url"), "https://terms.test");
  EXPECT_EQ(f.settings().GetInt("build_number"), 40);
  std::filesystem::remove(file);
  with_file.settings_file = "/nonexistent/settings.json";
  World missing(with_file);
  EXPECT_EQ(missing.AddApp("m").settings().GetInt("build_number"), 40);

  // Reading a missing file directly does not throw. The Settings lack the key, so GetString
  // returns the fallback passed to it.
  Settings broken = Settings::FromFile("/nonexistent/settings.json");
  EXPECT_EQ(broken.GetString("server_base", "fallback"), "fallback");
}

// A small run whose outcome depends on the World's random source and its task order.
std::vector<uint64_t> RunOnce(uint64_t seed) {
  WorldOptions opt;
  opt.seed = seed;
  World world(opt);
  App& a = world.AddApp("a");
  App& b = world.AddApp("b");
  std::vector<uint64_t> out;
  // Both Apps draw from the one random source of the World, so the order in which their timers
  // fire decides which App gets which number.
  for (App* app : {&a, &b}) {
    app->engine().Every(app, 0.1, 0.1, [&world, &out, app] {
      uint64_t r = world.Rng()();
      // r is copied because the task runs after the timer's function has returned. Results are
      // added in the order the worker tasks run, so a change in task order shows up as well.
      app->dispatch().post_worker([&out, r] { out.push_back(r % 1000); });
    });
  }
  world.RunFor(1.0);
  return out;
}

TEST(World, SameSeedSameRun) {
  auto first = RunOnce(7);
  // Two Apps firing at 0.1, 0.2 and so on up to 1.0 make 10 entries each, 20 in all. A timer that
  // missed the last tick would show here.
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(RunOnce(7), first);
  // Without this check a World that ignored its seed would pass the one above.
  EXPECT_NE(RunOnce(8), first);
}

TEST(World, RemovedAppStopsAtTheEndOfTheStep) {
  World world;
  App& a = world.AddApp("a");
  world.AddApp("b");
  world.RemoveApp(a);
  // The App list is checked only after this Step, which completes the removal; the reference a is
  // not used again.
  world.Step(0.1);
  ASSERT_EQ(world.Apps().size(), 1u);
  EXPECT_EQ(world.Apps()[0]->Name(), "b");
}

}  // namespace
}  // namespace kv
