// Text in a real window: the typeface has the rupee sign (drawn as its own glyph, not the
// fallback mark), labels keep their colour and size, and a label of about the colour of
// the panel beneath it gets a tag behind it.
#include <gtest/gtest.h>

#include <imgui.h>

#include "platform/render/fonts.h"
#include "render/render_fixture.h"
#include "render/scene_world.h"

namespace kv::render::testing {
namespace {

TEST(RenderText, TheBakedFacesHaveTheRupeeSignAndAMissingFontIsReported) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx);
  FontSet fonts;
  std::string error;
  ASSERT_TRUE(fonts.Load(*ImGui::GetIO().Fonts, kDefaultFontPath, &error)) << error;
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  for (float px : {10.0f, 30.0f, 90.0f}) {
    ImFont* f = fonts.Pick(px);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->FindGlyphNoFallback(0x20B9), nullptr) << px;
  }
  EXPECT_LT(fonts.Pick(10)->FontSize, fonts.Pick(90)->FontSize);
  FontSet none;
  EXPECT_FALSE(none.Load(*ImGui::GetIO().Fonts, "/nonexistent/font.ttf", &error));
  EXPECT_NE(error.find("/nonexistent/font.ttf"), std::string::npos);
  EXPECT_NE(none.Pick(20), nullptr) << "the built-in face stands in";
  ImGui::DestroyContext(ctx);
}

// Ink (non-background pixels) of one label, as a pattern of dark pixels in its box.
std::vector<bool> Pattern(const RgbImage& img, const Window& w, const Node& n) {
  Rect b = w.placement().Find(&n)->Bounds();
  Vec2 a = w.view().ToWindow({b.x0, b.y1}), z = w.view().ToWindow({b.x1, b.y0});
  std::vector<bool> out;
  for (int y = static_cast<int>(a.y); y < static_cast<int>(z.y); ++y)
    for (int x = static_cast<int>(a.x); x < static_cast<int>(z.x); ++x) {
      auto p = img.Pixel(x, y);
      out.push_back(p[0] + p[1] + p[2] < 3 * 128);
    }
  return out;
}

TEST(RenderText, TheRupeeSignIsItsOwnGlyphAndLabelsKeepTheirColour) {
  SceneWorld world([](Engine&, Node& root) {
    AddPlaced(root, "Background", {540, 960, 0}, {1080, 1920}).Add<ImageView>().color = Color::White();
    auto label = [&](const std::string& name, Vec3 at, const std::string& text, Color c) {
      Label& l = AddPlaced(root, name, at, {300, 200}).Add<Label>();
      l.text = text;
      l.font_size = 120;
      l.color = c;
    };
    label("rupee", {300, 1500, 0}, "\u20B9", Color::Black());
    label("fallback", {700, 1500, 0}, "?", Color::Black());
    label("red", {300, 1000, 0}, "<b>M</b>", Color{0.9f, 0.1f, 0.1f, 1});
    AddPlaced(root, "dark", {700, 500, 0}, {400, 300}).Add<ImageView>().color = Color{0.1f, 0.1f, 0.15f, 1};
    label("unreadable", {700, 500, 0}, "W", Color::Black());
  });
  auto window = OpenWindow();
  ASSERT_TRUE(window);
  window->Render(world.app());
  RgbImage shot = window->ReadPixels();
  SaveShot(shot, "text");
  std::vector<bool> rupee = Pattern(shot, *window, world.Find("rupee"));
  std::vector<bool> fallback = Pattern(shot, *window, world.Find("fallback"));
  ASSERT_EQ(rupee.size(), fallback.size());
  int ink = 0, differ = 0;
  for (size_t i = 0; i < rupee.size(); ++i) {
    ink += rupee[i];
    differ += rupee[i] != fallback[i];
  }
  EXPECT_GT(ink, 100);
  EXPECT_GT(differ, ink / 3) << "the rupee sign looks like the fallback glyph";
  // The red label is drawn red (its markup is not text), the dark panel's black label on a light tag.
  const Placed* red = window->placement().Find(&world.Find("red"));
  Rect rb = red->Bounds();
  Vec2 a = window->view().ToWindow({rb.x0, rb.y1}), z = window->view().ToWindow({rb.x1, rb.y0});
  int reds = 0;
  for (int y = static_cast<int>(a.y); y < static_cast<int>(z.y); ++y)
    for (int x = static_cast<int>(a.x); x < static_cast<int>(z.x); ++x) {
      auto p = shot.Pixel(x, y);
      reds += p[0] > 180 && p[1] < 90 && p[2] < 90;
    }
  EXPECT_GT(reds, 60);
  EXPECT_LT(reds, 2000) << "one letter, not the markup";
  Rgb tag = PixelAt(shot, window->view().ToWindow({700 - 60, 500 + 50}));
  EXPECT_GT((tag.r + tag.g + tag.b) / 3, 200) << "a light tag behind black text on a dark panel";
}

}  // namespace
}  // namespace kv::render::testing
