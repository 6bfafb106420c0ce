#pragma once
// Scene graph of the engine layer: named nodes with a tag, an active flag, a parent and
// children, a 2D transform (position as a 3-vector, rotation about the screen axis, scale)
// and a rectangle size for user-interface nodes. Components hang off nodes by type.
//
// Ownership: a node owns its children and its components. Nodes are created through
// Engine::CreateNode / Node::AddChild and destroyed through Engine::Destroy (end of frame
// or after a delay); raw Node* stay valid until then. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class Engine;
class Node;

struct Vec2 {
  float x = 0, y = 0;
  Vec2() = default;
  Vec2(float x_, float y_) : x(x_), y(y_) {}
  Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
  Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
  Vec2 operator*(float s) const { return {x * s, y * s}; }
  bool operator==(const Vec2&) const = default;
};

struct Vec3 {
  float x = 0, y = 0, z = 0;
  Vec3() = default;
  Vec3(float x_, float y_, float z_ = 0) : x(x_), y(y_), z(z_) {}
  Vec3 operator+(Vec3 o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec3 operator-(Vec3 o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
  bool operator==(const Vec3&) const = default;
  // Distance between two points (all three axes).
  static float Distance(Vec3 a, Vec3 b);
  // Moves current towards target by at most max_delta (never past it).
  static Vec3 StepTowards(Vec3 current, Vec3 target, float max_delta);
  static Vec3 Lerp(Vec3 a, Vec3 b, float t);  // t clamped to 0..1
};

struct Color {
  float r = 1, g = 1, b = 1, a = 1;
  Color() = default;
  Color(float r_, float g_, float b_, float a_ = 1) : r(r_), g(g_), b(b_), a(a_) {}
  bool operator==(const Color&) const = default;
  static Color White() { return {1, 1, 1, 1}; }
  static Color Black() { return {0, 0, 0, 1}; }
  static Color Clear() { return {0, 0, 0, 0}; }
  // "#RRGGBB" or "#RRGGBBAA" (the '#' optional). False, and out untouched, on bad input.
  static bool ParseHex(const std::string& text, Color& out);
};

// Axis-aligned rectangle in world units.
struct Bounds2D {
  Vec2 center;
  Vec2 size;
  Vec2 Min() const { return {center.x - size.x / 2, center.y - size.y / 2}; }
  Vec2 Max() const { return {center.x + size.x / 2, center.y + size.y / 2}; }
  // True when the two rectangles share a region of positive area (touching edges do not count).
  bool Overlaps(const Bounds2D& o) const;
  bool Contains(Vec2 p) const;
};

// Base of every component. Plain values are public fields; values that are clamped or
// that notify listeners are set through methods.
class Component {
 public:
  virtual ~Component() = default;
  Node& node() const { return *node_; }
  Engine& engine() const;
  // Unique per Engine; given when the component is added to a node.
  uint64_t id() const { return id_; }
  // A disabled component keeps its values but does nothing (no clicks, no physics, no playback).
  bool enabled = true;
  // Enabled and on a node that is active in the hierarchy.
  bool IsLive() const;

  // What the engine's frame does with this component (saves a type test per component).
  enum class FrameRole { None, Tween, Video, Body, Collider, Layout };
  virtual FrameRole frame_role() const { return FrameRole::None; }

  // Deep copy for Engine::CloneTree. Listeners of events are not copied.
  virtual std::unique_ptr<Component> Clone() const = 0;
  // Called on a copy made by CloneTree: map turns a node of the template subtree into its
  // copy (other nodes map to themselves), so references into the subtree can follow.
  virtual void RemapNodes(const std::function<Node*(Node*)>& map) { (void)map; }

 private:
  friend class Node;
  Node* node_ = nullptr;
  uint64_t id_ = 0;
};

// Helper base that implements Clone with the copy constructor.
template <class Derived, class Base = Component>
class ComponentOf : public Base {
 public:
  std::unique_ptr<Component> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

class Node {
 public:
  Node(Engine& engine, std::string name);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Engine& engine() const { return engine_; }
  // Unique per Engine, never reused.
  uint64_t id() const { return id_; }

  const std::string& name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  // empty unless set.
  const std::string& tag() const { return tag_; }
  void SetTag(std::string tag) { tag_ = std::move(tag); }
  bool HasTag(const std::string& tag) const { return tag_ == tag; }

  // Own flag, and the effective one (this node and all its ancestors active).
  bool visible() const { return active_; }
  bool visible_in_tree() const;
  void SetVisible(bool active) { active_ = active; }

  // --- hierarchy ---
  Node* parent() const { return parent_; }
  size_t ChildCount() const { return children_.size(); }
  Node* Child(size_t index) const;
  std::vector<Node*> Children() const;
  // A new child at the end of the children list.
  Node& AddChild(const std::string& name);
  // Moves this node under new_parent (nullptr: the scene root). With keep_world the
  // world position, rotation and scale are kept; otherwise the local values are.
  void SetParent(Node* new_parent, bool keep_world = true);
  int Order() const;
  void Reorder(int index);
  void MoveLast();
  void MoveFirst();
  // Direct child by name, or a descendant by path "a/b/c" relative to this node (inactive
  // nodes included). nullptr when absent.
  Node* Find(const std::string& path) const;
  // First descendant (depth first, in child order) with this name, this node excluded.
  Node* FindDeep(const std::string& name) const;
  // True when this node is ancestor (or equal) of other.
  bool IsAncestorOf(const Node& other) const;
  // "root/child/this" from the top-most ancestor below the scene root.
  std::string Path() const;

  // --- transform (2D: rotation is about the screen axis, in degrees) ---
  Vec3 local_position() const { return local_position_; }
  void SetLocalPosition(Vec3 p) { local_position_ = p; }
  Vec3 position() const;  // world position
  void SetPosition(Vec3 world);
  float local_rotation_z() const { return local_rotation_z_; }
  void SetLocalRotationZ(float degrees) { local_rotation_z_ = degrees; }
  float rotation_z() const;  // world rotation in degrees
  void SetRotationZ(float world_degrees);
  Vec3 local_scale() const { return local_scale_; }
  void SetLocalScale(Vec3 s) { local_scale_ = s; }
  Vec3 world_scale() const;  // product of the scales up the hierarchy
  // Rectangle size of a user-interface node, in local units (width, height).
  Vec2 size() const { return size_; }
  void SetSize(Vec2 s) { size_ = s; }
  // Converts between this node's local space and world space.
  Vec3 LocalToWorld(Vec3 local) const;
  Vec3 WorldToLocal(Vec3 world) const;

  // --- components ---
  template <class T, class... Args>
  T& Add(Args&&... args) {
    auto c = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *c;
    Attach(std::move(c));
    return ref;
  }
  // First component that is a T (or derives from it), or nullptr.
  template <class T>
  T* Get() const {
    for (auto& c : components_)
      if (auto* p = dynamic_cast<T*>(c.get())) return p;
    return nullptr;
  }
  template <class T>
  std::vector<T*> GetAll() const {
    std::vector<T*> out;
    for (auto& c : components_)
      if (auto* p = dynamic_cast<T*>(c.get())) out.push_back(p);
    return out;
  }
  // This node first, then its ancestors.
  template <class T>
  T* FindAbove() const {
    for (const Node* n = this; n; n = n->parent_)
      if (auto* p = n->Get<T>()) return p;
    return nullptr;
  }
  // This node first, then descendants depth first (inactive included).
  template <class T>
  T* FindBelow() const {
    if (auto* p = Get<T>()) return p;
    for (auto& ch : children_)
      if (auto* p = ch->FindBelow<T>()) return p;
    return nullptr;
  }
  template <class T>
  std::vector<T*> FindAllBelow() const {
    std::vector<T*> out;
    CollectInChildren<T>(out);
    return out;
  }
  // Removes (and deletes) the first component that is a T. False when none.
  template <class T>
  bool Remove() {
    for (auto it = components_.begin(); it != components_.end(); ++it)
      if (dynamic_cast<T*>(it->get())) {
        components_.erase(it);
        return true;
      }
    return false;
  }
  const std::vector<std::unique_ptr<Component>>& Components() const { return components_; }

  // Set by Engine::Destroy once the node is due to go; it is removed at the end of a frame.
  bool IsDestroyed() const { return destroyed_; }

 private:
  friend class Engine;
  template <class T>
  void CollectInChildren(std::vector<T*>& out) const {
    for (auto& c : components_)
      if (auto* p = dynamic_cast<T*>(c.get())) out.push_back(p);
    for (auto& ch : children_) ch->CollectInChildren<T>(out);
  }
  void Attach(std::unique_ptr<Component> c);
  std::unique_ptr<Node> Detach(Node& child);
  void Adopt(std::unique_ptr<Node> child, int index = -1);
  // Applies this node's own local transform (scale, then rotation, then offset) to p.
  Vec3 ApplyLocal(Vec3 p) const;
  Vec3 UnapplyLocal(Vec3 p) const;

  Engine& engine_;
  uint64_t id_;
  std::string name_;
  std::string tag_;
  bool active_ = true;
  bool destroyed_ = false;
  Node* parent_ = nullptr;
  std::vector<std::unique_ptr<Node>> children_;
  std::vector<std::unique_ptr<Component>> components_;
  Vec3 local_position_;
  float local_rotation_z_ = 0;
  Vec3 local_scale_{1, 1, 1};
  Vec2 size_{100, 100};
};

}  // namespace kv
