/*
 * Turns a laid-out scene into Dear ImGui draw commands, and draws the host's spinner, input bar
 * and toast in a separate pass. PaintScene walks the placement in order, so a later entry covers
 * an earlier one, and hands each enabled component to its paint function through a shared Canvas,
 * which turns scene units into window pixels. FindGround belongs before PaintScene: its result
 * goes into Overlay::ground, and it must come from the same Placement because entries are compared
 * by address. Pictures go through PaintSprite first and fall back to a plain panel, while
 * KnownSprite answers the same question about paths without drawing. The drop-down geometry
 * functions return scene units, so the painted list and whoever else asks work from the same
 * rectangles.
 */
#include "platform/render/painter.h"

#include <imgui.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/engine/engine.h"
#include "platform/render/fonts.h"
#include "platform/render/theme.h"

namespace kv::render {

namespace {

constexpr float kPi = 3.14159265358979323846f;

// ---------------------------------------------------------------- colours

float Clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

// Adding 0.5 before the cast rounds to nearest: 0.5 becomes 127.5 + 0.5 = 128. Clamping first
// matters because casting NaN or an out-of-range float to int is undefined. `alpha` multiplies the
// colour's own alpha and does not replace it.
ImU32 Col(const Color& c, float alpha = 1) {
  return IM_COL32(static_cast<int>(Clamp01(c.r) * 255.0f + 0.5f), static_cast<int>(Clamp01(c.g) * 255.0f + 0.5f),
                  static_cast<int>(Clamp01(c.b) * 255.0f + 0.5f), static_cast<int>(Clamp01(c.a * alpha) * 255.0f + 0.5f));
}

// t = 0 gives a and t = 1 gives b, with no clamping. Alpha is mixed too, so callers that must keep
// a panel's transparency pass a second colour with the same alpha.
Color Mix(const Color& a, const Color& b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Replaces the alpha, where the second argument of Col scales it.
Color WithAlpha(Color c, float a) {
  c.a = a;
  return c;
}

// The weights add up to 1, so channels within 0..1 give a result within 0..1. Alpha plays no part:
// a see-through white still counts as bright.
float Luminance(const Color& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

// ---------------------------------------------------------------- canvas

struct WRect {
  float x0, y0, x1, y1;  // window pixels, y down
  float w() const { return x1 - x0; }
  float h() const { return y1 - y0; }
  ImVec2 min() const { return {x0, y0}; }
  ImVec2 max() const { return {x1, y1}; }
  ImVec2 centre() const { return {(x0 + x1) / 2, (y0 + y1) / 2}; }
};

// Holds references, so the draw list, view and fonts must outlive it; the painters here build one
// on the stack for the length of a call.
class Canvas {
 public:
  Canvas(ImDrawList& dl, const View& v, const FontSet& fonts) : dl_(dl), v_(v), fonts_(fonts) {}

  ImDrawList& dl() { return dl_; }
  ImVec2 P(Vec2 scene) const {
    Vec2 w = v_.ToWindow(scene);
    return {w.x, w.y};
  }
  WRect W(const Rect& r) const {
    // Scene y runs up and window y runs down, so the scene's top-left corner is (x0, y1). Swapping
    // the y values here keeps y0 above y1 in the result, which w(), h() and the draw calls rely
    // on.
    Vec2 a = v_.ToWindow({r.x0, r.y1}), b = v_.ToWindow({r.x1, r.y0});
    return {a.x, a.y, b.x, b.y};
  }
  // For lengths only: it scales without the view's offset, so a position has to go through P or W.
  float S(float scene_len) const { return scene_len * v_.scale; }

  using Line = std::pair<const char*, const char*>;
  // Lines of text at px pixels: broken at '\n' and, with wrap, at words to fit width.
  std::vector<Line> Lines(const std::string& text, float px, float width, bool wrap) const {
    // The pairs point into `text` and copy nothing, so the string must stay alive and unchanged
    // while the lines are in use. Without a font the result is empty.
    std::vector<Line> lines;
    ImFont* font = fonts_.Pick(px);
    if (!font) return lines;
    // ImGui's word wrapper takes a scale relative to the font's own size, not a pixel size.
    const float scale = px / font->FontSize;
    const char* s = text.c_str();
    const char* end = s + text.size();
    while (s < end) {
      const char* nl = static_cast<const char*>(std::memchr(s, '\n', static_cast<size_t>(end - s)));
      const char* line_end = nl ? nl : end;
      // A blank line is kept as an empty pair so that it still takes up height. A newline at the
      // very end adds no further line, since the outer loop stops there.
      if (s == line_end) lines.push_back({s, s});
      while (s < line_end) {
        // A box no wider than the font size is not wrapped, as it would break after nearly every
        // character.
        const char* brk = wrap && width > px ? font->CalcWordWrapPositionA(scale, s, line_end, width) : line_end;
        // Guarantees progress: were the wrapper to return the start itself, this loop would never
        // end.
        if (brk <= s) brk = s + 1;
        // Spaces at the break are left out of the line, so they do not push centred or
        // right-aligned text sideways; those after the break are skipped below for the same
        // reason.
        const char* trimmed = brk;
        while (trimmed > s && trimmed[-1] == ' ') --trimmed;
        lines.push_back({s, trimmed});
        s = brk;
        while (s < line_end && *s == ' ') ++s;
      }
      s = nl ? nl + 1 : end;
    }
    return lines;
  }
  static float LineHeight(float px) { return px * 1.15f; }
  // Width of the widest line.
  float Widest(const std::vector<Line>& lines, float px) const {
    ImFont* font = fonts_.Pick(px);
    float w = 0;
    for (auto& [b, e] : lines) w = std::max(w, font ? font->CalcTextSizeA(px, FLT_MAX, 0, b, e).x : 0.0f);
    return w;
  }

  // Text in r (window pixels): lines broken at '\n' and wrapped to the width, each line
  // centred (align 0), left-aligned (-1) or right-aligned (1), the block centred vertically.
  void Text(const std::string& text, float px, const Color& colour, const WRect& r, int align = 0,
            bool wrap = true) {
    if (text.empty() || px < 1) return;
    ImFont* font = fonts_.Pick(px);
    if (!font) return;
    std::vector<Line> lines = Lines(text, px, r.w(), wrap);
    const float line_h = LineHeight(px);
    // The second term adds half of the extra line spacing, so glyphs sit in the middle of their
    // line. With r 100 high, px 20 and two lines, line_h is 23 and the offset is (100 - 46) / 2 +
    // 1.5 = 28.5. A block taller than r sticks out evenly above and below, as nothing is clipped
    // here.
    float y = r.y0 + (r.h() - line_h * static_cast<float>(lines.size())) / 2 + (line_h - px) / 2;
    ImU32 col = Col(colour);
    for (auto& [b, e] : lines) {
      float w = font->CalcTextSizeA(px, FLT_MAX, 0, b, e).x;
      float x = align < 0 ? r.x0 : align > 0 ? r.x1 - w : r.x0 + (r.w() - w) / 2;
      dl_.AddText(font, px, {x, y}, col, b, e);
      y += line_h;
    }
  }
  float TextWidth(const std::string& text, float px) const {
    ImFont* font = fonts_.Pick(px);
    return font ? font->CalcTextSizeA(px, FLT_MAX, 0, text.c_str(), text.c_str() + text.size()).x : 0;
  }

  // `fill` is the share of the width painted from the left edge; at 0 or below nothing is drawn,
  // and at 1 or above the whole panel is.
  void RoundedPanel(const WRect& r, const Color& c, float rounding, float fill = 1) {
    if (c.a <= 0 || r.w() <= 0 || r.h() <= 0) return;
    if (fill >= 1) {
      dl_.AddRectFilled(r.min(), r.max(), Col(c), rounding);
    } else if (fill > 0) {
      // The rounding is held to half the painted width, so a narrow fill keeps a proper shape: 200
      // pixels wide at fill 0.1 paints 20 pixels with a rounding of at most 10.
      dl_.AddRectFilled(r.min(), {r.x0 + r.w() * fill, r.y1}, Col(c), std::min(rounding, r.w() * fill / 2));
    }
  }

  // Ten points, 36 degrees apart, alternate between the outer and inner radius. The default turn
  // puts the first tip straight up, because window y runs down.
  void Star(ImVec2 c, float outer, float inner, ImU32 col, float turn = -kPi / 2) {
    ImVec2 pts[10];
    for (int i = 0; i < 10; ++i) {
      float a = turn + static_cast<float>(i) * kPi / 5;
      float rr = i % 2 == 0 ? outer : inner;
      pts[i] = {c.x + std::cos(a) * rr, c.y + std::sin(a) * rr};
    }
    // A star is concave, so it is filled as a fan of triangles from the centre rather than as one
    // convex shape; the modulo joins the last point to the first.
    for (int i = 0; i < 10; ++i) dl_.AddTriangleFilled(c, pts[i], pts[(i + 1) % 10], col);
  }

 private:
  ImDrawList& dl_;
  const View& v_;
  const FontSet& fonts_;
};

// ---------------------------------------------------------------- shapes of one entry

WRect Box(const Canvas& cv, const Placed& p) { return cv.W(p.Bounds()); }

float Rounding(const WRect& r, const Rect& scene_bounds, const Placement& pl) {
  // A panel that reaches the screen edges, give or take 2 scene units, keeps square corners so
  // that nothing shows through at the screen's corners.
  if (scene_bounds.Covers(pl.Screen().Inset(2, 2))) return 0;
  return std::min(r.w(), r.h()) * 0.12f;
}

// 1..4 from a token's name ending in a Roman numeral ("redPlayerIII"); 0 when none.
int TokenNumber(const std::string& name) {
  // The longer endings must be tested first: "III" also ends with "II" and "I", so testing "I"
  // earlier would turn 2 and 3 into 1.
  if (name.ends_with("IV")) return 4;
  if (name.ends_with("III")) return 3;
  if (name.ends_with("II")) return 2;
  if (name.ends_with("I")) return 1;
  return 0;
}

// Places the pips in the die's local space and sends them through to_scene, so they turn and move
// with the die. kAt is indexed by face and holds steps from the centre, with y up.
void Pips(Canvas& cv, const Placed& p, int face, const Color& colour) {
  static const float kAt[7][6][2] = {
      {},
      {{0, 0}},
      {{-1, 1}, {1, -1}},
      {{-1, 1}, {0, 0}, {1, -1}},
      {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}},
      {{-1, 1}, {1, 1}, {0, 0}, {-1, -1}, {1, -1}},
      {{-1, 1}, {1, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}},
  };
  // Keeps `face` within the table's rows; row 0 is empty and exists so that a face can be used
  // directly as the index.
  if (face < 1 || face > 6) return;
  Vec2 c = p.local.centre();
  float half = std::min(p.local.width(), p.local.height()) / 2;
  float step = half * 0.5f;
  // The square root of the determinant is the length scale of the transform, taken from its area
  // scale. A die 100 units wide at scale 1 has half 50, pips 25 units from the centre on each
  // axis, and a radius of 7.5.
  float r = cv.S(half * 0.15f * std::sqrt(std::fabs(p.to_scene.Determinant())));
  for (int i = 0; i < face; ++i) {
    Vec2 local{c.x + kAt[face][i][0] * step, c.y + kAt[face][i][1] * step};
    cv.dl().AddCircleFilled(cv.P(p.to_scene.Apply(local)), r, Col(colour), 20);
  }
}

void DieBody(Canvas& cv, const WRect& r, const Color& colour) {
  float rounding = std::min(r.w(), r.h()) * 0.18f;
  float sh = std::max(1.0f, r.h() * 0.04f);
  // The shadow goes first so that the body covers all but its lower right edge.
  cv.dl().AddRectFilled({r.x0 + sh, r.y0 + sh * 1.5f}, {r.x1 + sh, r.y1 + sh * 1.5f}, Col(theme::kShadow), rounding);
  cv.dl().AddRectFilled(r.min(), r.max(), Col(colour), rounding);
  cv.dl().AddRect(r.min(), r.max(), Col(Mix(colour, Color::Black(), 0.3f)), rounding, 0, std::max(1.0f, r.w() * 0.025f));
}

// The chevron of a home-column square, pointing from the square to the board's centre.
void SafeHouseMark(Canvas& cv, const Placement& pl, const Placed& p, const WRect& r) {
  // The board is taken to be the grandparent of the square: without two levels of parents there is
  // nothing to point at, and no mark is drawn.
  const Placed* blocks = pl.Parent(p);
  const Placed* board = blocks ? pl.Parent(*blocks) : nullptr;
  if (!board) return;
  ImVec2 c = r.centre();
  ImVec2 target = cv.P(board->to_scene.Apply(board->local.centre()));
  float dx = target.x - c.x, dy = target.y - c.y, len = std::sqrt(dx * dx + dy * dy);
  // A square lying on the board's centre has no direction, and dividing by its length would spoil
  // the points.
  if (len < 1e-3f) return;
  dx /= len;
  dy /= len;
  float s = std::min(r.w(), r.h()) * 0.22f;
  ImVec2 tip{c.x + dx * s, c.y + dy * s};
  // The two tail ends lie 0.4 s behind the centre and s to either side, along the perpendicular
  // (-dy, dx). Pointing right with s = 10 gives the tip at (10, 0) and the tails at (-4, 10) and
  // (-4, -10).
  ImVec2 a{c.x - dx * s * 0.4f - dy * s, c.y - dy * s * 0.4f + dx * s};
  ImVec2 b{c.x - dx * s * 0.4f + dy * s, c.y - dy * s * 0.4f - dx * s};
  ImVec2 pts[3] = {a, tip, b};
  cv.dl().AddPolyline(pts, 3, IM_COL32(255, 255, 255, 220), 0, std::max(1.5f, s * 0.35f));
}

// Draws the art of a sprite path the app uses. False for an unknown path.
bool PaintSprite(Canvas& cv, const Placement& pl, const Placed& p, const ImageView& img, const Overlay& ov) {
  // The paths handled below must agree with KnownSprite. FindGround treats a path unknown there as
  // a plain panel, so art added only here could be replaced by a flat colour when it covers the
  // screen.
  const std::string& s = img.sprite;
  const WRect r = Box(cv, p);
  const float m = std::min(r.w(), r.h());
  ImDrawList& dl = cv.dl();
  const ImVec2 c = r.centre();
  if (s == "Texture/star") {
    cv.RoundedPanel(r, img.color, m * 0.12f, img.fill());
    // A bright panel gets a gold star, since a lightened one would hardly show; a darker panel
    // gets its own colour moved three quarters of the way to white.
    Color star = Luminance(img.color) > 0.6f ? Color{0.96f, 0.72f, 0.0f, 1} : Mix(img.color, Color::White(), 0.75f);
    cv.Star(c, m * 0.36f, m * 0.15f, Col(star));
    return true;
  }
  if (s == "Texture/token") {
    float R = m / 2;
    dl.AddCircleFilled({c.x + R * 0.08f, c.y + R * 0.14f}, R, Col(theme::kShadow), 32);
    // The darker full-size disc shows as a rim around the one of 0.93 R drawn over it.
    dl.AddCircleFilled(c, R, Col(Mix(img.color, Color::Black(), 0.45f)), 32);
    dl.AddCircleFilled(c, R * 0.93f, Col(img.color), 32);
    dl.AddCircle(c, R * 0.64f, IM_COL32(255, 255, 255, 235), 32, std::max(1.0f, R * 0.1f));
    // The number comes from the name of the parent entry, not of the entry that carries the
    // picture. With no parent or no numeral, the token stays blank.
    const Placed* token = pl.Parent(p);
    int n = token ? TokenNumber(token->node->name()) : 0;
    if (n > 0) cv.Text(std::to_string(n), R * 0.95f, Color::White(), {c.x - R, c.y - R, c.x + R, c.y + R}, 0, false);
    return true;
  }
  if (s == "Texture/highlight") {
    // Swings between 0.3 and 1.0, so the ring never fades out completely; a cycle takes about 1.05
    // seconds.
    float pulse = 0.65f + 0.35f * std::sin(static_cast<float>(ov.time) * 6.0f);
    dl.AddCircle(c, m * 0.44f, Col(img.color, pulse), 40, std::max(1.5f, m * 0.1f));
    return true;
  }
  if (s == "Texture/frame") {
    float t = std::max(2.0f, m * 0.035f);
    // A stroke is centred on its path, so moving the path in by half the thickness keeps the whole
    // frame inside the box.
    dl.AddRect({r.x0 + t / 2, r.y0 + t / 2}, {r.x1 - t / 2, r.y1 - t / 2}, Col(img.color), m * 0.06f, 0, t);
    return true;
  }
  if (s == "Texture/timer") {
    float t = std::max(2.0f, m * 0.06f);
    float radius = m / 2 - t / 2;
    // The remaining-time arc is drawn opaque, whatever alpha the picture's colour has.
    Color base = WithAlpha(img.color, 1);
    dl.AddCircle(c, radius, Col(Color::Black(), 0.18f), 64, t);
    float f = img.fill();
    if (f > 0) {
      // Starts at the top and grows clockwise, since window y runs down: a fill of 0.25 ends at
      // angle 0, on the right.
      dl.PathArcTo(c, radius, -kPi / 2, -kPi / 2 + 2 * kPi * f, 64);
      dl.PathStroke(Col(Mix(base, Color::White(), 0.3f)), 0, t);
    }
    return true;
  }
  // "Texture/dice" has 12 characters, so a numbered face has 13, with its digit at index 12.
  // "Texture/dice7" and "Texture/diceFrame" both fail this test.
  if (s == "Texture/dice" || (s.size() == 13 && s.compare(0, 12, "Texture/dice") == 0 && s[12] >= '1' && s[12] <= '6')) {
    DieBody(cv, r, img.color);
    if (s.size() == 13)
      Pips(cv, p, s[12] - '0', theme::kPip);
    else
      Pips(cv, p, 5, Mix(img.color, theme::kPip, 0.18f));  // the die waiting for a roll
    return true;
  }
  if (s == "Texture/diceFrame") {
    float pulse = 0.75f + 0.25f * std::sin(static_cast<float>(ov.time) * 5.0f);
    dl.AddRectFilled(r.min(), r.max(), Col(img.color, pulse), m * 0.2f);
    return true;
  }
  if (s == "Texture/connection") {
    dl.AddCircleFilled(c, m / 2, Col(img.color), 32);
    ImU32 w = IM_COL32(255, 255, 255, 240);
    float t = std::max(1.0f, m * 0.07f);
    // Both arcs share this low centre and span the 90 degrees around straight up, at radii 0.18 m
    // and 0.36 m.
    ImVec2 base{c.x, c.y + m * 0.22f};
    for (int k = 1; k <= 2; ++k) {
      dl.PathArcTo(base, m * 0.18f * static_cast<float>(k), -kPi * 0.75f, -kPi * 0.25f, 16);
      dl.PathStroke(w, 0, t);
    }
    dl.AddCircleFilled(base, t, w, 12);
    return true;
  }
  if (s == "Texture/winner") {
    cv.RoundedPanel(r, img.color, m * 0.06f, img.fill());
    cv.Star(c, m * 0.42f, m * 0.18f, Col(Color::White(), 0.18f));
    return true;
  }
  if (s == "Texture/win2" || s == "Texture/win3") {
    // Second and third place: a silver or bronze medal on its ribbon with the place on it.
    const bool second = s == "Texture/win2";
    const Color medal = second ? Color{0.78f, 0.8f, 0.84f, 1} : Color{0.8f, 0.5f, 0.22f, 1};
    cv.RoundedPanel(r, img.color, m * 0.06f, img.fill());
    const float R = m * 0.24f;
    const ImVec2 mc{c.x, c.y + m * 0.08f};
    const ImU32 ribbon = Col(Mix(img.color, Color::Black(), 0.35f));
    // The ribbon tails are drawn before the medal so that its disc hides their lower ends.
    dl.AddTriangleFilled({mc.x - R * 1.1f, c.y - m * 0.4f}, {mc.x - R * 0.15f, c.y - m * 0.4f}, {mc.x + R * 0.2f, mc.y - R * 0.6f}, ribbon);
    dl.AddTriangleFilled({mc.x + R * 0.15f, c.y - m * 0.4f}, {mc.x + R * 1.1f, c.y - m * 0.4f}, {mc.x - R * 0.2f, mc.y - R * 0.6f}, ribbon);
    dl.AddCircleFilled(mc, R, Col(Mix(medal, Color::Black(), 0.25f)), 40);
    dl.AddCircleFilled(mc, R * 0.84f, Col(medal), 40);
    cv.Text(second ? "2" : "3", R * 1.1f, Color::White(), {mc.x - R, mc.y - R, mc.x + R, mc.y + R}, 0, false);
    return true;
  }
  if (s == "Texture/loose") {
    // Out of the running: the panel dimmed, with a crossed-out star.
    cv.RoundedPanel(r, Mix(img.color, Color{0.35f, 0.36f, 0.4f, img.color.a}, 0.5f), m * 0.06f, img.fill());
    const ImU32 ink = Col(Color::White(), 0.45f);
    ImVec2 pts[10];
    // The same points as Canvas::Star, kept here because this star is an outline and not a fill.
    for (int i = 0; i < 10; ++i) {
      float a = -kPi / 2 + static_cast<float>(i) * kPi / 5;
      float rr = i % 2 == 0 ? m * 0.36f : m * 0.15f;
      pts[i] = {c.x + std::cos(a) * rr, c.y + std::sin(a) * rr};
    }
    const float t = std::max(1.5f, m * 0.035f);
    dl.AddPolyline(pts, 10, ink, ImDrawFlags_Closed, t);
    dl.AddLine({c.x - m * 0.3f, c.y + m * 0.3f}, {c.x + m * 0.3f, c.y - m * 0.3f}, ink, t * 1.4f);
    return true;
  }
  if (s == "Texture/left") {
    // The seat has gone: an open door with an arrow walking out of it.
    cv.RoundedPanel(r, Mix(img.color, Color{0.3f, 0.3f, 0.34f, img.color.a}, 0.6f), m * 0.06f, img.fill());
    const ImU32 ink = Col(Color::White(), 0.8f);
    const float t = std::max(1.5f, m * 0.04f);
    const float dx = m * 0.3f, dy = m * 0.3f;
    dl.AddRect({c.x - dx, c.y - dy}, {c.x + dx * 0.2f, c.y + dy}, ink, 0, 0, t);
    // The door leaf: its left side lies on the frame, and its free edge is shifted down to suggest
    // that it stands open.
    dl.AddQuadFilled({c.x - dx, c.y - dy}, {c.x - dx * 0.35f, c.y - dy * 0.75f}, {c.x - dx * 0.35f, c.y + dy * 1.1f},
                     {c.x - dx, c.y + dy}, ink);
    dl.AddLine({c.x - dx * 0.05f, c.y}, {c.x + dx * 1.05f, c.y}, ink, t * 1.3f);
    dl.AddTriangleFilled({c.x + dx * 1.25f, c.y}, {c.x + dx * 0.8f, c.y - dy * 0.35f}, {c.x + dx * 0.8f, c.y + dy * 0.35f}, ink);
    return true;
  }
  // Tells PaintPicture to draw the plain panel instead.
  return false;
}

void PaintPicture(Canvas& cv, const Placement& pl, const Placed& p, const ImageView& img, const Overlay& ov) {
  if (!img.sprite.empty() && PaintSprite(cv, pl, p, img, ov)) return;
  const Node& n = *p.node;
  // An image in an automatic row is a progress bar unless its node also has a Button. Beneath and
  // FindGround treat row images specially too, so a change to this rule concerns them as well.
  if (p.placing == Placing::Row && !n.Get<Button>()) {
    // A bar of the automatic layout: its fill on a track.
    WRect r = Box(cv, p);
    float rounding = r.h() / 2;
    cv.dl().AddRectFilled(r.min(), r.max(), Col(theme::kTrack), rounding);
    cv.RoundedPanel(r, img.color, rounding, img.fill());
    cv.dl().AddRect(r.min(), r.max(), Col(theme::kBoxBorder), rounding);
    return;
  }
  // ImGui's filled rectangles cannot be turned, so a rotated picture is drawn by its four corners.
  // Rounding and fill amount do not apply on this path.
  if (!p.to_scene.AxisAligned()) {
    auto q = Corners(p.to_scene, p.local);
    cv.dl().AddQuadFilled(cv.P(q[0]), cv.P(q[1]), cv.P(q[2]), cv.P(q[3]), Col(img.color));
    return;
  }
  WRect r = Box(cv, p);
  float rounding = Rounding(r, p.Bounds(), pl);
  if (p.placing == Placing::Row) {
    // An automatic button: raised above the backdrop.
    rounding = r.h() * 0.22f;
    // Drawn before the panel, 3 window pixels lower, so that a strip shows under the button.
    cv.dl().AddRectFilled({r.x0, r.y0 + 3}, {r.x1, r.y1 + 3}, Col(theme::kShadow), rounding);
  }
  cv.RoundedPanel(r, img.color, rounding, img.fill());
  if (p.placing == Placing::Row) cv.dl().AddRect(r.min(), r.max(), Col(theme::kBoxBorder), rounding, 0, 1.5f);
  const std::string& name = n.name();
  if (name.find("Safe House") != std::string::npos) SafeHouseMark(cv, pl, p, r);
}

// A raw picture: addresses and video targets are not fetched, so a portrait stands for a
// photo and a play sign for a video target.
void PaintRawPicture(Canvas& cv, const Placement& pl, const Placed& p, const TextureView& tex) {
  WRect r = Box(cv, p);
  float m = std::min(r.w(), r.h());
  // An empty name or one holding "://" counts as a photo; any other name gets the play sign.
  bool photo = tex.texture.empty() || tex.texture.find("://") != std::string::npos;
  Color bg = Mix(tex.color, Color{0.55f, 0.58f, 0.7f, 1}, 0.35f);
  ImVec2 c = r.centre();
  if (photo) {
    cv.dl().AddCircleFilled(c, m / 2, Col(bg), 40);
    ImU32 fg = Col(Mix(bg, Color::White(), 0.65f));
    cv.dl().AddCircleFilled({c.x, c.y - m * 0.1f}, m * 0.17f, fg, 24);
    // From pi to 2 pi is the upper half circle when y runs down, which makes the shoulders. Their
    // lowest corners lie 0.3 m across and 0.38 m down, about 0.48 m from the centre, so they stay
    // inside the disc of radius 0.5 m.
    cv.dl().PathArcTo({c.x, c.y + m * 0.38f}, m * 0.3f, kPi, 2 * kPi, 24);
    cv.dl().PathFillConvex(fg);
    cv.dl().AddCircle(c, m / 2, Col(Color::White(), 0.8f), 40, std::max(1.0f, m * 0.03f));
  } else {
    cv.RoundedPanel(r, bg, Rounding(r, p.Bounds(), pl));
    float s = m * 0.18f;
    cv.dl().AddTriangleFilled({c.x - s * 0.8f, c.y - s}, {c.x - s * 0.8f, c.y + s}, {c.x + s, c.y}, IM_COL32(255, 255, 255, 210));
  }
}

// The colour beneath scene point q when entry i is drawn: the nearest earlier opaque panel.
Color Beneath(const Placement& pl, size_t i, Vec2 q) {
  // The test comes before the decrement, so the unsigned index runs from i - 1 down to 0 and does
  // not wrap; for i = 0 the loop is skipped.
  for (size_t j = i; j-- > 0;) {
    const Placed& p = pl.items[j];
    if (p.backdrop && p.Contains(q)) return theme::kBackdrop;
    const ImageView* img = p.node->Get<ImageView>();
    if (!img || !img->enabled || img->color.a < 0.5f || !p.Contains(q)) continue;
    const std::string& s = img->sprite;
    // These sprites are mostly hollow, so what shows through them decides the colour.
    if (s == "Texture/frame" || s == "Texture/highlight" || s == "Texture/timer") continue;
    // A row's bar may be filled only in part, so it does not count as the surface beneath.
    if (p.placing == Placing::Row && !p.node->Get<Button>()) continue;
    return img->color;
  }
  return theme::kBars;
}

float LabelPx(const Canvas& cv, const Placed& p, const Label& l) {
  // A positive size from the placement wins over the label's own, which is raised to at least 1.
  return cv.S(p.font_size > 0 ? p.font_size : static_cast<float>(std::max(1, l.font_size)));
}

void PaintLabel(Canvas& cv, const Placement& pl, size_t i, const Label& l) {
  const Placed& p = pl.items[i];
  std::string text = l.PlainText();
  WRect r = Box(cv, p);
  float px = LabelPx(cv, p, l);
  if (p.placing == Placing::Row && p.hint && p.hint->caption) {
    // The limits are scene units: a row 60 high gives 25.2, raised to 28, one 80 high gives 33.6,
    // and one 100 high gives 42, lowered to 36.
    float cap_px = cv.S(std::clamp(p.local.height() * 0.42f, 28.0f, 36.0f));
    cv.Text(p.hint->caption, cap_px, theme::kCaption, r, -1, false);
    // The value starts at 45 percent of the row, the same split as in DropdownBox, so values and
    // drop-downs line up from row to row.
    WRect right{r.x0 + r.w() * 0.45f, r.y0, r.x1, r.y1};
    cv.Text(text.empty() ? "-" : text, px, l.color, right, 1, false);
    return;
  }
  // Text of about the colour of what lies beneath it gets a tag of the opposite
  // brightness behind it, so it can be read; its own colour stays.
  Color under = Beneath(pl, i, p.Bounds().centre());
  // Text of luminance 0.9 on a panel of 0.8 differs by 0.1 and gets the dark tag; on a panel of
  // 0.5 it differs by 0.4 and gets none.
  if (!text.empty() && l.color.a > 0 && std::fabs(Luminance(l.color) - Luminance(under)) < 0.3f) {
    // Measured with the same size, width and wrapping as the Text call below; if the two differed,
    // the tag would no longer fit its lines.
    auto lines = cv.Lines(text, px, r.w(), true);
    float w = std::min(r.w(), cv.Widest(lines, px)) + px * 0.8f;
    float h = Canvas::LineHeight(px) * static_cast<float>(lines.size()) + px * 0.3f;
    ImVec2 c = r.centre();
    Color tag = Luminance(l.color) < 0.5f ? Color{0.96f, 0.96f, 0.98f, 0.92f} : Color{0.08f, 0.08f, 0.12f, 0.85f};
    cv.dl().AddRectFilled({c.x - w / 2, c.y - h / 2}, {c.x + w / 2, c.y + h / 2}, Col(tag), h / 2);
  }
  cv.Text(text, px, l.color, r, 0, true);
}

void PaintToggle(Canvas& cv, const Placed& p, const Toggle& t) {
  WRect r = Box(cv, p);
  // The tick box takes 62 percent of the height but no more than the width, so a toggle 50 high
  // and wide enough gets a box of 31.
  float s = std::min(r.h() * 0.62f, r.w());
  WRect box{r.x0, r.y0 + (r.h() - s) / 2, r.x0 + s, r.y0 + (r.h() + s) / 2};
  ImDrawList& dl = cv.dl();
  dl.AddRectFilled(box.min(), box.max(), Col(t.is_on() ? theme::kTick : theme::kBox), s * 0.18f);
  dl.AddRect(box.min(), box.max(), Col(t.is_on() ? theme::kTick : theme::kBoxBorder), s * 0.18f, 0, std::max(1.0f, s * 0.06f));
  if (t.is_on()) {
    ImVec2 pts[3] = {{box.x0 + s * 0.22f, box.y0 + s * 0.52f}, {box.x0 + s * 0.43f, box.y0 + s * 0.72f},
                     {box.x0 + s * 0.78f, box.y0 + s * 0.3f}};
    dl.AddPolyline(pts, 3, IM_COL32(255, 255, 255, 255), 0, std::max(1.5f, s * 0.12f));
  }
  if (p.hint && p.hint->caption)
    cv.Text(p.hint->caption, r.h() * 0.34f, theme::kText, {box.x1 + s * 0.4f, r.y0, r.x1, r.y1}, -1);
}

// Shared by text inputs, drop-downs and the keyboard's input bar, so a change here shows in all
// three.
void InputBox(Canvas& cv, const WRect& r, bool focused) {
  float rounding = std::min(r.h() * 0.2f, 18.0f);
  cv.dl().AddRectFilled(r.min(), r.max(), Col(theme::kBox), rounding);
  cv.dl().AddRect(r.min(), r.max(), Col(focused ? theme::kFocus : theme::kBoxBorder), rounding, 0,
                  focused ? std::max(2.0f, r.h() * 0.035f) : std::max(1.0f, r.h() * 0.018f));
}

void PaintInput(Canvas& cv, const Placed& p, const TextInput& in, const Overlay& ov) {
  WRect r = Box(cv, p);
  InputBox(cv, r, in.focused);
  float px = r.h() * 0.42f, pad = r.h() * 0.25f;
  WRect inner{r.x0 + pad, r.y0, r.x1 - pad, r.y1};
  const std::string& text = in.text();
  float w = cv.TextWidth(text, px);
  // Slides long text left so that its end and the caret stay in view. With 200 pixels of room,
  // text 230 wide and px 20, the shift is 34, which puts the end of the text at 196 and the caret
  // at 197.
  float shift = std::max(0.0f, w + px * 0.2f - inner.w());
  // Hides the part of the text that was slid out to the left. Passing true intersects with the
  // clip already in force, so the entry's own clip still holds.
  cv.dl().PushClipRect(inner.min(), inner.max(), true);
  if (text.empty())
    cv.Text(in.placeholder, px, theme::kPlaceholder, inner, -1, false);
  else
    cv.Text(text, px, theme::kText, {inner.x0 - shift, inner.y0, inner.x1 + shift, inner.y1}, -1, false);
  // The caret shows for the first 0.6 of each second.
  if (in.focused && std::fmod(ov.time, 1.0) < 0.6) {
    float x = inner.x0 - shift + w + 1;
    cv.dl().AddLine({x, r.y0 + r.h() * 0.24f}, {x, r.y1 - r.h() * 0.24f}, Col(theme::kText), std::max(1.0f, px * 0.07f));
  }
  cv.dl().PopClipRect();
}

// `down` puts the middle point below the ends, since a larger y is lower in the window.
void Chevron(Canvas& cv, ImVec2 c, float s, bool down, ImU32 col) {
  float d = down ? 1.0f : -1.0f;
  ImVec2 pts[3] = {{c.x - s, c.y - d * s * 0.5f}, {c.x, c.y + d * s * 0.5f}, {c.x + s, c.y - d * s * 0.5f}};
  cv.dl().AddPolyline(pts, 3, col, 0, std::max(1.5f, s * 0.3f));
}

void PaintDropdown(Canvas& cv, const Placed& p, const Dropdown& dd, bool open) {
  WRect whole = Box(cv, p);
  WRect r = cv.W(DropdownBox(p));
  if (p.placing == Placing::Row && p.hint && p.hint->caption)
    cv.Text(p.hint->caption, cv.S(std::clamp(p.local.height() * 0.34f, 28.0f, 36.0f)), theme::kCaption,
            {whole.x0, whole.y0, r.x0, whole.y1}, -1);
  InputBox(cv, r, open);
  float px = r.h() * 0.42f, pad = r.h() * 0.25f;
  // The text's area ends one box height before the right edge, which leaves a square for the
  // chevron.
  cv.Text(dd.SelectedText(), px, theme::kText, {r.x0 + pad, r.y0, r.x1 - r.h(), r.y1}, -1, false);
  Chevron(cv, {r.x1 - r.h() * 0.5f, r.y0 + r.h() * 0.5f}, r.h() * 0.14f, !open, Col(theme::kCaption));
}

void PaintScrollBar(Canvas& cv, const Placed& p, const ScrollBar& bar) {
  WRect r = Box(cv, p);
  bool vertical = r.h() >= r.w();
  cv.dl().AddRectFilled(r.min(), r.max(), Col(theme::kTrack, 0.7f), std::min(r.w(), r.h()) / 2);
  float size = Clamp01(bar.size);
  if (vertical) {
    // The handle takes at least 5 percent of the track so that it stays visible. Value 0 is at the
    // bottom, hence 1 - value: on a track of 200 with size 0.25 the handle is 50 high, 150 down at
    // value 0 and at the top at value 1.
    float h = r.h() * std::max(size, 0.05f), y = r.y0 + (r.h() - h) * (1 - bar.value());
    cv.dl().AddRectFilled({r.x0, y}, {r.x1, y + h}, Col(theme::kCaption), r.w() / 2);
  } else {
    float w = r.w() * std::max(size, 0.05f), x = r.x0 + (r.w() - w) * bar.value();
    cv.dl().AddRectFilled({x, r.y0}, {x + w, r.y1}, Col(theme::kCaption), r.h() / 2);
  }
}

void PaintBackdrop(Canvas& cv, const Placed& p, bool filled) {
  WRect r = Box(cv, p);
  // `filled` is true for the scene's ground, whose colour the window has already laid down.
  if (!filled) cv.dl().AddRectFilled(r.min(), r.max(), Col(theme::kBackdrop));
}

// The title an automatic view's hint gives it, in the band above its rows.
void PaintTitle(Canvas& cv, const Placed& p) {
  if (p.placing == Placing::Fill && p.hint && p.hint->title) {
    Rect b = p.Bounds();
    // The band is 11 percent of the height up to 220 units: a view 1920 high gets 211.2, and one
    // 2400 high gets 220 instead of 264.
    float band = std::min(220.0f, b.height() * 0.11f);
    cv.Text(p.hint->title, cv.S(band * 0.34f), theme::kTitle, cv.W({b.x0 + 40, b.y1 - band, b.x1 - 40, b.y1}), 0);
  }
}

void PaintOptions(Canvas& cv, const Placement& pl, const Placed& p, const Dropdown& dd) {
  std::vector<Rect> rects = DropdownOptionRects(pl, p);
  // Also protects front() below, which needs at least one rectangle.
  if (rects.empty()) return;
  Rect all = rects.front();
  for (const Rect& o : rects) all = {std::min(all.x0, o.x0), std::min(all.y0, o.y0), std::max(all.x1, o.x1), std::max(all.y1, o.y1)};
  WRect a = cv.W(all);
  cv.dl().AddRectFilled({a.x0 + 4, a.y0 + 6}, {a.x1 + 4, a.y1 + 6}, Col(theme::kShadow), 10);
  cv.dl().AddRectFilled(a.min(), a.max(), Col(theme::kBox), 10);
  cv.dl().AddRect(a.min(), a.max(), Col(theme::kBoxBorder), 10);
  for (size_t k = 0; k < rects.size(); ++k) {
    WRect r = cv.W(rects[k]);
    // A value that matches no index leaves every option unmarked.
    if (static_cast<int>(k) == dd.value()) cv.dl().AddRectFilled(r.min(), r.max(), Col(theme::kFocus, 0.15f), 8);
    float px = r.h() * 0.42f, pad = r.h() * 0.25f;
    cv.Text(dd.options()[k], px, theme::kText, {r.x0 + pad, r.y0, r.x1 - pad, r.y1}, -1, false);
  }
}

// Does this entry put any pixel on the screen?
bool Paints(const Placed& p) {
  const Node& n = *p.node;
  if (p.backdrop) return true;
  // A picture with zero alpha leaves no pixels, so FindGround can look past it to the next entry.
  if (auto* img = n.Get<ImageView>(); img && img->enabled && img->color.a > 0) return true;
  if (auto* tex = n.Get<TextureView>(); tex && tex->enabled) return true;
  for (const auto& c : n.Components())
    if (c->enabled && (dynamic_cast<const Label*>(c.get()) || dynamic_cast<const Toggle*>(c.get()) ||
                       dynamic_cast<const TextInput*>(c.get()) || dynamic_cast<const Dropdown*>(c.get()) ||
                       dynamic_cast<const ScrollBar*>(c.get())))
      return true;
  return false;
}

}  // namespace

const Placed* FindGround(const Placement& pl, Color& colour) {
  for (const Placed& p : pl.items) {
    if (!Paints(p)) continue;
    // The first entry that paints decides: if it cannot be the ground, no later one may be, since
    // filling the scene with a later colour would lose what lies under it. `colour` is left
    // untouched whenever the result is null.
    if (!p.to_scene.AxisAligned() || !p.Bounds().Covers(pl.Screen()) || !p.clip.Covers(pl.Screen())) return nullptr;
    if (p.backdrop) {
      colour = theme::kBackdrop;
      return &p;
    }
    const ImageView* img = p.node->Get<ImageView>();
    // A partly transparent or partly filled panel would let other pixels show, and a row picture
    // has rounded corners.
    if (!img || !img->enabled || img->color.a < 1 || img->fill() < 1 || p.placing == Placing::Row) return nullptr;
    // A known sprite has art of its own that a flat fill would lose; an unknown one is drawn as a
    // plain panel and may serve.
    if (!img->sprite.empty() && KnownSprite(img->sprite)) return nullptr;
    colour = img->color;
    return &p;
  }
  return nullptr;
}

// Keep this list in step with the branches of PaintSprite; numbered die faces are matched by
// pattern below.
bool KnownSprite(const std::string& s) {
  for (const char* k : {"Texture/star", "Texture/token", "Texture/highlight", "Texture/frame", "Texture/timer",
                        "Texture/dice", "Texture/diceFrame", "Texture/connection", "Texture/winner",
                        "Texture/win2", "Texture/win3", "Texture/loose", "Texture/left"})
    if (s == k) return true;
  return s.size() == 13 && s.compare(0, 12, "Texture/dice") == 0 && s[12] >= '1' && s[12] <= '6';
}

void PaintHostOverlay(ImDrawList& dl, const FontSet& fonts, const View& view, const HostOverlay& host) {
  Canvas cv(dl, view, fonts);
  const Rect screen{0, 0, view.screen_width, view.screen_height};
  WRect s = cv.W(screen);
  dl.PushClipRect(s.min(), s.max(), true);
  if (host.loader) {
    ImVec2 c = s.centre();
    float r = cv.S(70);
    dl.AddRectFilled({c.x - r * 1.6f, c.y - r * 1.6f}, {c.x + r * 1.6f, c.y + r * 1.6f}, Col({0, 0, 0, 0.55f}), r * 0.4f);
    // The remainder is taken in double before narrowing, so the spinner stays smooth even when the
    // time value has grown large. A turn takes about 1.26 seconds.
    float a = static_cast<float>(std::fmod(host.time * 5.0, 2 * kPi));
    dl.AddCircle(c, r, Col(Color::White(), 0.2f), 48, std::max(2.0f, r * 0.16f));
    dl.PathArcTo(c, r, a, a + kPi * 1.3f, 32);
    dl.PathStroke(Col(Color::White()), 0, std::max(2.0f, r * 0.16f));
  }
  // The height, in scene units, that the toast has to clear; the input bar raises it to its own
  // top edge.
  float bottom = 0;
  if (host.keyboard) {
    // The input bar above the keyboard: what has been typed, and how to finish.
    Rect bar{0, 0, view.screen_width, 150};
    WRect b = cv.W(bar);
    dl.AddRectFilled(b.min(), b.max(), Col({0.93f, 0.94f, 0.96f, 1}));
    WRect field{b.x0 + cv.S(30), b.y0 + cv.S(25), b.x1 - cv.S(30), b.y1 - cv.S(25)};
    InputBox(cv, field, true);
    float px = field.h() * 0.45f, pad = field.h() * 0.3f;
    WRect inner{field.x0 + pad, field.y0, field.x1 - pad, field.y1};
    float w = cv.TextWidth(host.keyboard_text, px);
    float shift = std::max(0.0f, w + px - inner.w());
    dl.PushClipRect(inner.min(), inner.max(), true);
    if (host.keyboard_text.empty())
      cv.Text("Type, then Enter", px, theme::kPlaceholder, inner, -1, false);
    else
      cv.Text(host.keyboard_text, px, theme::kText, {inner.x0 - shift, inner.y0, inner.x1 + shift, inner.y1}, -1, false);
    if (std::fmod(host.time, 1.0) < 0.6) {
      float x = inner.x0 - shift + w + 1;
      dl.AddLine({x, field.y0 + field.h() * 0.22f}, {x, field.y1 - field.h() * 0.22f}, Col(theme::kText), std::max(1.0f, px * 0.07f));
    }
    dl.PopClipRect();
    bottom = bar.y1;
  }
  if (!host.toast.empty() && host.toast_alpha > 0) {
    float px = cv.S(34), maxw = cv.S(900);
    auto lines = cv.Lines(host.toast, px, maxw, true);
    float w = std::min(maxw, cv.Widest(lines, px)) + px * 1.6f;
    float h = Canvas::LineHeight(px) * static_cast<float>(lines.size()) + px * 1.0f;
    // The toast is centred 180 units above `bottom`: at 180 normally, and at 330 with the input
    // bar showing.
    ImVec2 c = cv.P({view.screen_width / 2, bottom + 180});
    WRect t{c.x - w / 2, c.y - h / 2, c.x + w / 2, c.y + h / 2};
    dl.AddRectFilled(t.min(), t.max(), Col({0.15f, 0.15f, 0.18f, 0.92f}, host.toast_alpha), h * 0.5f);
    cv.Text(host.toast, px, WithAlpha(Color::White(), host.toast_alpha), t, 0, true);
  }
  dl.PopClipRect();
}

Rect DropdownBox(const Placed& p) {
  Rect b = p.Bounds();
  // A row from 0 to 1000 with a caption gives a box from 450 to 1000. PaintDropdown and the option
  // rectangles both start from this, so the list hangs exactly on the drawn box.
  if (p.placing == Placing::Row && p.hint && p.hint->caption) b.x0 = b.x0 + b.width() * 0.45f;
  return b;
}

std::vector<Rect> DropdownOptionRects(const Placement& pl, const Placed& p) {
  const Dropdown* dd = p.node->Get<Dropdown>();
  std::vector<Rect> out;
  if (!dd || dd->options().empty()) return out;
  Rect box = DropdownBox(p);
  float n = static_cast<float>(dd->options().size());
  float h = box.height();
  // Downward is taken when the list fits there, or when there is more space below than above. On a
  // screen 1000 high with a box from 300 to 400, five options of 100 do not fit below and 600
  // units are free above, so the list goes up.
  bool below = box.y0 - n * h >= 0 || box.y0 > pl.screen_height - box.y1;
  float room = below ? box.y0 : pl.screen_height - box.y1;
  // Options shrink to fit the chosen side: eight of 100 in a room of 600 become 75 each. The
  // minimum of 1 keeps them from vanishing.
  if (n * h > room) h = std::max(1.0f, room / n);
  for (size_t k = 0; k < dd->options().size(); ++k) {
    float kf = static_cast<float>(k);
    // Option 0 lies next to the box in both directions, so a list that opens upward reads from
    // bottom to top.
    if (below)
      out.push_back({box.x0, box.y0 - (kf + 1) * h, box.x1, box.y0 - kf * h});
    else
      out.push_back({box.x0, box.y1 + kf * h, box.x1, box.y1 + (kf + 1) * h});
  }
  return out;
}

void PaintScene(ImDrawList& dl, const FontSet& fonts, const Placement& pl, const View& view, const Overlay& ov) {
  Canvas cv(dl, view, fonts);
  WRect screen = cv.W(pl.Screen());
  dl.PushClipRect(screen.min(), screen.max(), true);
  const Placed* open = nullptr;
  for (size_t i = 0; i < pl.items.size(); ++i) {
    const Placed& p = pl.items[i];
    const Node& n = *p.node;
    // An entry whose clip covers the whole screen skips the push, as the screen clip above already
    // does the job. The pop at the end of the loop body must follow the same flag to keep ImGui's
    // clip stack balanced.
    bool clipped = !p.clip.Covers(pl.Screen());
    if (clipped) {
      WRect c = cv.W(p.clip);
      dl.PushClipRect(c.min(), c.max(), true);
    }
    // Only the ground's own panel is skipped; its title and other components are still drawn.
    const bool ground = &p == ov.ground;
    if (p.backdrop) PaintBackdrop(cv, p, ground);
    if (const ImageView* img = n.Get<ImageView>(); img && img->enabled && !ground) PaintPicture(cv, pl, p, *img, ov);
    PaintTitle(cv, p);
    if (const TextureView* tex = n.Get<TextureView>(); tex && tex->enabled) PaintRawPicture(cv, pl, p, *tex);
    if (const Toggle* t = n.Get<Toggle>(); t && t->enabled) PaintToggle(cv, p, *t);
    if (const TextInput* in = n.Get<TextInput>(); in && in->enabled) PaintInput(cv, p, *in, ov);
    if (const Dropdown* dd = n.Get<Dropdown>(); dd && dd->enabled) {
      // Zero means that no list is open, so it must not match a node id.
      bool is_open = ov.open_dropdown != 0 && ov.open_dropdown == n.id();
      PaintDropdown(cv, p, *dd, is_open);
      if (is_open) open = &p;
    }
    if (const Label* l = n.Get<Label>(); l && l->enabled) PaintLabel(cv, pl, i, *l);
    if (const ScrollBar* bar = n.Get<ScrollBar>(); bar && bar->enabled) PaintScrollBar(cv, p, *bar);
    if (clipped) dl.PopClipRect();
  }
  // Runs after the entry's clip has been popped, so a scrolled or clipped parent does not cut the
  // list off. The Dropdown is known to exist, because `open` is set only after it was found.
  if (open) PaintOptions(cv, pl, *open, *open->node->Get<Dropdown>());
  dl.PopClipRect();
}

}  // namespace kv::render
