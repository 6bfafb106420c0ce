#pragma once
// The window client: one window that shows one App's screen (the phone's portrait
// screen, scaled to fit and centred) and passes the person's mouse and keyboard to it.
//
//   auto window = kv::render::Window::Open({}, &error);  // SDL2 window, OpenGL, Dear ImGui
//   while (window->PumpEvents(app)) {                    // input to the App (input.h)
//     world.Step(dt);
//     window->Draw(app);                                 // the scene as it is now
//   }
//
// Over the scene the window draws what the phone's system would (painter.h, HostOverlay):
// the loading indicator, toasts (each for 3.5 seconds, the newest first) and the touch
// keyboard's input bar.
//
// Render draws into the back buffer, ReadPixels reads it back (tests, pictures), Present
// shows it. Every call is made on the thread that opened the window, which is also the
// thread that steps the App. The window owns its Dear ImGui context; nothing of it is
// shared between windows.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/engine/capture.h"
#include "platform/render/input.h"
#include "platform/render/painter.h"
#include "platform/render/placement.h"
#include "platform/render/view.h"

struct SDL_Window;

namespace kv {
class App;
}

namespace kv::render {

struct WindowOptions {
  std::string title = "Kavrel";
  int width = 540;  // window coordinates; the scene keeps its proportions inside
  int height = 960;
  bool hidden = false;  // never shown (benchmarks, pictures)
  bool resizable = true;
  bool vsync = true;
  std::string font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  InputOptions input;
};

class Window {
 public:
  // nullptr, with a reason in error, when there is no display, no OpenGL context or no font.
  static std::unique_ptr<Window> Open(const WindowOptions& options, std::string* error);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Takes every pending event of this window; input goes to app's engine. False once the
  // window was asked to close.
  bool PumpEvents(App& app);
  // Draws app's current scene into the back buffer.
  void Render(App& app);
  // The back buffer as drawn by the last Render (call before Present).
  RgbImage ReadPixels() const;
  void Present();
  // Waits until the picture of the last Render is drawn (timing).
  void Finish();
  void Draw(App& app) {
    Render(app);
    Present();
  }

  // Where the last Render or PumpEvents found the nodes, and how they map to the window.
  const Placement& placement() const { return placement_; }
  const View& view() const { return view_; }
  // Window coordinates (those of mouse events) of a scene point.
  Vec2 WindowPoint(Vec2 scene) const;
  uint32_t id() const { return id_; }
  SDL_Window* sdl() const { return window_; }
  int drawable_width() const { return drawable_w_; }
  int drawable_height() const { return drawable_h_; }
  InputRouter& input() { return input_; }
  // Milliseconds the last Render spent building and submitting the picture (CPU side).
  double last_render_ms() const { return last_render_ms_; }
  // Of those, the part before OpenGL: placing the nodes and building the draw lists.
  double last_paint_ms() const { return last_paint_ms_; }
  // Vertices and triangles of the last Render's draw lists.
  int last_vertices() const { return last_vertices_; }
  int last_triangles() const { return last_triangles_; }
  // The OpenGL driver's name for what draws (under Xvfb: Mesa's software rasteriser).
  const std::string& gl_renderer() const { return gl_renderer_; }
  void SetSize(int width, int height);

 private:
  Window() = default;
  void Measure(App& app);
  HostOverlay HostNow(App& app);

  SDL_Window* window_ = nullptr;
  void* gl_ = nullptr;
  struct Imgui;
  std::unique_ptr<Imgui> imgui_;
  uint32_t id_ = 0;
  int drawable_w_ = 0, drawable_h_ = 0;
  float pixel_ratio_ = 1;
  View view_;
  Placement placement_;
  InputRouter input_;
  // Toasts of the host plugin already taken, and the one showing (since the engine's
  // unscaled time toast_since_).
  size_t toasts_seen_ = 0;
  std::string toast_;
  double toast_since_ = 0;
  uint64_t last_ticks_ = 0;
  double last_render_ms_ = 0, last_paint_ms_ = 0;
  int last_vertices_ = 0, last_triangles_ = 0;
  std::string gl_renderer_;
  bool closed_ = false;
};

}  // namespace kv::render
