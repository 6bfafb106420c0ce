#include "platform/engine/node.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/engine/engine.h"

namespace kv {

namespace {
constexpr float kDegToRad = 3.14159265358979323846f / 180.0f;
}

float Vec3::Distance(Vec3 a, Vec3 b) {
  float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Vec3 Vec3::StepTowards(Vec3 current, Vec3 target, float max_delta) {
  Vec3 d = target - current;
  float dist = Distance(current, target);
  if (dist <= max_delta || dist == 0.0f) return target;
  return current + d * (max_delta / dist);
}

Vec3 Vec3::Lerp(Vec3 a, Vec3 b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return a + (b - a) * t;
}

bool Color::ParseHex(const std::string& text, Color& out) {
  std::string h = text;
  if (!h.empty() && h[0] == '#') h.erase(0, 1);
  if (h.size() != 6 && h.size() != 8) return false;
  for (char c : h)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  auto byte = [&](size_t i) { return static_cast<float>(std::stoi(h.substr(i, 2), nullptr, 16)) / 255.0f; };
  out = Color(byte(0), byte(2), byte(4), h.size() == 8 ? byte(6) : 1.0f);
  return true;
}

bool Bounds2D::Overlaps(const Bounds2D& o) const {
  Vec2 a0 = Min(), a1 = Max(), b0 = o.Min(), b1 = o.Max();
  return a0.x < b1.x && b0.x < a1.x && a0.y < b1.y && b0.y < a1.y;
}

// Points on the edge count as inside, unlike the strict comparisons in Overlaps.
bool Bounds2D::Contains(Vec2 p) const {
  Vec2 a0 = Min(), a1 = Max();
  return p.x >= a0.x && p.x <= a1.x && p.y >= a0.y && p.y <= a1.y;
}

Engine& Component::engine() const { return node_->engine(); }

bool Component::IsLive() const { return enabled && node_ && node_->visible_in_tree(); }

Node::Node(Engine& engine, std::string name) : engine_(engine), id_(engine.NextId()), name_(std::move(name)) {}

Node::~Node() = default;

bool Node::visible_in_tree() const {
  for (const Node* n = this; n; n = n->parent_)
    if (!n->active_) return false;
  return true;
}

Node* Node::Child(size_t index) const { return index < children_.size() ? children_[index].get() : nullptr; }

std::vector<Node*> Node::Children() const {
  std::vector<Node*> out;
  out.reserve(children_.size());
  for (auto& c : children_) out.push_back(c.get());
  return out;
}

Node& Node::AddChild(const std::string& name) {
  auto n = std::make_unique<Node>(engine_, name);
  Node& ref = *n;
  Adopt(std::move(n));
  return ref;
}

// A negative index, or one at or past the end, appends. Siblings may shift inside the vector, but
// Node pointers stay valid because the vector holds only unique_ptrs.
void Node::Adopt(std::unique_ptr<Node> child, int index) {
  child->parent_ = this;
  if (index < 0 || static_cast<size_t>(index) >= children_.size())
    children_.push_back(std::move(child));
  else
    children_.insert(children_.begin() + index, std::move(child));
}

std::unique_ptr<Node> Node::Detach(Node& child) {
  for (auto it = children_.begin(); it != children_.end(); ++it)
    if (it->get() == &child) {
      // Ownership must leave the slot before the erase, or erasing would delete the child.
      auto out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      return out;
    }
  return nullptr;
}

void Node::SetParent(Node* new_parent, bool keep_world) {
  if (!new_parent) new_parent = &engine_.Root();
  if (new_parent == parent_ || !parent_) return;
  if (&new_parent->engine() != &engine_) {
    engine_.Log("engine: cannot move " + name_ + " into another App's scene");
    return;
  }
  if (IsAncestorOf(*new_parent)) {
    engine_.Log("engine: cannot move " + name_ + " below its own descendant " + new_parent->name());
    return;
  }
  Vec3 world = position();
  float rot = rotation_z();
  Vec3 lossy = world_scale();
  auto self = parent_->Detach(*this);
  new_parent->Adopt(std::move(self));
  if (keep_world) {
    SetPosition(world);
    SetRotationZ(rot);
    Vec3 ps = new_parent->world_scale();
    auto div = [](float a, float b) { return b == 0.0f ? a : a / b; };
    local_scale_ = Vec3(div(lossy.x, ps.x), div(lossy.y, ps.y), div(lossy.z, ps.z));
  }
}

int Node::Order() const {
  if (!parent_) return 0;
  for (size_t i = 0; i < parent_->children_.size(); ++i)
    if (parent_->children_[i].get() == this) return static_cast<int>(i);
  return 0;
}

void Node::Reorder(int index) {
  if (!parent_) return;
  Node* p = parent_;
  auto self = p->Detach(*this);
  p->Adopt(std::move(self), std::max(0, index));
}

void Node::MoveLast() { Reorder(1 << 30); }
void Node::MoveFirst() { Reorder(0); }

Node* Node::Find(const std::string& path) const {
  const Node* cur = this;
  size_t start = 0;
  while (cur) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const Node* next = nullptr;
    if (part.empty()) {
      next = cur;  // tolerate "a//b" and a trailing '/'
    } else {
      for (auto& c : cur->children_)
        if (c->name_ == part && !c->destroyed_) {
          next = c.get();
          break;
        }
    }
    if (!next) return nullptr;
    cur = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // An empty path, or one of slashes only, never leaves this node and counts as not found.
  return cur == this ? nullptr : const_cast<Node*>(cur);
}

Node* Node::FindDeep(const std::string& name) const {
  for (auto& c : children_) {
    if (c->destroyed_) continue;
    if (c->name_ == name) return c.get();
    if (Node* d = c->FindDeep(name)) return d;
  }
  return nullptr;
}

bool Node::IsAncestorOf(const Node& other) const {
  for (const Node* n = &other; n; n = n->parent_)
    if (n == this) return true;
  return false;
}

std::string Node::Path() const {
  std::string p = name_;
  // Stops before the node that has no parent, so the scene root's name is left out.
  for (const Node* n = parent_; n && n->parent_; n = n->parent_) p = n->name_ + "/" + p;
  return p;
}

// With scale 2, rotation 90 and offset (5, 0), the point (1, 0) is scaled to (2, 0), turned to (0,
// 2) and moved to (5, 2).
Vec3 Node::ApplyLocal(Vec3 p) const {
  float x = p.x * local_scale_.x, y = p.y * local_scale_.y, z = p.z * local_scale_.z;
  float r = local_rotation_z_ * kDegToRad;
  float c = std::cos(r), s = std::sin(r);
  return Vec3(local_position_.x + c * x - s * y, local_position_.y + s * x + c * y, local_position_.z + z);
}

// Undoes ApplyLocal in reverse order: offset, rotation, scale. An axis with scale 0 has lost its
// coordinate, so it yields 0 instead of a division by zero.
Vec3 Node::UnapplyLocal(Vec3 p) const {
  float x = p.x - local_position_.x, y = p.y - local_position_.y, z = p.z - local_position_.z;
  float r = -local_rotation_z_ * kDegToRad;
  float c = std::cos(r), s = std::sin(r);
  float rx = c * x - s * y, ry = s * x + c * y;
  auto div = [](float a, float b) { return b == 0.0f ? 0.0f : a / b; };
  return Vec3(div(rx, local_scale_.x), div(ry, local_scale_.y), div(z, local_scale_.z));
}

Vec3 Node::LocalToWorld(Vec3 local) const {
  Vec3 p = local;
  for (const Node* n = this; n; n = n->parent_) p = n->ApplyLocal(p);
  return p;
}

Vec3 Node::WorldToLocal(Vec3 world) const {
  std::vector<const Node*> chain;
  for (const Node* n = this; n; n = n->parent_) chain.push_back(n);
  Vec3 p = world;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->UnapplyLocal(p);
  return p;
}

Vec3 Node::position() const { return parent_ ? parent_->LocalToWorld(local_position_) : local_position_; }

void Node::SetPosition(Vec3 world) { local_position_ = parent_ ? parent_->WorldToLocal(world) : world; }

float Node::rotation_z() const {
  float r = 0;
  for (const Node* n = this; n; n = n->parent_) r += n->local_rotation_z_;
  return r;
}

void Node::SetRotationZ(float world_degrees) {
  local_rotation_z_ = world_degrees - (parent_ ? parent_->rotation_z() : 0.0f);
}

Vec3 Node::world_scale() const {
  Vec3 s(1, 1, 1);
  for (const Node* n = this; n; n = n->parent_)
    s = Vec3(s.x * n->local_scale_.x, s.y * n->local_scale_.y, s.z * n->local_scale_.z);
  return s;
}

void Node::Attach(std::unique_ptr<Component> c) {
  c->node_ = this;
  c->id_ = engine_.NextId();
  components_.push_back(std::move(c));
}

}  // namespace kv
