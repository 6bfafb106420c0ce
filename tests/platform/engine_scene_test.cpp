// Scenes and controllers: load at the end of the frame, lifecycle order, what ends with a
// scene, what is kept; instantiate and destroy.
#include <gtest/gtest.h>

#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv {
namespace {

using Journal = std::vector<std::string>;

class Recorder : public Controller {
 public:
  Recorder(Journal* j, std::string name) : j_(j), name_(std::move(name)) {}
  void OnCreated() override {
    // OnCreated of a scene's controller sees the whole scene, also nodes built after it.
    j_->push_back(name_ + ".OnCreated" + (engine().Find("last") ? "+" : "-"));
  }
  void OnFirstFrame() override { j_->push_back(name_ + ".OnFirstFrame"); }
  void OnFrame() override {
    ++updates;
    j_->push_back(name_ + ".OnFrame");
  }
  void OnEnded() override { j_->push_back(name_ + ".OnEnded"); }
  void OnBackground(bool p) override { j_->push_back(name_ + (p ? ".Pause" : ".Resume")); }
  int updates = 0;

 private:
  Journal* j_;
  std::string name_;
};

// Registers two scenes for the tests but loads neither; each test picks its starting scene.
// Members are destroyed in reverse order, which is what lets the journal outlive the world
// declared after it.
class EngineScene : public ::testing::Test {
 protected:
  Journal j;  // outlives the World: controllers write to it when they end
  World world;
  App& app = world.AddApp("phone");
  Engine& e = app.engine();

  void SetUp() override {
    // The "last" node is added after both controllers, so "Awake+" proves that the whole builder
    // ran before the first Awake. The Ludo scene has no such node, and its controller records
    // "Awake-".
    e.RegisterScene("Main Menu", [this](Engine& eng, Node& root) {
      eng.AddController<Recorder>(root.AddChild("lobby"), &j, "menu");
      eng.AddController<Recorder>(root.AddChild("wallet"), &j, "wallet");
      root.AddChild("last");
    });
    e.RegisterScene("Ludo", [this](Engine& eng, Node& root) {
      eng.AddController<Recorder>(root.AddChild("game"), &j, "game");
    });
  }
};

TEST_F(EngineScene, ControllersWakeAfterTheBuilderAndStartBeforeTheirFirstUpdateInCreationOrder) {
  e.SwitchSceneNow("Main Menu");
  EXPECT_EQ(j, (Journal{"menu.OnCreated+", "wallet.OnCreated+"}));
  j.clear();
  e.Frame(0.1);
  EXPECT_EQ(j, (Journal{"menu.OnFirstFrame", "menu.OnFrame", "wallet.OnFirstFrame", "wallet.OnFrame"}));
  EXPECT_EQ(e.CurrentScene(), "Main Menu");
}

TEST_F(EngineScene, SwitchSceneRunsAtTheEndOfTheFrameAndEndsTheOldScenesTimersAndRoutines) {
  e.SwitchSceneNow("Main Menu");
  auto* menu = e.FindController<Recorder>();
  ASSERT_NE(menu, nullptr);
  int fired = 0, routine_steps = 0, free_owner = 0;
  menu->After("Later", 1.0, [&] { ++fired; });
  e.After(&free_owner, 1.0, [&] { ++fired; });  // not a controller: ends with the scene too
  menu->RunRoutine([&]() -> Wait {
    ++routine_steps;
    return NextFrame();
  });
  Node* lobby = e.Find("lobby");
  ASSERT_NE(lobby, nullptr);

  e.SwitchScene("Ludo");
  EXPECT_EQ(e.CurrentScene(), "Main Menu");  // not yet
  j.clear();
  e.Frame(0.1);
  // Old controllers ran this frame, then ended in creation order, then the new one woke.
  EXPECT_EQ(j, (Journal{"menu.OnFirstFrame", "menu.OnFrame", "wallet.OnFirstFrame", "wallet.OnFrame", "menu.OnEnded",
                        "wallet.OnEnded", "game.OnCreated-"}));
  EXPECT_EQ(e.CurrentScene(), "Ludo");
  EXPECT_EQ(e.Find("lobby"), nullptr);
  EXPECT_EQ(e.FindController<Recorder>(), e.Controllers().front());
  int steps_at_load = routine_steps;
  for (int i = 0; i < 30; ++i) e.Frame(0.1);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(routine_steps, steps_at_load);
  EXPECT_EQ(e.RoutineCount(), 0u);

  // Every load creates a fresh screen.
  e.SwitchScene("Main Menu");
  e.Frame(0.1);
  e.SwitchScene("Main Menu");
  e.Frame(0.1);
  EXPECT_EQ(e.SceneSwitches(), 4);
  EXPECT_EQ(e.Controllers().size(), 2u);
}

TEST_F(EngineScene, UnknownSceneIsLoggedAndChangesNothing) {
  e.SwitchSceneNow("Main Menu");
  e.SwitchScene("Nowhere");
  e.Frame(0.1);
  EXPECT_EQ(e.CurrentScene(), "Main Menu");
  EXPECT_TRUE(e.LogContains("unknown scene Nowhere"));
}

class LoadsFromUpdate : public Controller {
 public:
  void OnFrame() override { engine().SwitchSceneNow("Ludo"); }
};

TEST_F(EngineScene, MisuseIsLoggedAndHarmless) {
  e.SwitchSceneNow("Main Menu");
  e.Destroy(e.Root());
  e.Frame(0.1);
  EXPECT_TRUE(e.LogContains("scene root cannot be destroyed"));
  Node* lobby = e.Find("lobby");
  ASSERT_NE(lobby, nullptr);
  e.MakePersistent(lobby->AddChild("deep"));
  EXPECT_TRUE(e.LogContains("only a top-level node"));

  // Loading at once from inside a frame becomes a load at the end of that frame.
  e.AddController<LoadsFromUpdate>(*lobby);
  e.Frame(0.1);
  EXPECT_EQ(e.CurrentScene(), "Ludo");
  EXPECT_TRUE(e.LogContains("SwitchSceneNow inside a frame"));
}

TEST_F(EngineScene, NodesKeptAcrossScenesKeepTheirControllersAndCalls) {
  e.SwitchSceneNow("Main Menu");
  Node& bridge = e.CreateNode("NativePluginManager");
  auto& keeper = e.AddController<Recorder>(bridge, &j, "bridge");
  e.MakePersistent(bridge);
  int fired = 0, kept_owner = 0;
  keeper.After(2.0, [&] { ++fired; });
  e.KeepAcrossScenes(&kept_owner);
  e.After(&kept_owner, 2.0, [&] { ++fired; });
  e.SwitchScene("Ludo");
  for (int i = 0; i < 25; ++i) e.Frame(0.1);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(e.Find("NativePluginManager"), &bridge);
  EXPECT_FALSE(keeper.IsDestroyed());
  EXPECT_GT(keeper.updates, 20);
}

TEST_F(EngineScene, BackgroundAndReturnReachEveryControllerOnceInOrder) {
  e.SwitchSceneNow("Main Menu");
  std::vector<bool> heard;
  e.on_background.AddListener([&](bool p) { heard.push_back(p); });
  j.clear();
  e.SetPaused(true);
  e.SetPaused(true);  // no change: no event
  e.SetPaused(false);
  EXPECT_EQ(j, (Journal{"menu.Pause", "wallet.Pause", "menu.Resume", "wallet.Resume"}));
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST_F(EngineScene, BackKeyIsDownForExactlyOneFrame) {
  // The key press is held back until the next frame begins, and the frame after that clears it.
  e.PressBack();
  EXPECT_FALSE(e.BackKeyDown());
  e.Frame(0.1);
  EXPECT_TRUE(e.BackKeyDown());
  e.Frame(0.1);
  EXPECT_FALSE(e.BackKeyDown());
}

// --- instantiate and destroy ---

TEST_F(EngineScene, CloneTreeCopiesTheSubtreeWithComponentsButNotListeners) {
  Node& tmpl = e.CreateNode("cell");
  tmpl.SetTag("Cell");
  tmpl.SetVisible(false);
  tmpl.SetLocalPosition({5, 6, 0});
  tmpl.Add<Label>().text = "hello";
  int clicks = 0;
  tmpl.Add<Button>().on_click.AddListener([&] { ++clicks; });
  Node& content = tmpl.AddChild("content");
  content.AddChild("label").Add<ImageView>().sprite = "Texture/winner";
  auto& scroll = tmpl.Add<ScrollArea>();
  scroll.content = &content;

  Node& list = e.CreateNode("list");
  Node& copy = e.CloneTree(tmpl, &list);
  EXPECT_EQ(copy.parent(), &list);
  EXPECT_EQ(copy.name(), "cell");
  EXPECT_EQ(copy.tag(), "Cell");
  EXPECT_FALSE(copy.visible());
  EXPECT_EQ(copy.local_position(), Vec3(5, 6, 0));
  EXPECT_EQ(copy.Get<Label>()->text, "hello");
  ASSERT_NE(copy.Find("content/label"), nullptr);
  EXPECT_EQ(copy.Find("content/label")->Get<ImageView>()->sprite, "Texture/winner");
  EXPECT_EQ(copy.Get<ScrollArea>()->content, copy.Find("content"));

  // The copy is independent of its template.
  copy.Get<Label>()->text = "changed";
  EXPECT_EQ(tmpl.Get<Label>()->text, "hello");
  copy.SetVisible(true);
  EXPECT_EQ(copy.Get<Button>()->on_click.ListenerCount(), 0u);
  EXPECT_TRUE(copy.Get<Button>()->Press());
  EXPECT_EQ(clicks, 0);
}

TEST_F(EngineScene, CloneTreeIntoTheTemplatesOwnSubtreeCopiesOnlyTheTemplate) {
  Node& list = e.CreateNode("list");
  list.AddChild("row").AddChild("label");
  Node& copy = e.CloneTree(list, list.Child(0));
  EXPECT_EQ(copy.parent(), list.Child(0));
  EXPECT_NE(copy.Find("row/label"), nullptr);
  EXPECT_EQ(copy.Find("row/label")->ChildCount(), 0u);
  EXPECT_EQ(list.Find("row")->ChildCount(), 2u);
}

TEST_F(EngineScene, DestroyRemovesTheSubtreeAtTheEndOfTheFrameOrAfterADelay) {
  e.SwitchSceneNow("Ludo");
  Node& a = e.CreateNode("a");
  Node& child = a.AddChild("child");
  e.AddController<Recorder>(child, &j, "child");
  Node& b = e.CreateNode("b");
  j.clear();

  e.Destroy(a);
  EXPECT_TRUE(a.IsDestroyed());
  EXPECT_EQ(e.Find("a"), nullptr);  // gone for lookups at once
  EXPECT_EQ(child.name(), "child");  // but the objects stay usable until the end of the frame
  e.Frame(0.1);
  EXPECT_NE(std::find(j.begin(), j.end(), "child.OnEnded"), j.end());
  EXPECT_EQ(e.Controllers().size(), 1u);

  e.Destroy(b, 0.5);
  Node& b_child = b.AddChild("bc");
  e.Destroy(b_child, 5.0);  // goes with its parent; the later request is dropped safely
  for (int i = 0; i < 4; ++i) e.Frame(0.1);
  EXPECT_EQ(e.Find("b"), &b);
  e.Frame(0.1);
  EXPECT_EQ(e.Find("b"), nullptr);
  for (int i = 0; i < 60; ++i) e.Frame(0.1);
}

TEST_F(EngineScene, DestroyingAControllersNodeEndsItsCallsAndRoutines) {
  Node& n = e.CreateNode("n");
  auto& c = e.AddController<Recorder>(n, &j, "n");
  int fired = 0, steps = 0;
  c.Every("Tick", 0.1, 0.1, [&] { ++fired; });
  c.RunRoutine([&]() -> Wait {
    ++steps;
    return NextFrame();
  });
  e.Frame(0.1);
  e.Destroy(n);
  e.Frame(0.1);
  int f = fired, s = steps;
  for (int i = 0; i < 10; ++i) e.Frame(0.1);
  EXPECT_EQ(fired, f);
  EXPECT_EQ(steps, s);
}

TEST_F(EngineScene, ControllerUpdatesOnlyWhileEnabledAndActive) {
  Node& n = e.CreateNode("n");
  auto& c = e.AddController<Recorder>(n, &j, "n");
  e.Frame(0.1);
  n.SetVisible(false);
  e.Frame(0.1);
  c.enabled = false;
  n.SetVisible(true);
  e.Frame(0.1);
  c.enabled = true;
  e.Frame(0.1);
  EXPECT_EQ(c.updates, 2);
}

// A phone logs a controller's exception and goes on; a test World asks for it to be
// rethrown so the test that caused it fails.
TEST(EngineControllers, ExceptionsAreLoggedOrRethrownAsTheWorldAsks) {
  struct Thrower : Controller {
    void OnFrame() override { throw std::runtime_error("boom"); }
  };
  for (bool rethrow : {false, true}) {
    WorldOptions o;
    o.rethrow_controller_errors = rethrow;
    World w(o);
    App& a = w.AddApp("a");
    a.engine().AddController<Thrower>(a.engine().CreateNode("t"));
    if (rethrow) {
      EXPECT_THROW(w.Step(0.1), std::runtime_error);
    } else {
      EXPECT_NO_THROW(w.Step(0.1));
      EXPECT_TRUE(a.engine().LogContains("engine: OnFrame failed: boom"));
    }
  }
}

// A posted continuation runs on the next frame only while its controller lives.
TEST(EngineControllers, PostToMainSkipsAControllerThatEnded) {
  World w;
  App& a = w.AddApp("a");
  struct Plain : Controller {};
  Node& n = a.engine().CreateNode("p");
  auto& c = a.engine().AddController<Plain>(n);
  Controller::Life life = c.life();
  int ran = 0;
  c.PostToMain([&] { ++ran; });
  w.Step(0.1);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(life.alive());
  // A scheduled call posts during the frame in which the node goes; the post is due in
  // the next frame, when its controller has ended.
  c.After(0.0, [&c, &ran] { c.PostToMain([&ran] { ran += 10; }); });
  a.engine().Destroy(n);
  w.Step(0.1);
  w.Step(0.1);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(life.alive());
}

}  // namespace
}  // namespace kv
