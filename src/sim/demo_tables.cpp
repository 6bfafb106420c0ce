/*
 * Runs the demo's two private tables, one from paired chat-room offers and one from a room code.
 * The offer and code actions are polled functions: each call does what the screen allows and
 * returns true once its last button is pressed. Start must succeed before phone settings are
 * requested, and CreateCodeTable must be answered before the code actions proceed. Step runs once
 * per frame to tap START for the host and report the pairing.
 */
#include "sim/demo_tables.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "chat/chat_view_script.h"
#include "lobby/main_menu_script.h"
#include "lobby/private_room_script.h"
#include "platform/engine/engine.h"
#include "platform/engine/widgets.h"
#include "platform/http/session.h"
#include "platform/json_number.h"
#include "platform/schema.h"
#include "server/private_rooms.h"
#include "server/table_terms.h"

namespace kv::sim {

namespace {

namespace sch = kv::schema;

// Same layout as the demo's main clock, so both sets of lines align in one log.
std::string TableClock(const World& w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%7.1fs]", w.NowSeconds());
  return buf;
}

}  // namespace

DemoTables::DemoTables(World& world, server::ServerFunctions& server, std::shared_ptr<db::EmbeddedStore> store,
                       std::shared_ptr<auth::AuthService> auth, std::ostream& out)
    : world_(world), server_(server), store_(std::move(store)), auth_(std::move(auth)), out_(out) {}

// On failure the reason goes to the log and false is returned; the caller then adds no table
// phones.
bool DemoTables::Start() {
  front_ = std::make_unique<server::HttpFront>(auth_);
  std::string error;
  if (front_->Start(&error)) return true;
  out_ << TableClock(world_) << " tables: the server functions' HTTP front did not start: " << error << "\n";
  return false;
}

// Reads the front's address, so it may be called only after Start has created the front.
nlohmann::json DemoTables::PhoneSettings() const {
  return {{"chat_room_info_url", front_->BaseUrl() + "/ChatRoomInfo"}};
}

// Gives an empty string until the user is signed in, which is why table terms are built after
// sign-in.
std::string DemoTables::Uid(App& app) const {
  auto* s = app.Find<UserSession>();
  return s && s->SignedIn() ? s->Uid() : "";
}

// Falls back to the App's name, so log lines stay readable before sign-in.
std::string DemoTables::Name(App& app) const {
  auto* s = app.Find<UserSession>();
  return s && s->SignedIn() ? s->DisplayName() : app.Name();
}

// The opened flag lives inside the returned function, so each copy keeps its own progress. The
// function also holds this object and the App by address, and both must outlive its use.
std::function<bool()> DemoTables::OfferAction(App& app) {
  return [this, &app, opened = false]() mutable {
    auto* rooms = app.engine().FindController<lobby::PrivateRoomScript>();
    auto* chat = app.engine().FindController<chat::ChatViewScript>();
    if (!rooms || !chat) return false;
    const std::string button = std::string("chatRoom_") + kChatRoom;
    if (!opened) {
      // Pressed on one call only; later calls just wait for the room to open, so it is not opened
      // again.
      for (Button* b : rooms->widgets().chatRoomButtons)
        if (b->node().name() == button) b->Press();
      opened = true;
      return false;
    }
    const auto& w = chat->widgets();
    if (!w.chatCanvas->visible_in_tree()) {
      // The room's information comes over a real socket: let it arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }
    // These must match the dropdown texts exactly: two tokens to win would be looked up as "2G".
    // If no option matches, the dropdown keeps its current value.
    const std::string stake = "₹" + std::to_string(kStake), mode = std::to_string(kTokensToWin) + "G";
    for (size_t i = 0; i < w.amountDropdown->options().size(); ++i)
      if (w.amountDropdown->options()[i] == stake) w.amountDropdown->SetValue(static_cast<int>(i));
    for (size_t i = 0; i < w.modeDropdown->options().size(); ++i)
      if (w.modeDropdown->options()[i] == mode) w.modeDropdown->SetValue(static_cast<int>(i));
    w.goButton->Press();
    out_ << TableClock(world_) << " " << app.Name() << " " << Name(app) << ": opened " << w.titleText->text
         << " (chat room " << kChatRoom << ") and posted a table offer of " << stake << ", " << mode << "\n";
    return true;
  };
}

// Limits the table to the two users by id, so both phones must already be signed in.
void DemoTables::CreateCodeTable(App& host, App& guest) {
  server::TableTerms t;
  t.stake = kStake;
  t.tokens_to_win = kTokensToWin;
  t.creator = Uid(host);
  t.allowed = {Uid(host), Uid(guest)};
  t.seats = 2;
  t.code = kCode;
  // Tells Step whose START button to watch for.
  code_host_ = &host;
  // CodeAction builds the same id to look up the players; change both together.
  const std::string rid = std::string("tbl") + kCode;
  std::string hostName = Name(host), guestName = Name(guest);
  // The answer comes through a callback that may run after this function returns, so the id and
  // names are captured by value. Until it reports success, code_ready_ holds both code phones
  // back.
  server_.private_rooms()->CreateTable(rid, t, [this, rid, hostName, guestName](bool ok, const std::string& why) {
    code_ready_ = ok;
    out_ << TableClock(world_) << " tables: ";
    if (ok)
      out_ << "room code " << kCode << " made for " << hostName << "'s table " << rid << " (" << kStake
           << " chips a seat, " << kTokensToWin << " tokens to win, for " << hostName << " and " << guestName << ")\n";
    else
      out_ << "the code table was not made: " << why << "\n";
  });
}

std::function<bool()> DemoTables::CodeAction(App& app, bool host) {
  return [this, &app, host, typed = false]() mutable {
    if (!code_ready_) return false;
    auto* rooms = app.engine().FindController<lobby::PrivateRoomScript>();
    if (!rooms) return false;
    // The guest comes once the host sits, so the host is the table's first seat.
    if (!host) {
      // Reads the table's players from the store on each call and holds the guest back while the
      // list is missing or empty.
      nlohmann::json players = store_->Read(sch::Join(sch::PrivateRoomPath(std::string("tbl") + kCode), sch::room::kPlayers));
      if (!players.is_array() || players.empty()) return false;
    }
    const auto& w = rooms->widgets();
    // Types the code and searches once, then returns so that later calls can wait for the table's
    // details to appear.
    if (!typed) {
      w.roomCodeTextField->SetText(kCode);
      w.searchButton->Press();
      typed = true;
      return false;
    }
    // The join button is pressed only when the table's details are showing, so the logged stake
    // and mode are those on screen.
    if (!w.tableInfoView->visible_in_tree()) return false;
    out_ << TableClock(world_) << " " << app.Name() << " " << Name(app) << ": typed room code " << kCode << ", the table shows "
         << w.amountInfoLabel->text << " " << w.gameModeLabel->text << "; joined\n";
    w.joinButton->Press();
    return true;
  };
}

void DemoTables::Step() {
  // START becoming visible on the host's menu is taken as the sign that both are seated; the flag
  // keeps it from being pressed twice.
  if (code_host_ && !host_started_) {
    auto* mm = code_host_->engine().FindController<lobby::MainMenuScript>();
    if (mm && mm->widgets().startButton->node().visible_in_tree()) {
      host_started_ = true;
      out_ << TableClock(world_) << " " << code_host_->Name() << " " << Name(*code_host_)
           << ": both seated at the code table; tapped START\n";
      mm->widgets().startButton->Press();
    }
  }
  // Reads the room's messages on each step until the first pairing is reported, then stops reading
  // them.
  if (!pairing_told_) {
    nlohmann::json list = store_->Read(sch::ChatMessagesPath(kChatRoom));
    if (!list.is_object()) return;
    for (auto it = list.begin(); it != list.end(); ++it) {
      const auto& m = it.value();
      // A message without a whole-number type gives an empty optional, which is unequal to the
      // admin type, so it is skipped.
      if (!m.is_object() || WholeNumber(m.value(std::string(sch::chat::kType), nlohmann::json())) != sch::chat::kAdminText)
        continue;
      pairing_told_ = true;
      out_ << TableClock(world_) << " tables: the server paired two offers of chat room " << kChatRoom << ": admin message "
           << m.value(std::string(sch::chat::kName1), std::string()) << " vs "
           << m.value(std::string(sch::chat::kName2), std::string()) << ", "
           << WholeNumber(m.value(std::string(sch::chat::kAmount), nlohmann::json())).value_or(0) << " chips, "
           << WholeNumber(m.value(std::string(sch::chat::kGameMode), nlohmann::json())).value_or(0)
           << " tokens to win, table " << m.value(std::string(sch::chat::kGameRoomId), std::string()) << "\n";
      return;
    }
  }
}

}  // namespace kv::sim
