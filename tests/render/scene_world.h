#pragma once
// A World with one App showing a scene built by the test, for the window client's
// placement, touch and input tests.
#include <functional>
#include <string>

#include "platform/engine/engine.h"
#include "platform/world.h"

namespace kv::render::testing {

class SceneWorld {
 public:
  explicit SceneWorld(std::function<void(Engine&, Node&)> build) : app_(world_.AddApp("phone")) {
    app_.engine().RegisterScene("Test", [build](Engine& e, Node& root) { build(e, root); });
    app_.engine().SwitchSceneNow("Test");
  }
  World& world() { return world_; }
  App& app() { return app_; }
  Engine& engine() { return app_.engine(); }
  Node& Find(const std::string& name) {
    Node* n = engine().Find(name);
    if (!n) throw std::runtime_error("no node " + name);
    return *n;
  }

 private:
  World world_;
  App& app_;
};

// A child at a place with a size.
inline Node& AddPlaced(Node& parent, const std::string& name, Vec3 at, Vec2 size) {
  Node& n = parent.AddChild(name);
  n.SetLocalPosition(at);
  n.SetSize(size);
  return n;
}

}  // namespace kv::render::testing
