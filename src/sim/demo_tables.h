#pragma once
// The demo's tables: two phones meet through a table offer in a lobby chat room (the
// server pairs the offers into a two-seat table and posts the admin message naming both)
// and two meet by a room code the server made for the first one's table. Each phone's
// bot does its lobby part through the screens (DemoTables::OfferAction, CodeAction) and
// then plays the private match like any other. The chat rooms' information comes from
// the server functions' HTTP front, on loopback, with the caller's sign-in token.
//
// Main thread only (the demo's loop).
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/app.h"
#include "platform/auth/auth_service.h"
#include "platform/db/embedded.h"
#include "platform/world.h"
#include "server/http_front.h"
#include "server/server_functions.h"

namespace kv::sim {

class DemoTables {
 public:
  static constexpr int kStake = 10;
  static constexpr int kTokensToWin = 2;
  static constexpr const char* kChatRoom = "0_10";  // the LITE CLUB's Ludo room
  static constexpr const char* kCode = "DEMO42";

  DemoTables(World& world, server::ServerFunctions& server, std::shared_ptr<db::EmbeddedStore> store,
             std::shared_ptr<auth::AuthService> auth, std::ostream& out);
  // Starts the HTTP front; false (with the reason in the account) when it cannot listen.
  bool Start();
  // The settings a table phone is made with (the chat-room information address).
  nlohmann::json PhoneSettings() const;

  // Lobby actions for PhoneBotOptions::lobbyAction: true once the phone has done its part.
  std::function<bool()> OfferAction(App& app);
  std::function<bool()> CodeAction(App& app, bool host);
  // Once every phone signed in: the code table of host and guest, with its room code.
  void CreateCodeTable(App& host, App& guest);
  // Each step of the demo: the code host's start once the guest sits; the pairing told.
  void Step();

 private:
  std::string Uid(App& app) const;
  std::string Name(App& app) const;

  World& world_;
  server::ServerFunctions& server_;
  std::shared_ptr<db::EmbeddedStore> store_;
  std::shared_ptr<auth::AuthService> auth_;
  std::ostream& out_;
  std::unique_ptr<server::HttpFront> front_;
  App* code_host_ = nullptr;
  bool code_ready_ = false, host_started_ = false, pairing_told_ = false;
};

}  // namespace kv::sim
