// Input in a real window, through SDL events pushed into its queue as the window system
// would deliver them: clicks press buttons and focus inputs, typing fills the focused
// input within its limits, the drop-down's list opens and an option is chosen, Escape is
// the back key, the touch keyboard takes typed text, the wheel scrolls, and losing the
// focus or being minimised sends the app to the background.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/host_plugin.h"
#include "platform/render/painter.h"
#include "render/render_fixture.h"
#include "render/scene_world.h"

namespace kv::render::testing {
namespace {

class RenderInput : public ::testing::Test {
 protected:
  void SetUp() override { Open(false); }

  void Open(bool background_events) {
    window.reset();
    world = std::make_unique<SceneWorld>([this](Engine&, Node& root) { Build(root); });
    window = OpenWindow(540, 960, background_events);
    ASSERT_TRUE(window);
    Frame();
  }

  void Build(Node& root) {
    AddPlaced(root, "Background", {540, 960, 0}, {1080, 1920}).Add<ImageView>().color = {0.2f, 0.2f, 0.3f, 1};
    field = &AddPlaced(root, "field", {540, 1700, 0}, {800, 120}).Add<TextInput>();
    field->max_chars = 6;
    field->on_submit.AddListener([this](const std::string& t) { submitted.push_back(t); });
    second = &AddPlaced(root, "second", {540, 1500, 0}, {800, 120}).Add<TextInput>();
    dd = &AddPlaced(root, "dd", {540, 1300, 0}, {600, 110}).Add<Dropdown>();
    dd->SetOptions({"10 chips", "20 chips", "50 chips"});
    dd->on_change.AddListener([this](int v) { chosen.push_back(v); });
    Node& ok = AddPlaced(root, "ok", {540, 800, 0}, {400, 120});
    ok.Add<ImageView>();
    ok.Add<Button>().on_click.AddListener([this] { ++ok_presses; });
    Node& off = AddPlaced(root, "off", {540, 600, 0}, {400, 120});
    off.Add<ImageView>();
    auto& b = off.Add<Button>();
    b.interactable = false;
    b.on_click.AddListener([this] { ++off_presses; });
    Node& a = AddPlaced(root, "area", {540, 300, 0}, {600, 300});
    area = &a.Add<ScrollArea>();
    area->content = &AddPlaced(a, "content", {0, 0, 0}, {600, 900});
  }

  // Events, one frame of the App, a picture.
  void Frame() {
    window->PumpEvents(world->app());
    world->world().Step(0.1);
    window->Render(world->app());
    window->Present();
  }
  void Click(const std::string& node) {
    ASSERT_TRUE(ClickNode(*window, world->app(), &world->Find(node)));
    Frame();
  }
  void ClickScene(Vec2 q) {
    PushClick(*window, window->WindowPoint(q));
    Frame();
  }

  std::unique_ptr<SceneWorld> world;
  std::unique_ptr<Window> window;
  TextInput* field = nullptr;
  TextInput* second = nullptr;
  Dropdown* dd = nullptr;
  ScrollArea* area = nullptr;
  int ok_presses = 0, off_presses = 0;
  std::vector<std::string> submitted;
  std::vector<int> chosen;
};

TEST_F(RenderInput, ClicksPressButtonsButNotThoseThatAreNotInteractable) {
  Click("ok");
  Click("off");
  Click("ok");
  EXPECT_EQ(ok_presses, 2);
  EXPECT_EQ(off_presses, 0);
  EXPECT_EQ(window->input().taps(), 2);
  // Down on the button and up elsewhere is no tap.
  SDL_Event e{};
  Vec2 on = window->WindowPoint({540, 800}), off = window->WindowPoint({540, 100});
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.windowID = window->id();
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = static_cast<int>(on.x);
  e.button.y = static_cast<int>(on.y);
  SDL_PushEvent(&e);
  e.type = SDL_MOUSEBUTTONUP;
  e.button.x = static_cast<int>(off.x);
  e.button.y = static_cast<int>(off.y);
  SDL_PushEvent(&e);
  Frame();
  EXPECT_EQ(ok_presses, 2);
}

TEST_F(RenderInput, TypingFillsTheFocusedInputWithinItsLimit) {
  PushText(*window, "12");
  Frame();
  EXPECT_EQ(field->text(), "") << "nothing is focused yet";
  Click("field");
  EXPECT_TRUE(field->focused);
  PushText(*window, "12");
  PushText(*window, "3456789");
  Frame();
  EXPECT_EQ(field->text(), "123456");
  PushKey(*window, SDLK_BACKSPACE);
  Frame();
  EXPECT_EQ(field->text(), "12345");
  PushText(*window, "\xE2\x82\xB9");  // "₹": one character
  PushKey(*window, SDLK_BACKSPACE);
  Frame();
  EXPECT_EQ(field->text(), "12345");
  PushKey(*window, SDLK_RETURN);
  Frame();
  EXPECT_EQ(submitted, std::vector<std::string>{"12345"});
  EXPECT_FALSE(field->focused) << "done blurs";
  // Tab focuses the next input; a click on nothing blurs.
  Click("field");
  PushKey(*window, SDLK_TAB);
  Frame();
  EXPECT_FALSE(field->focused);
  EXPECT_TRUE(second->focused);
  PushText(*window, "ab");
  Frame();
  EXPECT_EQ(second->text(), "ab");
  ClickScene({100, 1000});
  EXPECT_FALSE(second->focused);
}

TEST_F(RenderInput, TheDropdownListOpensOverTheSceneAndATapChoosesAnOption) {
  Click("dd");
  EXPECT_EQ(window->input().open_dropdown(), world->Find("dd").id());
  std::vector<Rect> options = DropdownOptionRects(window->placement(), *window->placement().Find(&world->Find("dd")));
  ASSERT_EQ(options.size(), 3u);
  // The list is drawn: the option boxes are light over the dark background, with text.
  RgbImage shot = window->ReadPixels();
  SaveShot(shot, "dropdown_open");
  Vec2 a = window->view().ToWindow({options[2].x0, options[2].y1});
  Vec2 z = window->view().ToWindow({options[2].x1, options[2].y0});
  EXPECT_LT(Distance(PixelAt(shot, {z.x - 6, (a.y + z.y) / 2}), Color::White()), 30);
  EXPECT_GT(InkPixels(shot, a.x + 4, a.y + 4, z.x - 4, z.y - 4, Color::White()), 20) << "the option's text";
  ClickScene(options[2].centre());
  EXPECT_EQ(dd->value(), 2);
  EXPECT_EQ(chosen, std::vector<int>{2});
  EXPECT_EQ(window->input().open_dropdown(), 0u);
  // Escape closes an open list and is not the back key then.
  Click("dd");
  PushKey(*window, SDLK_ESCAPE);
  Frame();
  EXPECT_EQ(window->input().open_dropdown(), 0u);
  EXPECT_FALSE(world->engine().BackKeyDown());
  // A tap beside an open list closes it and presses nothing.
  Click("dd");
  Click("ok");
  EXPECT_EQ(ok_presses, 0);
  EXPECT_EQ(dd->value(), 2);
}

TEST_F(RenderInput, EscapeIsTheBackKeyForOneFrame) {
  PushKey(*window, SDLK_ESCAPE);
  Frame();
  EXPECT_TRUE(world->engine().BackKeyDown());
  Frame();
  EXPECT_FALSE(world->engine().BackKeyDown());
}

TEST_F(RenderInput, TheTouchKeyboardTakesTypedTextWhileItIsOpen) {
  Click("field");
  auto kb = world->engine().ShowKeyboard("hi");
  PushText(*window, " there");
  PushKey(*window, SDLK_BACKSPACE);
  Frame();
  EXPECT_EQ(kb->text, "hi ther");
  EXPECT_EQ(field->text(), "") << "not the focused input while the keyboard is open";
  PushKey(*window, SDLK_RETURN);
  Frame();
  EXPECT_EQ(kb->status, Keyboard::Status::Done);
}

TEST_F(RenderInput, TheWheelScrollsTheAreaUnderThePointer) {
  area->SetScrollY(1);
  auto wheel = [&](Vec2 scene, int y) {
    Vec2 p = window->WindowPoint(scene);
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = window->id();
    e.wheel.y = y;
    e.wheel.mouseX = static_cast<int>(p.x);
    e.wheel.mouseY = static_cast<int>(p.y);
    SDL_PushEvent(&e);
    Frame();
  };
  wheel({540, 300}, -3);
  EXPECT_NEAR(area->scroll_y(), 0.7f, 1e-4);
  wheel({540, 1000}, -3);
  EXPECT_NEAR(area->scroll_y(), 0.7f, 1e-4) << "not over the area";
}

TEST_F(RenderInput, LosingTheFocusOrBeingMinimisedSendsTheAppToTheBackground) {
  Open(true);
  Engine& e = world->engine();
  struct Step {
    uint8_t event;
    bool paused;
  };
  const Step steps[] = {
      {SDL_WINDOWEVENT_FOCUS_LOST, true},  {SDL_WINDOWEVENT_FOCUS_GAINED, false}, {SDL_WINDOWEVENT_MINIMIZED, true},
      {SDL_WINDOWEVENT_FOCUS_GAINED, true}, {SDL_WINDOWEVENT_RESTORED, false},
  };
  int frames = static_cast<int>(e.frame_count());
  for (const Step& s : steps) {
    PushWindowEvent(*window, s.event);
    Frame();
    EXPECT_EQ(e.IsPaused(), s.paused) << "after window event " << static_cast<int>(s.event);
  }
  EXPECT_LT(e.frame_count() - frames, 5) << "no frames run while in the background";
}

}  // namespace
}  // namespace kv::render::testing

namespace kv::render::testing {
namespace {

// What the phone's system shows over the app: a toast near the bottom for a while, the
// loading indicator in the middle, the touch keyboard's input bar with the typed text.
TEST_F(RenderInput, ToastsTheLoaderAndTheKeyboardBarAreDrawnOverTheApp) {
  auto host = std::make_shared<host::HostPlugin>(world->app());
  world->app().Provide(host);
  const View& v = window->view();
  auto band = [&](const RgbImage& img, float y0, float y1) {  // ink in a band of scene heights
    Vec2 a = v.ToWindow({0, y1}), z = v.ToWindow({1080, y0});
    return InkPixels(img, a.x, a.y, z.x, z.y, Color{0.2f, 0.2f, 0.3f});
  };
  Frame();
  RgbImage before = window->ReadPixels();
  host::Activity activity{"player"};
  host->ShowPlatformToast(&activity, "Insufficient Chips Balance", host::HostPlugin::LENGTH_LONG);
  host->Call("showLoader", {&activity});
  Frame();
  RgbImage shot = window->ReadPixels();
  SaveShot(shot, "host_overlay");
  EXPECT_GT(band(shot, 120, 240), band(before, 120, 240) + 200) << "the toast";
  // The spinner: a dark card in the middle with a white arc on it.
  auto spinner = [&](const RgbImage& img) {
    Vec2 a = v.ToWindow({540 - 100, 960 + 100}), z = v.ToWindow({540 + 100, 960 - 100});
    return InkPixels(img, a.x, a.y, z.x, z.y, Color{0.2f, 0.2f, 0.3f}, 150);
  };
  EXPECT_GT(spinner(shot), 40) << "the spinner's arc";
  host->Call("hideLoader", {&activity});
  auto kb = world->engine().ShowKeyboard("");
  PushText(*window, "well played");
  Frame();
  RgbImage typed = window->ReadPixels();
  EXPECT_EQ(kb->text, "well played");
  Vec2 a = v.ToWindow({30, 150}), z = v.ToWindow({1050, 0});
  EXPECT_GT(InkPixels(typed, a.x + 20, a.y + 10, z.x - 20, z.y - 10, Color::White()), 100) << "the typed text in the bar";
  EXPECT_EQ(spinner(typed), 0) << "the loader has gone";
  EXPECT_GT(band(typed, 300, 420), band(before, 300, 420) + 200) << "the toast, above the keyboard's bar";
  // A toast lasts 3.5 s of the phone's clock (the World's here), however fast it runs.
  PushKey(*window, SDLK_RETURN);  // Enter finishes the typing
  Frame();
  EXPECT_EQ(kb->status, Keyboard::Status::Done);
  for (int i = 0; i < 40; ++i) Frame();
  RgbImage later = window->ReadPixels();
  EXPECT_EQ(band(later, 120, 240), band(before, 120, 240)) << "the toast has gone";
}

}  // namespace
}  // namespace kv::render::testing
