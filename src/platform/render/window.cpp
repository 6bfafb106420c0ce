/*
 * Opens an SDL window with an OpenGL context, feeds its events to the input router and paints the
 * App's scene into it through Dear ImGui draw lists. PumpEvents and Render both measure the window
 * and rebuild the placement from the engine, so clicks and picture use the same geometry. Render
 * only fills the back buffer: ReadPixels can then fetch it, and Present shows it. The GL context
 * is made current again before GL work, so several windows can live side by side.
 */
#include "platform/render/window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <chrono>
#include <cmath>

#include "platform/app.h"
#include "platform/engine/engine.h"
#include "platform/host/host_plugin.h"
#include "platform/render/fonts.h"
#include "platform/render/painter.h"
#include "platform/render/theme.h"

namespace kv::render {

// Owns the ImGui context and the fonts. The backend flag tells the destructor whether the renderer
// was started, as Open can fail between creating the context and starting it.
struct Window::Imgui {
  ImGuiContext* context = nullptr;
  FontSet fonts;
  bool backend = false;
  ~Imgui() {
    if (!context) return;
    ImGui::SetCurrentContext(context);
    if (backend) ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(context);
  }
};

// Builds the window step by step inside w. Once the window exists, a failing step just returns,
// and the destructor releases whatever has been made so far.
std::unique_ptr<Window> Window::Open(const WindowOptions& o, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Window> {
    if (error) *error = why;
    return nullptr;
  };
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(std::string("no display: ") + SDL_GetError());
  std::unique_ptr<Window> w(new Window());
  w->input_ = InputRouter(o.input);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  // The picture is flat and painted in order, so no depth or stencil buffer is asked for.
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
  flags |= o.hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
  if (o.resizable) flags |= SDL_WINDOW_RESIZABLE;
  w->window_ = SDL_CreateWindow(o.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, o.width, o.height, flags);
  if (!w->window_) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return fail(std::string("cannot open a window: ") + SDL_GetError());
  }
  w->id_ = SDL_GetWindowID(w->window_);
  w->gl_ = SDL_GL_CreateContext(w->window_);
  if (!w->gl_) return fail(std::string("no OpenGL context: ") + SDL_GetError());
  SDL_GL_MakeCurrent(w->window_, w->gl_);
  SDL_GL_SetSwapInterval(o.vsync ? 1 : 0);
  if (const GLubyte* r = glGetString(GL_RENDERER)) w->gl_renderer_ = reinterpret_cast<const char*>(r);

  w->imgui_ = std::make_unique<Imgui>();
  w->imgui_->context = ImGui::CreateContext();
  ImGui::SetCurrentContext(w->imgui_->context);
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from writing its settings and log files into the working directory.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  std::string font_error;
  if (!w->imgui_->fonts.Load(*io.Fonts, o.font_path, &font_error)) return fail(font_error);
  if (!ImGui_ImplOpenGL3_Init("#version 130")) return fail("the OpenGL renderer did not start");
  w->imgui_->backend = true;
  w->last_ticks_ = SDL_GetPerformanceCounter();
  return w;
}

// Goes in the reverse order of Open. The ImGui renderer deletes its GL objects and so needs the
// context current, and the context goes before its window.
Window::~Window() {
  if (imgui_) {
    if (window_ && gl_) SDL_GL_MakeCurrent(window_, gl_);
    imgui_.reset();
  }
  if (gl_) SDL_GL_DeleteContext(static_cast<SDL_GLContext>(gl_));
  if (window_) {
    SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
}

// The view is fitted to drawable pixels, which on a high-density display outnumber window units:
// 1600 pixels over 800 units give a ratio of 2. A 1080 x 1920 scene in a 1000 x 960 drawable gets
// scale 0.5 and bars of 230 pixels at each side.
void Window::Measure(App& app) {
  SDL_GL_GetDrawableSize(window_, &drawable_w_, &drawable_h_);
  int ww = 0, wh = 0;
  SDL_GetWindowSize(window_, &ww, &wh);
  pixel_ratio_ = ww > 0 ? static_cast<float>(drawable_w_) / static_cast<float>(ww) : 1.0f;
  Engine& e = app.engine();
  view_ = View::Fit(static_cast<float>(e.screen_width()), static_cast<float>(e.screen_height()),
                    static_cast<float>(drawable_w_), static_cast<float>(drawable_h_));
}

// Drains the whole SDL queue, which all windows of the process share, so events for another window
// are taken out and dropped here. Once closed_ is set, this and later calls return false.
bool Window::PumpEvents(App& app) {
  SDL_Event ev;
  bool placed = false;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_QUIT) {
      closed_ = true;
      continue;
    }
    uint32_t wid = 0;
    switch (ev.type) {
      case SDL_WINDOWEVENT: wid = ev.window.windowID; break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: wid = ev.button.windowID; break;
      case SDL_MOUSEWHEEL: wid = ev.wheel.windowID; break;
      case SDL_TEXTINPUT: wid = ev.text.windowID; break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: wid = ev.key.windowID; break;
      // This continue belongs to the while loop: motion is dropped before it can cost a placement.
      case SDL_MOUSEMOTION: continue;
      default: wid = id_;
    }
    // Id 0 means that SDL named no window; such events are handled as this window's own.
    if (wid != 0 && wid != id_) continue;
    if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE) {
      closed_ = true;
      continue;
    }
    // Where the nodes are now: the App may have stepped since the last picture.
    if (!placed) {
      Measure(app);
      placement_ = PlaceScene(app.engine());
      placed = true;
    }
    input_.Handle(ev, app.engine(), placement_, view_, pixel_ratio_);
    // A tap may have changed the scene (a view shown, a node destroyed at the frame's end).
    if (ev.type == SDL_MOUSEBUTTONUP || ev.type == SDL_KEYDOWN || ev.type == SDL_TEXTINPUT)
      placement_ = PlaceScene(app.engine());
  }
  return !closed_;
}

HostOverlay Window::HostNow(App& app) {
  constexpr double kToastSeconds = 3.5;  // a long toast
  HostOverlay h;
  Engine& e = app.engine();
  // The phone's own clock (unscaled engine seconds): real time in the live client, the
  // World's clock in tests, so a toast lasts as long in both.
  h.time = e.real_time();
  h.loader = e.BusyIndicatorShown();
  if (auto* host = app.Find<host::HostPlugin>()) {
    h.loader = h.loader || host->LoaderShown();
    std::vector<std::string> toasts = host->Toasts();
    // A new toast is noticed by the growth of the host's list. If several came since the last
    // frame, only the newest is shown.
    if (toasts.size() > toasts_seen_) {
      toast_ = toasts.back();
      toast_since_ = h.time;
    }
    // Follows the list downwards too, so that after it has been emptied the next toast counts as
    // new.
    toasts_seen_ = toasts.size();
  }
  if (!toast_.empty()) {
    double shown = h.time - toast_since_;
    if (shown > kToastSeconds) toast_.clear();
    h.toast = toast_;
    // Fully opaque for the first 3.1 seconds, then fading over the last 0.4: at 3.3 seconds the
    // alpha is 0.5.
    h.toast_alpha = static_cast<float>(std::clamp((kToastSeconds - shown) / 0.4, 0.0, 1.0));
  }
  if (e.KeyboardShown()) {
    h.keyboard = true;
    h.keyboard_text = e.keyboard()->text;
  }
  return h;
}

void Window::Render(App& app) {
  auto t0 = std::chrono::steady_clock::now();
  SDL_GL_MakeCurrent(window_, gl_);
  Measure(app);
  placement_ = PlaceScene(app.engine());
  ImGui::SetCurrentContext(imgui_->context);
  ImGuiIO& io = ImGui::GetIO();
  // ImGui works directly in drawable pixels, the units view_ maps to, hence the framebuffer scale
  // of 1.
  io.DisplaySize = ImVec2(static_cast<float>(drawable_w_), static_cast<float>(drawable_h_));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  uint64_t now = SDL_GetPerformanceCounter();
  double dt = static_cast<double>(now - last_ticks_) / static_cast<double>(SDL_GetPerformanceFrequency());
  last_ticks_ = now;
  // ImGui needs a step above zero, and the upper bound keeps a long pause from counting as one
  // huge frame.
  io.DeltaTime = static_cast<float>(std::clamp(dt, 1e-4, 0.5));
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  Overlay ov;
  ov.time = app.engine().real_time();
  ov.open_dropdown = input_.open_dropdown();
  Color ground = theme::kBars;
  ov.ground = FindGround(placement_, ground);
  PaintScene(*ImGui::GetBackgroundDrawList(), imgui_->fonts, placement_, view_, ov);
  // Goes into the same draw list after the scene and therefore lies on top of it.
  PaintHostOverlay(*ImGui::GetBackgroundDrawList(), imgui_->fonts, view_, HostNow(app));
  ImGui::Render();
  // Covers the building of the draw lists; last_render_ms_ below adds the issuing of GL commands,
  // but neither the buffer swap nor a wait for the GPU.
  last_paint_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  glViewport(0, 0, drawable_w_, drawable_h_);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(theme::kBars.r, theme::kBars.g, theme::kBars.b, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (ov.ground) {
    // The scene's ground fills the scene's part of the window (the bars keep their colour).
    Vec2 a = view_.ToWindow({0, 0}), b = view_.ToWindow({view_.screen_width, view_.screen_height});
    int x0 = static_cast<int>(std::lround(a.x)), x1 = static_cast<int>(std::lround(b.x));
    int top = static_cast<int>(std::lround(b.y)), bottom = static_cast<int>(std::lround(a.y));
    glEnable(GL_SCISSOR_TEST);
    // glScissor counts y from the bottom of the window while top and bottom count from the top,
    // hence the subtraction. Rounding the edges rather than the size keeps x1 - x0 in step with
    // where the edges fall.
    glScissor(x0, drawable_h_ - bottom, x1 - x0, bottom - top);
    glClearColor(ground.r, ground.g, ground.b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  }
  ImDrawData* data = ImGui::GetDrawData();
  last_vertices_ = data->TotalVtxCount;
  last_triangles_ = data->TotalIdxCount / 3;
  ImGui_ImplOpenGL3_RenderDrawData(data);
  last_render_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the back buffer, so call it after Render and before Present; after a swap its contents are
// undefined. The size is the one from the last Measure, and an empty size gives an image without
// pixels.
RgbImage Window::ReadPixels() const {
  RgbImage img;
  img.width = drawable_w_;
  img.height = drawable_h_;
  if (img.width <= 0 || img.height <= 0) return img;
  SDL_GL_MakeCurrent(window_, gl_);
  std::vector<uint8_t> rgba(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, img.width, img.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  img.rgb.resize(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3);
  // OpenGL rows run from the bottom; the picture's from the top.
  for (int y = 0; y < img.height; ++y) {
    // In a picture 3 rows high, row 0 is copied from GL row 2. Alpha is dropped on the way, four
    // bytes becoming three.
    const uint8_t* src = rgba.data() + static_cast<size_t>(img.height - 1 - y) * static_cast<size_t>(img.width) * 4;
    uint8_t* dst = img.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(img.width) * 3;
    for (int x = 0; x < img.width; ++x) {
      dst[x * 3] = src[x * 4];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 2];
    }
  }
  return img;
}

// Blocks until the GPU has carried out the commands issued so far, which Render itself does not
// wait for.
void Window::Finish() {
  SDL_GL_MakeCurrent(window_, gl_);
  glFinish();
}

// With vsync on, the swap may wait for the display's next refresh.
void Window::Present() {
  SDL_GL_MakeCurrent(window_, gl_);
  SDL_GL_SwapWindow(window_);
}

// Goes from scene units to drawable pixels and on to window units: at a ratio of 2, pixel (400,
// 300) becomes (200, 150). It relies on the view of the last Measure.
Vec2 Window::WindowPoint(Vec2 scene) const {
  Vec2 px = view_.ToWindow(scene);
  return {px.x / pixel_ratio_, px.y / pixel_ratio_};
}

// Takes window units, not pixels. The view and the drawable size follow at the next Measure.
void Window::SetSize(int width, int height) { SDL_SetWindowSize(window_, width, height); }

}  // namespace kv::render
