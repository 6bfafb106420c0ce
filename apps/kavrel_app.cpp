// The app in a window: one phone's screen (portrait, scaled to fit, resizable) on an
// embedded World that runs in real time with the server functions and bot phones.
// Sign in with any ten-digit number: the one-time code arrives here on the console, as a
// text message would; the operator credit gives every new user starting chips. In the
// lobby pick a stake and tap "2 PLAYERS" (or "4 PLAYERS"): bot phones come to the table
// through matchmaking. In the match tap the die when its frame glows, then one of your
// highlighted tokens. Escape is the phone's back key; leaving the window (focus lost or
// minimised) sends the app to the background.
//
// With --server the same window is one phone of a running kavrel_server instead: its
// database over the network, sign-in through the server's HTTP front (the one-time code
// lands in the server's text-message folder), and the people and phones already there.
//
//   kavrel_app [--seed N] [--chips N] [--size WIDTHxHEIGHT] [--bot-think SECONDS]
//              [--server HOST:PORT [--http URL]]
#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <memory>
#include <optional>

#include "app/phone.h"
#include "match/flow/match_flow_script.h"
#include "platform/app.h"
#include "platform/auth/remote_auth.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/render/window.h"
#include "platform/world.h"
#include "sim/local_table.h"

namespace {

bool ParseInt(const char* s, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (!end || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// One phone of a running server: a real-time World of its own holding just this App.
struct ServerPhone {
  std::unique_ptr<kv::World> world;
  std::shared_ptr<kv::db::EmbeddedStore> unused_store;  // the phone's database is the server's
  kv::App* app = nullptr;
};

std::optional<ServerPhone> ConnectToServer(const std::string& server, std::string http) {
  const size_t colon = server.rfind(':');
  long long port = 0;
  if (colon == std::string::npos || colon == 0 || !ParseInt(server.c_str() + colon + 1, 1, 65535, port)) return std::nullopt;
  const std::string host = server.substr(0, colon);
  if (http.empty()) http = "http://" + host + ":8480";
  kv::WorldOptions wo;
  wo.start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  wo.settings_overrides["probe_url"] = http + "/probe";
  // the HTTP functions (payout relay, notification reference, chat room information) are on the same front
  wo.settings_overrides["server_base"] = http;
  wo.settings_overrides["chat_room_info_url"] = http + "/ChatRoomInfo";
  ServerPhone p;
  p.world = std::make_unique<kv::World>(wo);
  p.unused_store = kv::db::AttachStore(*p.world);
  p.app = &p.world->AddApp("you", {{"db_mode", "network"}, {"db_host", host}, {"db_port", port}});
  kv::app::InstallPhone(*p.app, *p.unused_store, std::make_shared<kv::auth::RemoteAuthService>(http),
                        kv::match::flow::MakeMatchFlowFactory());
  kv::app::StartPhone(*p.app);
  return p;
}

int Usage() {
  std::cerr << "usage: kavrel_app [--seed N] [--chips N] [--size WIDTHxHEIGHT] [--bot-think SECONDS]\n"
               "                  [--server HOST:PORT [--http URL]]\n"
               "  --server  the database of a running kavrel_server (its --db-address:--db-port)\n"
               "  --http    its HTTP front for sign-in (default http://HOST:8480)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kv::sim::TableOptions table_options;
  table_options.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  kv::render::WindowOptions window_options;
  std::string server, http;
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
    } else if (a == "--server" && has_value) {
      server = argv[++i];
    } else if (a == "--http" && has_value) {
      http = argv[++i];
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

  if (!http.empty() && server.empty()) return Usage();
  std::unique_ptr<kv::sim::LocalTable> table;
  std::optional<ServerPhone> remote;
  if (server.empty()) {
    std::cout << "Kavrel: starting the database, the server functions and your phone..." << std::endl;
    table = std::make_unique<kv::sim::LocalTable>(table_options);
  } else {
    remote = ConnectToServer(server, http);
    if (!remote) return Usage();
    std::cout << "Kavrel: your phone on the server at " << server << std::endl;
  }
  std::string error;
  auto window = kv::render::Window::Open(window_options, &error);
  if (!window) {
    std::cerr << "kavrel_app: " << error << "\n";
    return 1;
  }
  std::cout << (remote ? "Sign in with your mobile number; the code arrives in the server's text-message folder.\n"
                       : "Sign in with any ten-digit mobile number; the code comes here as a text message.\n")
            << "Escape is the back key. Close the window to quit." << std::endl;

  kv::World& world = remote ? *remote->world : table->world();
  kv::App& phone = remote ? *remote->app : table->person();
  std::string scene;
  auto last = std::chrono::steady_clock::now();
  constexpr double kFrame = 1.0 / 60.0;
  while (window->PumpEvents(phone)) {
    auto now = std::chrono::steady_clock::now();
    double dt = std::min(0.1, std::chrono::duration<double>(now - last).count());
    last = now;
    world.Step(dt);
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
