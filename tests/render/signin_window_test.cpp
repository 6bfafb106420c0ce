// The sign-in screen in a real window: its labels draw text where the screen puts them,
// and a person signs in with clicks and typing only, up to the lobby.
#include <gtest/gtest.h>

#include "lobby/main_menu_script.h"
#include "render/render_fixture.h"
#include "signin/login_manager.h"
#include "sim/local_table.h"

namespace kv::render::testing {
namespace {

using sim::LocalTable;
using sim::TableOptions;

TableOptions Quiet(uint64_t seed) {
  TableOptions o;
  o.seed = seed;
  o.botThinkSeconds = 0.15;
  o.frameSeconds = 0.1;
  return o;
}

// Pixels inside a node's rectangle (its border left out) unlike the white of its box: text.
int TextPixelsOf(const Window& w, const RgbImage& img, const Node* node) {
  const Placed* p = w.placement().Find(node);
  if (!p) return -1;
  Rect b = p->Bounds();
  Vec2 a = w.view().ToWindow({b.x0, b.y1}), z = w.view().ToWindow({b.x1, b.y0});
  return InkPixels(img, a.x + 4, a.y + 4, z.x - 4, z.y - 4, Color::White());
}

TEST(RenderSignIn, LabelsDrawTextWhereTheScreenPutsThem) {
  LocalTable table(Quiet(3));
  auto window = OpenWindow();
  ASSERT_TRUE(window);
  App& app = table.person();
  auto* lm = [&] { return app.engine().FindController<signin::LoginManager>(); }();
  ASSERT_TRUE(RunWindowed(table.world(), *window, app, [&] {
    lm = app.engine().FindController<signin::LoginManager>();
    return lm && !lm->widgets().splashView->visible();
  }, 30));
  Tick(table.world(), *window, app);
  RgbImage shot = window->ReadPixels();
  SaveShot(shot, "signin");
  const auto& w = lm->widgets();
  // The send button's caption and the number field's placeholder are drawn in their boxes;
  // the box of the hidden login button is not on screen at all.
  Node* caption = w.sendOtpButton->node().Find("Text");
  ASSERT_NE(caption, nullptr);
  int with_caption = TextPixelsOf(*window, shot, caption);
  EXPECT_GT(with_caption, 40) << "SEND OTP";
  EXPECT_GT(TextPixelsOf(*window, shot, &w.nameField->node()), 0) << "the name field's placeholder";
  EXPECT_EQ(window->placement().Find(&w.btnLogin->node()), nullptr);

  // The same frame without the caption's text: the dark pixels were the text.
  std::string text = caption->Get<Label>()->text;
  caption->Get<Label>()->text = "";
  window->Render(app);
  EXPECT_LT(TextPixelsOf(*window, window->ReadPixels(), caption), with_caption / 10);
  caption->Get<Label>()->text = text;

  // Rows are stacked top to bottom in the order the screen made them.
  Vec2 number_at, send_at, name_at;
  ASSERT_TRUE(SceneCentre(*window, &w.numberField->node(), number_at));
  ASSERT_TRUE(SceneCentre(*window, &w.sendOtpButton->node(), send_at));
  ASSERT_TRUE(SceneCentre(*window, &w.nameField->node(), name_at));
  EXPECT_GT(number_at.y, send_at.y);
  EXPECT_GT(send_at.y, name_at.y);
}

TEST(RenderSignIn, APersonSignsInWithClicksAndTyping) {
  LocalTable table(Quiet(5));
  auto window = OpenWindow();
  ASSERT_TRUE(window);
  ASSERT_TRUE(SignInThroughWindow(table, *window, "9123456780", "Tara"));
  App& app = table.person();
  auto* session = app.Find<auth::AuthClient>();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->PhoneNumber(), "+919123456780");
  EXPECT_EQ(session->DisplayName(), "Tara");
  // The operator credit reaches the lobby's chips label.
  auto* mm = app.engine().FindController<lobby::MainMenuScript>();
  ASSERT_NE(mm, nullptr);
  ASSERT_TRUE(RunWindowed(table.world(), *window, app, [&] { return mm->widgets().depositText->text == "100"; }, 30));
  SaveShot(window->ReadPixels(), "lobby");
}

}  // namespace
}  // namespace kv::render::testing
