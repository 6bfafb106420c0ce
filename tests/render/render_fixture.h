#pragma once
// Shared parts of the window client's tests: an X server for the whole test program (the
// one xvfb-run gives, or a private one started once on a free display number), a real
// window, real SDL input events pushed into its queue (a click at a node, typed text, keys,
// window events), pictures read back from the window and saved as PNG in the build
// folder, and pixel helpers.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/engine/capture.h"
#include "platform/engine/engine.h"
#include "platform/render/virtual_display.h"
#include "platform/render/window.h"

namespace kv::render::testing {

// The test program's X server: the one given (KV_TEST_DISPLAY=given, DISPLAY) or a private
// one started on first use; false (and the reason) when there is none.
bool Display(std::string* why = nullptr);

// Opens a window on the test program's display (540 x 960 unless told otherwise; the
// background events of focus loss are off unless asked for, since a display without a
// window manager may move the focus on its own).
std::unique_ptr<Window> OpenWindow(int width = 540, int height = 960, bool background_events = false);

// Events in the window's queue, as the window system would deliver them.
void PushClick(const Window& w, Vec2 window_point);
void PushText(const Window& w, const std::string& utf8);
void PushKey(const Window& w, SDL_Keycode key, uint16_t mod = KMOD_NONE);
void PushWindowEvent(const Window& w, uint8_t event);

// The centre of a node as placed on screen (scene units), from the window's placement.
// Fails the test (and returns false) when the node is not shown.
bool SceneCentre(const Window& w, const Node* node, Vec2& out);
// Clicks the centre of a node as the window shows it now (Render first).
bool ClickNode(Window& w, App& app, const Node* node);

// Saves the picture as <build folder>/render_shots/<name>.png; returns the path.
std::string SaveShot(const RgbImage& image, const std::string& name);

struct Rgb {
  int r = 0, g = 0, b = 0;
};
Rgb PixelAt(const RgbImage& image, Vec2 window_pixel);
// Largest difference of one channel.
int Distance(Rgb a, const Color& c);
// Pixels inside a window-pixel rectangle whose brightness is below `dark` (0..255).
int DarkPixels(const RgbImage& image, float x0, float y0, float x1, float y1, int dark = 100);

// Pixels inside a window-pixel rectangle that differ from `background` by more than `by`
// in some channel.
int InkPixels(const RgbImage& image, float x0, float y0, float x1, float y1, const Color& background, int by = 60);

// Steps the World (dt each) and draws the App into the window each frame, until pred holds
// or `seconds` of the World's clock pass; false on time-out. Between frames each() runs.
bool RunWindowed(World& world, Window& window, App& app, const std::function<bool()>& pred, double seconds,
                 double dt = 0.1, const std::function<void()>& each = {});

}  // namespace kv::render::testing

namespace kv::sim {
class LocalTable;
}

namespace kv::render::testing {

// One frame as the window client runs it: events, a World step, a picture.
void Tick(World& world, Window& window, App& app, int frames = 1, double dt = 0.1);

// Signs the table's person in through the window only: clicks on the number field, the
// typed number, "SEND OTP", the code from the text message typed with the name, the terms
// box, "LOGIN", then "SKIP" on the referral step; true once the lobby's menu shows.
bool SignInThroughWindow(sim::LocalTable& table, Window& window, const std::string& number, const std::string& name);

}  // namespace kv::render::testing
