/*
 * Runs a table for one person: it builds a World with a store, server functions, a sign-in service
 * and a phone, then lets a desk step inside that World. At intervals the desk hands on text
 * messages, credits new users, sends bot phones to the room the person waits in and switches off
 * bots that are done. The bots sign in through the same service as the person, so a later look
 * credits them too. The World is given plain pointers to the desk and the bots, so they are taken
 * out of it before they are destroyed.
 */
#include "sim/local_table.h"

#include <cstdio>
#include <map>
#include <set>

#include "app/phone.h"
#include "lobby/main_menu_script.h"
#include "match/flow/match_flow_script.h"
#include "match/match_context.h"
#include "platform/auth/world_auth.h"
#include "sim/user_directory.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/http/server.h"
#include "server/server_functions.h"
#include "signin/login_manager.h"
#include "sim/phone_bot.h"

namespace kv::sim {

namespace {

constexpr const char* kBotNames[] = {"Asha Rao", "Bilal Khan", "Chitra Iyer", "Dev Patel", "Esha Nair", "Farhan Ali"};
constexpr double kDeskEvery = 0.25;  // seconds between the desk's looks

}  // namespace

class LocalTable::Desk : public Steppable {
 public:
  Desk(LocalTable& t, auth::WorldAuth auth) : t_(t), auth_(std::move(auth)) {}

  // The bots were registered by plain pointer, so they leave the World before bots_ frees them;
  // the World must still exist here.
  ~Desk() override {
    for (auto& b : bots_) t_.world().RemoveSteppable(b.bot.get());
  }

  void Step(double dt) override {
    since_ += dt;
    if (since_ < kDeskEvery) return;
    // The overshoot is dropped, not carried over. At 1/30 s a frame, 7 frames give 0.233 s and 8
    // give 0.267 s, so a look comes on every eighth frame.
    since_ = 0;
    ShowTextMessages();
    CreditNewUsers();
    FillTheRoom();
    SwitchOffIdleBots();
  }

  std::string CodeFor(const std::string& phone) const { return auth_.inbox->LastCode(phone); }
  int started() const { return static_cast<int>(started_); }
  int on() const { return static_cast<int>(bots_.size()); }

 private:
  struct BotPhone {
    App* app = nullptr;
    std::unique_ptr<PhoneBot> bot;
    double idle = 0;
  };

  void Say(const std::string& line) {
    if (t_.o_.onDesk) t_.o_.onDesk(line);
  }

  // The person's phone: messages to the number on its sign-in screen.
  void ShowTextMessages() {
    Engine& e = t_.person().engine();
    auto* lm = e.CurrentScene() == signin::kSignInScene ? e.FindController<signin::LoginManager>() : nullptr;
    if (!lm) return;
    const std::string number = lm->widgets().numberField->text();
    if (number.size() != 10) return;
    const std::string phone = "+91" + number;
    std::vector<std::string> messages = auth_.inbox->Messages(phone);
    // Count of messages already handed on for this number, held by reference so that the loop
    // moves it forward. With 1 shown and 3 in the inbox, the second and third go out.
    size_t& shown = shown_[phone];
    for (; shown < messages.size(); ++shown)
      if (t_.o_.onTextMessage) t_.o_.onTextMessage(phone, messages[shown]);
  }

  void CreditNewUsers() {
    for (const auto& u : auth_.service->Users()) {
      if (credited_.count(u.uid)) continue;
      if (!t_.store().Read("cash_users/" + u.uid).is_object()) continue;  // the wallet has not bound the user yet
      // Marked before the credit is asked for, so later looks don't send a second one while the
      // answer is open; a refusal is reported and not tried again.
      credited_.insert(u.uid);
      std::string who = u.displayName.empty() ? u.uid.substr(0, 8) : u.displayName;
      t_.server().OperatorCredit(u.uid, t_.o_.startingChips, [this, who](bool ok, const std::string& why) {
        Say(ok ? "operator credit of " + std::to_string(t_.o_.startingChips) + " chips to " + who
               : "operator credit to " + who + " refused: " + why);
      });
    }
  }

  // Seats left in the public room the person waits in get bot phones.
  void FillTheRoom() {
    App& me = t_.person();
    Engine& e = me.engine();
    if (e.CurrentScene() != lobby::kMainMenuScene) return;
    auto* mm = e.FindController<lobby::MainMenuScript>();
    if (!mm || !mm->searchActive()) return;
    int fee = match::Context(me).gameEntryFee;
    auto* session = me.Find<auth::AuthClient>();
    if (fee <= 0 || !session) return;
    const std::string uid = session->Uid();
    // The stake is known here but not the pool, so both are searched for a room that lists the
    // person among its players.
    for (const char* pool : {"two", "four"}) {
      nlohmann::json rooms = t_.store().Read(std::string("cash_pb/") + pool + "/" + std::to_string(fee) + "/room");
      if (!rooms.is_object()) continue;
      for (auto it = rooms.begin(); it != rooms.end(); ++it) {
        const nlohmann::json& room = it.value();
        if (!room.is_object() || filled_.count(it.key()) || room.value("game_started", false)) continue;
        std::vector<lobby::LudoPlayer> players = lobby::MainMenuScript::PlayersOf(room);
        bool mine = false;
        for (auto& p : players) mine = mine || p.userId == uid;
        int seats = room.value("maxPlayerCount", 0);
        if (!mine || seats < 2 || seats > 4) continue;
        // Marked first, so the seats are filled once even while the bots are still signing in. In
        // a 4-seat room holding the person alone, k runs from 1 to 3 and three bots start.
        filled_.insert(it.key());
        for (int k = static_cast<int>(players.size()); k < seats; ++k) StartBot(seats, fee);
      }
    }
  }

  void StartBot(int seats, int stake) {
    size_t n = started_++;
    BotPhone b;
    b.app = &t_.world().AddApp("bot-" + std::to_string(n + 1));
    app::InstallPhone(*b.app, t_.store(), auth_.service, match::flow::MakeMatchFlowFactory());
    app::StartPhone(*b.app);
    PhoneBotOptions bo;
    char num[16];
    // Gives the ten characters the sign-in screen needs: n = 0 makes 97000 followed by 00010. The
    // sum keeps to five digits up to n = 99989.
    std::snprintf(num, sizeof num, "97000%05zu", 10 + n);
    bo.number = num;
    bo.name = kBotNames[n % (sizeof kBotNames / sizeof *kBotNames)];
    bo.players = seats;
    bo.stake = stake;
    // One search only: a bot that gets no seat goes Stuck when it next comes to tap, and is then
    // switched off.
    bo.maxSearches = 1;
    bo.thinkSeconds = t_.o_.botThinkSeconds;
    bo.seed = t_.o_.seed * 1000 + n;
    bo.readCode = [inbox = auth_.inbox](const std::string& phone) { return inbox->LastCode(phone); };
    b.bot = std::make_unique<PhoneBot>(*b.app, bo);
    t_.world().AddSteppable(b.bot.get());
    Say("a bot phone (" + bo.name + ") comes to a " + std::to_string(seats) + "-seat table at " + std::to_string(stake) +
        " chips");
    // Moving the BotPhone moves the pointer, not the PhoneBot, so the address given to the World
    // stays good.
    bots_.push_back(std::move(b));
  }

  // A bot back in the lobby (or given up) is switched off a few seconds later.
  void SwitchOffIdleBots() {
    for (auto it = bots_.begin(); it != bots_.end();) {
      auto st = it->bot->stage();
      bool idle = st == PhoneBot::Stage::Finished || st == PhoneBot::Stage::Stuck;
      it->idle = idle ? it->idle + kDeskEvery : 0;
      // Each look adds 0.25 while the bot is done, so the twelfth look in a row reaches 3 and
      // removes it.
      if (it->idle < 3) {
        ++it;
        continue;
      }
      // The bot works on the App, so it stops being stepped before the App is taken away.
      t_.world().RemoveSteppable(it->bot.get());
      t_.world().RemoveApp(*it->app);
      removing_.push_back(std::move(it->bot));  // the App goes at the end of this step
      it = bots_.erase(it);
    }
    if (removing_.size() > 8) removing_.erase(removing_.begin());
  }

  LocalTable& t_;
  auth::WorldAuth auth_;
  double since_ = 0;
  std::map<std::string, size_t> shown_;
  std::set<std::string> credited_;
  std::set<std::string> filled_;
  std::vector<BotPhone> bots_;
  std::vector<std::unique_ptr<PhoneBot>> removing_;
  size_t started_ = 0;
};

// The order matters: the probe's address must be in the settings before the World is made, the
// store and server functions come before the phones that use them, and the desk is in the World
// before the person's phone starts.
LocalTable::LocalTable(TableOptions options) : o_(std::move(options)) {
  WorldOptions wo;
  wo.seed = o_.seed;
  wo.frame_dt = o_.frameSeconds;
  probe_ = std::make_unique<http::HttpServer>(http::ServerOptions{}, http::Synchronous([](const http::Request&) {
    http::Response r;
    r.content_type = "text/plain";
    r.body = "ok";
    return r;
  }));
  std::string error;
  if (probe_->Start(&error)) {
    wo.settings_overrides["probe_url"] = probe_->BaseUrl() + "/probe";
  } else {
    if (o_.onDesk) o_.onDesk("no probe page: " + error);
    // With no probe the setting is not overridden, and the destructor has nothing to stop.
    probe_.reset();
  }
  world_ = std::make_unique<World>(wo);
  store_ = db::AttachStore(*world_);
  server_ = std::make_unique<server::ServerFunctions>();
  server_->Attach(*world_, store_);
  server_->Start();
  world_->RunFor(0.5);
  auto auth = auth::AttachAuth(*world_);
  server_->SetUserDirectory(UserDirectoryOf(auth.service));
  person_ = &world_->AddApp("you");
  app::InstallPhone(*person_, *store_, auth.service, match::flow::MakeMatchFlowFactory());
  desk_ = std::make_unique<Desk>(*this, auth);
  world_->AddSteppable(desk_.get());
  app::StartPhone(*person_);
  if (o_.personBot) {
    PhoneBotOptions bo = *o_.personBot;
    if (!bo.readCode) bo.readCode = [inbox = auth.inbox](const std::string& phone) { return inbox->LastCode(phone); };
    person_bot_ = std::make_unique<PhoneBot>(*person_, bo);
    world_->AddSteppable(person_bot_.get());
  }
}

LocalTable::~LocalTable() {
  // As the demo ends: the bots and the desk, the server functions, the store, the World.
  if (person_bot_) world_->RemoveSteppable(person_bot_.get());
  person_bot_.reset();
  world_->RemoveSteppable(desk_.get());
  // The desk's destructor reaches the World through this table, so it must run while world_ is
  // alive; the explicit resets fix that order whatever the order of the fields.
  desk_.reset();
  server_.reset();
  store_.reset();
  world_.reset();
  if (probe_) probe_->Stop();
}

std::string LocalTable::CodeFor(const std::string& phone) const { return desk_->CodeFor(phone); }
int LocalTable::botsStarted() const { return desk_->started(); }
int LocalTable::botsOn() const { return desk_->on(); }

}  // namespace kv::sim
