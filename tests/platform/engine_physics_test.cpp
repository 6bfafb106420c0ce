// 2D physics events: overlap-based enter/exit also for nodes moved by position, tags of
// the other node, bodies falling under gravity onto a collider.
#include <gtest/gtest.h>

#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv {
namespace {

// A token's trigger script: counts the blocks it lands on, ignores everything else.
class TokenScript : public Controller {
 public:
  void OnOverlapBegin(Collider& other) override {
    all.push_back(other.node().name());
    if (other.node().HasTag("Block")) blocks.push_back(other.node().name());
  }
  void OnOverlapEnd(Collider& other) override { exits.push_back(other.node().name()); }
  std::vector<std::string> all, blocks, exits;
};

class BirdScript : public Controller {
 public:
  void OnContactBegin(const Contact& c) override {
    hits.push_back(c.node->name());
    hit_speed = c.relative_velocity.y;
  }
  std::vector<std::string> hits;
  float hit_speed = 0;
};

class EnginePhysics : public ::testing::Test {
 protected:
  World world;
  App& app = world.AddApp("phone");
  Engine& e = app.engine();

  Node& Box(const std::string& name, Vec3 pos, Vec2 size, const std::string& tag = "") {
    Node& n = e.CreateNode(name);
    n.SetPosition(pos);
    n.SetSize(size);
    n.SetTag(tag);
    n.Add<BoxCollider>();
    return n;
  }
};

TEST_F(EnginePhysics, TokenMovedByPositionOntoABlockRaisesTriggerEnterOnce) {
  Node& block = Box("block7", {100, 0, 0}, {40, 40}, "Block");
  block.Get<BoxCollider>()->overlap_only = true;
  auto& block_body = block.Add<Body>();
  block_body.kind = BodyKind::Static;
  Box("safeMark", {200, 0, 0}, {40, 40}, "Safe").Get<BoxCollider>()->overlap_only = true;

  Node& token = Box("redPlayerI", {0, 0, 0}, {30, 30});
  token.Add<Body>().kind = BodyKind::Kinematic;
  auto& script = e.AddController<TokenScript>(token);
  std::vector<std::string> block_side;
  block.Get<BoxCollider>()->on_overlap_begin.AddListener(
      [&](Collider& other) { block_side.push_back(other.node().name()); });

  e.Frame(0.1);
  EXPECT_TRUE(script.all.empty());

  token.SetPosition({100, 0, 0});  // a jump, as a token walk does
  e.Frame(0.1);
  e.Frame(0.1);  // staying on it raises nothing more
  EXPECT_EQ(script.blocks, (std::vector<std::string>{"block7"}));
  EXPECT_EQ(block_side, (std::vector<std::string>{"redPlayerI"}));

  token.SetPosition({200, 0, 0});  // onto a node with another tag
  e.Frame(0.1);
  EXPECT_EQ(script.blocks, (std::vector<std::string>{"block7"}));
  EXPECT_EQ(script.all, (std::vector<std::string>{"block7", "safeMark"}));
  EXPECT_EQ(script.exits, (std::vector<std::string>{"block7"}));

  token.SetPosition({100, 0, 0});  // back again: a new enter
  e.Frame(0.1);
  EXPECT_EQ(script.blocks, (std::vector<std::string>{"block7", "block7"}));
}

TEST_F(EnginePhysics, NoEventsWithoutABodyTouchingEdgesOrWhileFrozen) {
  Node& a = Box("a", {0, 0, 0}, {10, 10});
  Node& b = Box("b", {5, 0, 0}, {10, 10});
  b.Get<BoxCollider>()->overlap_only = true;
  auto& sa = e.AddController<TokenScript>(a);
  e.Frame(0.1);
  EXPECT_TRUE(sa.all.empty());  // neither has a rigid body

  auto& body = a.Add<Body>();
  body.kind = BodyKind::Static;
  a.SetPosition({15, 0, 0});  // edges touch only
  e.Frame(0.1);
  EXPECT_TRUE(sa.all.empty());

  e.SetTimeScale(0);  // physics does not step while time is frozen
  a.SetPosition({6, 0, 0});
  e.Frame(0.1);
  EXPECT_TRUE(sa.all.empty());
  e.SetTimeScale(1);
  e.Frame(0.1);
  EXPECT_EQ(sa.all, (std::vector<std::string>{"b"}));

  // A disabled collider ends the overlap silently; enabling it again enters again.
  b.Get<BoxCollider>()->enabled = false;
  e.Frame(0.1);
  b.Get<BoxCollider>()->enabled = true;
  e.Frame(0.1);
  EXPECT_EQ(sa.all, (std::vector<std::string>{"b", "b"}));
  EXPECT_TRUE(sa.exits.empty());
}

TEST_F(EnginePhysics, DynamicBodyFallsUnderGravityAndCollidesWithTheGround) {
  Box("ground", {0, -100, 0}, {1000, 20});
  Node& bird = Box("bird", {0, 0, 0}, {10, 10});
  auto& rb = bird.Add<Body>();
  rb.gravity_scale = 10;
  auto& script = e.AddController<BirdScript>(bird);
  int frames = 0;
  while (script.hits.empty() && frames < 200) {
    e.Frame(0.02);
    ++frames;
  }
  ASSERT_EQ(script.hits, (std::vector<std::string>{"ground"}));
  EXPECT_GT(script.hit_speed, 0);  // the ground comes up towards the falling bird
  EXPECT_LT(rb.velocity.y, 0);

  rb.kind = BodyKind::Static;
  Vec3 p = bird.position();
  e.Frame(0.1);
  EXPECT_EQ(bird.position(), p);
}

TEST_F(EnginePhysics, ColliderBoundsFollowScaleOffsetAndQuarterTurns) {
  Node& n = Box("n", {10, 10, 0}, {20, 10});
  auto* box = n.Get<BoxCollider>();
  n.SetLocalScale({2, 1, 1});
  box->offset = {1, 0};
  Bounds2D b = box->bounds();
  EXPECT_FLOAT_EQ(b.center.x, 12);
  EXPECT_FLOAT_EQ(b.size.x, 40);
  EXPECT_FLOAT_EQ(b.size.y, 10);
  n.SetLocalScale({1, 1, 1});
  n.SetLocalRotationZ(90);
  box->size = {20, 10};
  b = box->bounds();
  EXPECT_FLOAT_EQ(b.size.x, 10);
  EXPECT_FLOAT_EQ(b.size.y, 20);
}

TEST_F(EnginePhysics, DestroyedColliderLeavesNoStalePair) {
  Node& block = Box("block", {0, 0, 0}, {10, 10}, "Block");
  block.Get<BoxCollider>()->overlap_only = true;
  Node& token = Box("token", {0, 0, 0}, {10, 10});
  token.Add<Body>().kind = BodyKind::Kinematic;
  auto& script = e.AddController<TokenScript>(token);
  e.Frame(0.1);
  e.Destroy(block);
  e.Frame(0.1);
  Node& again = Box("block", {0, 0, 0}, {10, 10}, "Block");
  again.Get<BoxCollider>()->overlap_only = true;
  e.Frame(0.1);
  EXPECT_EQ(script.blocks.size(), 2u);
}

}  // namespace
}  // namespace kv
