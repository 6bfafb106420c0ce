// The app in a window: one phone's screen (portrait, scaled to fit, resizable) on an
// embedded World that runs in real time with the server functions and bot phones.
// Sign in with any ten-digit number: the one-time code arrives here on the console, as a
// text message would; the operator credit gives every new user starting chips. In the
// lobby pick a stake and tap "2 PLAYERS" (or "4 PLAYERS"): bot phones come to the table
// through matchmaking. In the match tap the die when its frame glows, then one of your
// highlighted tokens. Escape is the phone's back key; leaving the window (focus lost or
// minimised) sends the app to the background.
//
//   kavrel_app [--seed N] [--chips N] [--size WIDTHxHEIGHT] [--bot-think SECONDS]
#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "platform/app.h"
#include "platform/engine/engine.h"
#include "platform/render/window.h"
#include "sim/local_table.h"

namespace {

bool ParseInt(const char* s, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (!end || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

int Usage() {
  std::cerr << "usage: kavrel_app [--seed N] [--chips N] [--size WIDTHxHEIGHT] [--bot-think SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kv::sim::TableOptions table_options;
  table_options.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  kv::render::WindowOptions window_options;
  for (int i = 1; i < argc; ++i) {
    long long v = 0;
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--seed" && has_value && ParseInt(argv[++i], 0, INT64_MAX, v)) {
      table_options.seed = static_cast<uint64_t>(v);
    } else if (a == "--chips" && has_value && ParseInt(argv[++i], 1, 1000000, v)) {
      table_options.startingChips = static_cast<int>(v);
    } else if (a == "--size" && has_value) {
      std::string s = argv[++i];
      auto x = s.find('x');
      long long w = 0, h = 0;
      if (x == std::string::npos || !ParseInt(s.substr(0, x).c_str(), 90, 8000, w) ||
          !ParseInt(s.substr(x + 1).c_str(), 160, 8000, h))
        return Usage();
      window_options.width = static_cast<int>(w);
      window_options.height = static_cast<int>(h);
    } else if (a == "--bot-think" && has_value) {
      char* end = nullptr;
      double t = std::strtod(argv[++i], &end);
      if (!end || *end || !(t >= 0 && t <= 10)) return Usage();
      table_options.botThinkSeconds = t;
    } else {
      return Usage();
    }
  }
  table_options.onTextMessage = [](const std::string& phone, const std::string& text) {
    std::cout << "text message to " << phone << ": " << text << std::endl;
  };
  table_options.onDesk = [](const std::string& line) { std::cout << "desk: " << line << std::endl; };

  std::cout << "Kavrel: starting the database, the server functions and your phone..." << std::endl;
  kv::sim::LocalTable table(table_options);
  std::string error;
  auto window = kv::render::Window::Open(window_options, &error);
  if (!window) {
    std::cerr << "kavrel_app: " << error << "\n";
    return 1;
  }
  std::cout << "Sign in with any ten-digit mobile number; the code comes here as a text message.\n"
               "Escape is the back key. Close the window to quit."
            << std::endl;

  kv::App& phone = table.person();
  std::string scene;
  auto last = std::chrono::steady_clock::now();
  constexpr double kFrame = 1.0 / 60.0;
  while (window->PumpEvents(phone)) {
    auto now = std::chrono::steady_clock::now();
    double dt = std::min(0.1, std::chrono::duration<double>(now - last).count());
    last = now;
    table.world().Step(dt);
    window->Draw(phone);
    if (phone.engine().CurrentScene() != scene) {
      scene = phone.engine().CurrentScene();
      std::cout << "screen: " << scene << std::endl;
      SDL_SetWindowTitle(window->sdl(), ("Kavrel - " + scene).c_str());
    }
    // Without vertical sync (a virtual display) the loop keeps to about 60 frames a second.
    auto spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - now).count();
    if (spent < kFrame) std::this_thread::sleep_for(std::chrono::duration<double>(kFrame - spent));
  }
  return 0;
}
