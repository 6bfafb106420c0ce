#pragma once
// Plane geometry of the window client: rectangles and 2D affine maps in scene units
// (the screen's bottom-left corner at the origin, y up, as the scenes are laid out).
#include <algorithm>
#include <array>
#include <cmath>

#include "platform/engine/node.h"

namespace kv::render {

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x0 <= x1, y0 <= y1 for a non-empty rectangle
  static Rect Centred(Vec2 c, Vec2 size) { return {c.x - size.x / 2, c.y - size.y / 2, c.x + size.x / 2, c.y + size.y / 2}; }
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  Vec2 centre() const { return {(x0 + x1) / 2, (y0 + y1) / 2}; }
  bool empty() const { return !(x1 > x0 && y1 > y0); }
  bool Contains(Vec2 p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
  Rect Intersect(const Rect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  Rect Inset(float dx, float dy) const { return {x0 + dx, y0 + dy, x1 - dx, y1 - dy}; }
  bool Covers(const Rect& o) const { return x0 <= o.x0 && y0 <= o.y0 && x1 >= o.x1 && y1 >= o.y1; }
};

// p' = (a x + c y + tx, b x + d y + ty).
struct Affine {
  float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  Vec2 Apply(Vec2 p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  // This map after `inner`: (this ∘ inner)(p) = this(inner(p)).
  Affine After(const Affine& in) const {
    return {a * in.a + c * in.b, b * in.a + d * in.b, a * in.c + c * in.d, b * in.c + d * in.d,
            a * in.tx + c * in.ty + tx, b * in.tx + d * in.ty + ty};
  }
  float Determinant() const { return a * d - b * c; }
  // The inverse map; the identity for a degenerate map (a node scaled to zero).
  Affine Inverse() const {
    float det = Determinant();
    if (std::fabs(det) < 1e-12f) return {};
    float ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
    return {ia, ib, ic, id, -(ia * tx + ic * ty), -(ib * tx + id * ty)};
  }
  static Affine Translate(Vec2 t) { return {1, 0, 0, 1, t.x, t.y}; }
  // A node's own local transform as the engine applies it: scale, then rotation, then offset.
  static Affine OfNode(const Node& n) {
    constexpr float kDegToRad = 3.14159265358979323846f / 180.0f;
    Vec3 s = n.local_scale();
    Vec3 p = n.local_position();
    float r = n.local_rotation_z() * kDegToRad;
    float cs = std::cos(r), sn = std::sin(r);
    return {cs * s.x, sn * s.x, -sn * s.y, cs * s.y, p.x, p.y};
  }
  // True when the map keeps axis-aligned rectangles axis-aligned (turns of 0, 90, 180, 270 degrees).
  bool AxisAligned() const {
    return (std::fabs(b) < 1e-4f && std::fabs(c) < 1e-4f) || (std::fabs(a) < 1e-4f && std::fabs(d) < 1e-4f);
  }
};

// The four corners of r under m, counter-clockwise from the bottom-left corner of r.
inline std::array<Vec2, 4> Corners(const Affine& m, const Rect& r) {
  return {m.Apply({r.x0, r.y0}), m.Apply({r.x1, r.y0}), m.Apply({r.x1, r.y1}), m.Apply({r.x0, r.y1})};
}

// Axis-aligned bounds of r under m.
inline Rect BoundsOf(const Affine& m, const Rect& r) {
  auto q = Corners(m, r);
  Rect out{q[0].x, q[0].y, q[0].x, q[0].y};
  for (const Vec2& p : q) {
    out.x0 = std::min(out.x0, p.x);
    out.y0 = std::min(out.y0, p.y);
    out.x1 = std::max(out.x1, p.x);
    out.y1 = std::max(out.y1, p.y);
  }
  return out;
}

}  // namespace kv::render
