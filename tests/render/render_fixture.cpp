/*
 * Drives the app through a real SDL window and reads its picture back. OpenWindow brings up the
 * display on first use, the Push helpers queue events, and the frame loops in Tick and RunWindowed
 * deliver them, step the World and draw. Clicks on nodes are aimed through the window's current
 * placement, so a frame must have run since the node appeared. The pixel helpers measure a picture
 * in window coordinates, where y grows downwards. SignInThroughWindow joins these pieces into one
 * walk from the sign-in form to the lobby's menu.
 */
#include "render/render_fixture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/world.h"

// The GL drivers, the X client library and SDL keep some allocations until the process
// ends; those are theirs, not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libGLX\nleak:libGL.so\nleak:libgallium\nleak:swrast_dri\nleak:libLLVM\nleak:libX11\n"
         "leak:libxcb\nleak:libSDL2\nleak:libdbus\nleak:libglapi\nleak:dri\n";
}

namespace kv::render::testing {

// The GL libraries that the window system loads and unloads with each window stay loaded
// for the whole test program, so what they keep at its end is still theirs by name (and
// matches the suppressions above) instead of coming from a module no longer there.
void KeepGlDriversLoaded() {
  // The result of dlopen is not looked at, so a library missing on this machine is simply passed
  // over.
  for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
    dlopen(lib, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

bool Display(std::string* why) {
  static std::string reason;
  static std::unique_ptr<VirtualDisplay> display;
  // A static initialiser runs once, so the display is set up on the first call and later calls get
  // the same answer, a failure and its reason included. The static pointer above keeps the server
  // until the program ends.
  static const bool ok = [] {
    KeepGlDriversLoaded();
    // Under xvfb-run (as CTest runs these tests) the display is given; otherwise the
    // program starts a private server, so it never opens windows on a person's desktop.
    if (const char* given = std::getenv("KV_TEST_DISPLAY"); given && std::string(given) == "given") {
      if (std::getenv("DISPLAY")) return true;
      reason = "KV_TEST_DISPLAY=given but DISPLAY is not set";
      return false;
    }
    display = VirtualDisplay::Start(&reason);
    return display != nullptr;
  }();
  if (why) *why = reason;
  return ok;
}

std::unique_ptr<Window> OpenWindow(int width, int height, bool background_events) {
  std::string why;
  if (!Display(&why)) {
    ADD_FAILURE() << "no virtual display: " << why;
    return nullptr;
  }
  WindowOptions o;
  o.width = width;
  o.height = height;
  o.vsync = false;
  o.resizable = false;
  o.input.background_on_focus_loss = background_events;
  std::string error;
  auto w = Window::Open(o, &error);
  if (!w) ADD_FAILURE() << "cannot open a window: " << error;
  // The window system's own events of the new window (shown, exposed, focus) go first.
  SDL_PumpEvents();
  // Pumping first moves waiting events into the queue, where the flush can reach them; a leftover
  // focus event could otherwise act on the first frame. The flush empties the queue for every
  // window, so push test events after opening.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  return w;
}

// The point is in window pixels, not scene units; WindowPoint converts. Both events are queued
// before a frame runs, so one PumpEvents can see the whole tap.
void PushClick(const Window& w, Vec2 p) {
  for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.button.windowID = w.id();
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = static_cast<Sint32>(std::lround(p.x));
    e.button.y = static_cast<Sint32>(std::lround(p.y));
    // SDL_PushEvent gives 1 when queued, 0 when filtered out and a negative number on error. The
    // ASSERT leaves just this helper, so the caller goes on.
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }
}

void PushText(const Window& w, const std::string& utf8) {
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_TEXTINPUT;
  e.text.windowID = w.id();
  // SDL's text buffer holds 32 bytes. Copying at most 31 leaves the last zero from memset as the
  // end, so longer text is cut.
  std::strncpy(e.text.text, utf8.c_str(), sizeof e.text.text - 1);
  ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

void PushKey(const Window& w, SDL_Keycode key, uint16_t mod) {
  for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.key.windowID = w.id();
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }
}

void PushWindowEvent(const Window& w, uint8_t event) {
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_WINDOWEVENT;
  e.window.windowID = w.id();
  e.window.event = event;
  ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

bool SceneCentre(const Window& w, const Node* node, Vec2& out) {
  const Placed* p = node ? w.placement().Find(node) : nullptr;
  if (!p) {
    ADD_FAILURE() << "not on screen: " << (node ? node->Path() : "(none)");
    return false;
  }
  out = p->Bounds().centre();
  return true;
}

// True says that the click was queued, not that this node took it: a control lying over its centre
// may, and nothing happens before the next PumpEvents.
bool ClickNode(Window& w, App& app, const Node* node) {
  (void)app;
  Vec2 c;
  if (!SceneCentre(w, node, c)) return false;
  PushClick(w, w.WindowPoint(c));
  return true;
}

std::string SaveShot(const RgbImage& image, const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(KV_RENDER_SHOT_DIR);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string path = (dir / (name + ".png")).string();
  std::string error;
  EXPECT_TRUE(WritePng(image, path, &error)) << error;
  return path;
}

Rgb PixelAt(const RgbImage& image, Vec2 p) {
  auto px = image.Pixel(static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)));
  return {px[0], px[1], px[2]};
}

// The largest difference of the three channels on the 0 to 255 scale, with alpha left out. Against
// white, (255, 255, 225) is 30 away.
int Distance(Rgb a, const Color& c) {
  auto ch = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  return std::max({std::abs(a.r - ch(c.r)), std::abs(a.g - ch(c.g)), std::abs(a.b - ch(c.b))});
}

int DarkPixels(const RgbImage& image, float x0, float y0, float x1, float y1, int dark) {
  int n = 0;
  for (int y = static_cast<int>(y0); y < static_cast<int>(y1); ++y)
    for (int x = static_cast<int>(x0); x < static_cast<int>(x1); ++x) {
      auto p = image.Pixel(x, y);
      if ((p[0] + p[1] + p[2]) / 3 < dark) ++n;
    }
  return n;
}

int InkPixels(const RgbImage& image, float x0, float y0, float x1, float y1, const Color& background, int by) {
  int n = 0;
  // Edges are cut to whole pixels and the far ones are left out, so x 10.7 to 13.2 covers columns
  // 10, 11 and 12. A box given upside down counts 0.
  for (int y = static_cast<int>(y0); y < static_cast<int>(y1); ++y)
    for (int x = static_cast<int>(x0); x < static_cast<int>(x1); ++x) {
      auto p = image.Pixel(x, y);
      if (Distance({p[0], p[1], p[2]}, background) > by) ++n;
    }
  return n;
}

bool RunWindowed(World& world, Window& window, App& app, const std::function<bool()>& pred, double seconds, double dt,
                 const std::function<void()>& each) {
  // Counts World time, not real time: 30 seconds at a dt of 0.1 are about 300 frames. pred is
  // asked before the first frame and again after the last, so a condition already met runs no
  // frame.
  double done = 0;
  while (!pred()) {
    if (done >= seconds) return false;
    window.PumpEvents(app);
    world.Step(dt);
    window.Render(app);
    window.Present();
    if (each) each();
    done += dt;
  }
  return true;
}

}  // namespace kv::render::testing

#include "lobby/main_menu_script.h"
#include "signin/login_manager.h"
#include "sim/local_table.h"

namespace kv::render::testing {

void Tick(World& world, Window& window, App& app, int frames, double dt) {
  for (int i = 0; i < frames; ++i) {
    window.PumpEvents(app);
    world.Step(dt);
    window.Render(app);
    window.Present();
  }
}

bool SignInThroughWindow(sim::LocalTable& table, Window& window, const std::string& number, const std::string& name) {
  World& world = table.world();
  App& app = table.person();
  Engine& e = app.engine();
  auto login = [&] { return e.FindController<signin::LoginManager>(); };
  if (!RunWindowed(world, window, app,
                   [&] { return login() && !login()->widgets().splashView->visible() && window.placement().Find(&login()->widgets().numberField->node()); },
                   30)) {
    ADD_FAILURE() << "the sign-in form did not show";
    return false;
  }
  const signin::SignInWidgets w = login()->widgets();
  if (!ClickNode(window, app, &w.numberField->node())) return false;
  // The click has to be delivered and give the field the focus before the text arrives, or the
  // text would have no input to go to.
  Tick(world, window, app);
  PushText(window, number);
  Tick(world, window, app);
  if (!ClickNode(window, app, &w.sendOtpButton->node())) return false;
  const std::string phone = "+91" + number;
  if (!RunWindowed(world, window, app,
                   [&] { return !table.CodeFor(phone).empty() && w.btnLogin->node().visible_in_tree(); }, 30)) {
    ADD_FAILURE() << "no code came for " << phone;
    return false;
  }
  Tick(world, window, app);
  const std::string code = table.CodeFor(phone);
  if (!ClickNode(window, app, &w.nameField->node())) return false;
  Tick(world, window, app);
  PushText(window, name);
  Tick(world, window, app);
  if (!ClickNode(window, app, &w.tncToggle->node())) return false;
  Tick(world, window, app);
  if (!ClickNode(window, app, &w.otpField->node())) return false;
  Tick(world, window, app);
  PushText(window, code);
  Tick(world, window, app);
  if (!ClickNode(window, app, &w.btnLogin->node())) return false;
  // login() is asked first because w holds pointers into the sign-in screen, which should not be
  // followed once its controller has gone.
  if (!RunWindowed(world, window, app, [&] { return login() && w.refView->visible_in_tree(); }, 30)) {
    ADD_FAILURE() << "the referral step did not show";
    return false;
  }
  Tick(world, window, app);
  if (!ClickNode(window, app, &w.refSkipButton->node())) return false;
  auto menu = [&] {
    auto* mm = e.FindController<lobby::MainMenuScript>();
    return e.CurrentScene() == lobby::kMainMenuScene && mm && mm->widgets().menuScrollView->visible_in_tree();
  };
  if (!RunWindowed(world, window, app, menu, 60)) {
    ADD_FAILURE() << "the lobby's menu did not show";
    return false;
  }
  return true;
}

}  // namespace kv::render::testing
