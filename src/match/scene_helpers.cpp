/*
 * Builds the picture and text nodes of the match screens: AddPanel and AddLabel both get a named,
 * placed and sized child from AddPlaced, then add one component and fill it in.
 */
#include "match/scene_helpers.h"

namespace kv::match {

namespace {

Node& AddPlaced(Node& parent, const std::string& name, Vec3 local, Vec2 size) {
  Node& n = parent.AddChild(name);
  n.SetLocalPosition(local);
  n.SetSize(size);
  return n;
}

}  // namespace

Node& AddPanel(Node& parent, const std::string& name, Vec3 local, Vec2 size, Color color, const std::string& sprite) {
  Node& n = AddPlaced(parent, name, local, size);
  auto& img = n.Add<ImageView>();
  img.color = color;
  img.sprite = sprite;
  return n;
}

// Returns the label component itself, where AddPanel returns the node.
Label& AddLabel(Node& parent, const std::string& name, Vec3 local, Vec2 size, const std::string& text, int font_size,
               Color color) {
  auto& t = AddPlaced(parent, name, local, size).Add<Label>();
  t.text = text;
  t.font_size = font_size;
  t.color = color;
  return t;
}

}  // namespace kv::match
