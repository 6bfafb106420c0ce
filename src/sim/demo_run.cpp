/*
 * Plays the whole demo in one simulated world and judges the outcome. Control runs in stages: wire
 * up store, server, gateway and sign-in service, launch the phones, wait for sign-in, credit
 * chips, then step frame by frame until the bots are done. After that come the chat, the payments
 * and the Flappy duel, and the results are read back from the store. The phones vector and the
 * result's counters and problem list are shared by the stages. The order matters: later checks
 * compare balances that earlier steps have changed.
 */
#include "sim/demo_run.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/phone.h"
#include "match/core/ludo_picture.h"
#include "match/flow/match_flow_script.h"
#include "match/game_script.h"
#include "match/match_context.h"
#include "platform/auth/world_auth.h"
#include "sim/user_directory.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/json_number.h"
#include "platform/schema.h"
#include "server/server_functions.h"
#include "sim/demo_tables.h"
#include "sim/demo_flappy.h"
#include "sim/demo_payments.h"
#include "sim/demo_social.h"
#include "sim/ludo_bot.h"
#include "sim/phone_bot.h"

namespace kv::sim {

namespace {

// Sixteen names, picked by phone index modulo 16, so a seventeenth phone would be called Asha Rao
// again. Phones are told apart by App name and number, not by this.
constexpr const char* kNames[] = {"Asha Rao",   "Bilal Khan", "Chitra Iyer", "Dev Patel",  "Esha Nair",   "Farhan Ali",
                        "Gita Sen",   "Harsh Vora", "Ira Menon",   "Jay Kapoor", "Kavya Das",   "Lakshay Jain",
                        "Meera Pillai", "Nikhil Rao", "Ojas Gupta", "Pooja Shah"};

// Formats simulated time at a fixed width so the log lines up: 12.34 seconds prints as "[
// 12.3s]".
std::string Clock(const World& w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%7.1fs]", w.NowSeconds());
  return buf;
}

// Callers pass a null JSON for a missing field, so the fallback also stands in for fields that a
// record lacks.
int64_t IntOr(const nlohmann::json& v, int64_t fallback) { return WholeNumber(v).value_or(fallback); }

// The App belongs to the World and is only pointed to here, while the bot is owned here. The World
// also holds the bot's raw address as a steppable; moving a Phone within the vector leaves that
// address unchanged, but the bot must be removed from the World before it is destroyed.
struct Phone {
  App* app = nullptr;
  std::unique_ptr<PhoneBot> bot;
  std::string name;
  // Index into the options' groups, or -1 for a private-table phone, so test for a negative value
  // before indexing.
  int group = 0;
  // Kept after the bot is made, because switching the phone back on builds a new bot from the same
  // options.
  PhoneBotOptions options;
  // Switched off mid-match: the App is gone until this time (virtual seconds).
  bool off = false;
  double onAt = 0;
  // Makes the rebuilt board print, and the return count, once only.
  bool returnedShown = false;
  // Saved before the App is removed, since app is null while the phone is off. Adding an App under
  // this name brings the same phone back.
  std::string appName;
};

}  // namespace

// Failures are gathered in result.problems and do not stop the run, so later stages still execute
// and the final report lists what went wrong along the way.
DemoResult RunDemo(const DemoOptions& o, std::ostream& out) {
  DemoResult result;
  WorldOptions wo;
  wo.seed = o.seed;
  wo.frame_dt = o.frameSeconds;
  World world(wo);
  auto store = db::AttachStore(world);
  DemoGateway gateway;
  // The server needs its token check at construction, but the sign-in service is attached later.
  // The lambda captures this pointer by reference, so it sees the later assignment; until then it
  // answers with no user. Declared before the server so that it outlives it.
  std::shared_ptr<auth::AuthService> relay_auth;  // the payout relay checks its tokens
  server::ServerFunctions server(gateway.Options([&relay_auth](const std::string& token) {
    return relay_auth ? relay_auth->VerifyToken(token) : std::optional<std::string>();
  }));
  server.Attach(world, store);
  server.Start();
  gateway.Connect(server);
  world.RunFor(0.5);
  SeedMemeCatalogue(world, *store);
  auto auth = auth::AttachAuth(world);
  server.SetUserDirectory(UserDirectoryOf(auth.service));
  relay_auth = auth.service;

  // Zero phones means a full table: {2, 20, 0, 4} gives 2 phones, while {2, 50, 1, 0} gives a lone
  // one.
  auto phonesOf = [](const DemoGroup& g) { return g.phones > 0 ? g.phones : g.seats; };
  int total = 0, expectedMatches = 0;
  for (const auto& g : o.groups) {
    total += phonesOf(g);
    // Adds one match per group of two or more phones, whatever the group's size. The default
    // groups have 2, 4 and 1 phones, so total is 7 and expectedMatches is 2 before the private
    // tables.
    expectedMatches += phonesOf(g) >= 2;
  }
  out << "== Kavrel demo: " << total << " phones, " << expectedMatches << " public matches";
  for (const auto& g : o.groups)
    out << (&g == &o.groups.front() ? " (" : ", ") << phonesOf(g) << " in the " << g.seats << "-seat pool at " << g.stake
        << " chips";
  out << ") ==\n";
  out << Clock(world) << " stage: server functions started, configuration and pools seeded\n";

  std::vector<Phone> phones;
  // Runs on across the groups and the private-table phones, which keeps App names, numbers and bot
  // seeds distinct.
  int k = 0;
  for (size_t gi = 0; gi < o.groups.size(); ++gi) {
    const int n = phonesOf(o.groups[gi]);
    for (int s = 0; s < n; ++s, ++k) {
      Phone p;
      p.name = kNames[k % (sizeof kNames / sizeof *kNames)];
      p.group = static_cast<int>(gi);
      p.app = &world.AddApp("phone-" + std::to_string(k + 1));
      app::InstallPhone(*p.app, *store, auth.service, match::flow::MakeMatchFlowFactory());
      app::StartPhone(*p.app);
      PhoneBotOptions bo;
      char num[24];  // room for any int, so the number is never cut short
      // Pads to five digits after the prefix: k = 0 gives 9876500010 and k = 10 gives 9876500020.
      std::snprintf(num, sizeof num, "98765%05d", 10 + k);
      bo.number = num;
      bo.name = p.name;
      bo.players = o.groups[gi].seats;
      bo.stake = o.groups[gi].stake;
      // Spreads the taps within a group: a stagger of 2 with four phones gives delays of 0, 2, 4
      // and 6 seconds.
      bo.tapDelaySeconds = s * o.groups[gi].stagger;
      // A lone phone gets one search, as the check after the matches expects it to end Stuck with
      // its stake returned.
      bo.maxSearches = n == 1 ? 1 : 3;
      // With seed 7 the third phone (k = 2) gets 702, so a run's seed fixes every bot's seed.
      bo.seed = o.seed * 100 + static_cast<uint64_t>(k);
      bo.readCode = [inbox = auth.inbox](const std::string& phone) { return inbox->LastCode(phone); };
      std::string label = p.app->Name() + " " + p.name;
      // The callback lives on in the bot's options after this iteration, so it takes the World's
      // address and a copy of the label. Capturing p would dangle, because p is a local that is
      // moved into the vector.
      World* wp = &world;
      bo.onStage = [&out, wp, label](const std::string& st) { out << Clock(*wp) << " " << label << ": " << st << "\n"; };
      p.options = bo;
      p.bot = std::make_unique<PhoneBot>(*p.app, bo);
      world.AddSteppable(p.bot.get());
      phones.push_back(std::move(p));
    }
  }
  // Private tables: two phones meet through a chat-room offer, two by a room code.
  std::unique_ptr<DemoTables> tables;
  // Indexes rather than pointers, because later push_back calls may move the Phone elements.
  std::vector<size_t> tablePhones;  // into phones: two offers, the code host, the code guest
  if (o.tables) {
    tables = std::make_unique<DemoTables>(world, server, store, auth.service, out);
    // The front has to be running before these phones are added, since their settings carry its
    // address. If it fails, tablePhones stays empty and expectedMatches is not raised.
    if (tables->Start()) {
      for (int s = 0; s < 4; ++s, ++k) {
        Phone p;
        p.name = kNames[k % (sizeof kNames / sizeof *kNames)];
        p.group = -1;
        p.app = &world.AddApp("phone-" + std::to_string(k + 1), tables->PhoneSettings());
        app::InstallPhone(*p.app, *store, auth.service, match::flow::MakeMatchFlowFactory());
        app::StartPhone(*p.app);
        PhoneBotOptions bo;
        char num[24];
        std::snprintf(num, sizeof num, "98765%05d", 10 + k);
        bo.number = num;
        bo.name = p.name;
        bo.players = 2;
        bo.stake = DemoTables::kStake;
        bo.maxSearches = 1;
        bo.seed = o.seed * 100 + static_cast<uint64_t>(k);
        bo.readCode = [inbox = auth.inbox](const std::string& phone) { return inbox->LastCode(phone); };
        // Phones 0 and 1 post offers, phone 2 hosts the code table and phone 3 is its guest. The
        // same order is relied on when the code table is created.
        bo.lobbyAction = s < 2 ? tables->OfferAction(*p.app) : tables->CodeAction(*p.app, s == 2);
        bo.lobbyActionWhat = s < 2 ? "offer posted; waiting for a match in the chat room"
                                   : "joined the code table; on its wait screen";
        std::string label = p.app->Name() + " " + p.name;
        World* wp = &world;
        bo.onStage = [&out, wp, label](const std::string& st) { out << Clock(*wp) << " " << label << ": " << st << "\n"; };
        p.bot = std::make_unique<PhoneBot>(*p.app, bo);
        world.AddSteppable(p.bot.get());
        tablePhones.push_back(phones.size());
        phones.push_back(std::move(p));
      }
      expectedMatches += 2;
      out << Clock(world) << " stage: 4 more phones for private tables (2 through a chat-room offer, 2 by a room code)\n";
    } else {
      result.problems.push_back("the tables' HTTP front did not start");
    }
  }
  out << Clock(world) << " stage: " << phones.size() << " phones launched on the sign-in screen\n";

  auto allSignedIn = [&] {
    for (auto& p : phones)
      if (p.bot->stage() == PhoneBot::Stage::Launch || p.bot->stage() == PhoneBot::Stage::WaitCode ||
          p.bot->stage() == PhoneBot::Stage::WaitReferral)
        return false;
    return true;
  };
  if (!world.RunUntil(allSignedIn, 120)) result.problems.push_back("not every phone signed in");
  out << Clock(world) << " stage: every phone signed in with the code from its text messages\n";

  // Maps user ids to display names for the printed account, falling back to the id itself when the
  // name is empty.
  std::map<std::string, std::string> nameOf;
  for (auto& u : auth.service->Users()) nameOf[u.uid] = u.displayName.empty() ? u.uid : u.displayName;
  // Counts only successful credits, as their callbacks arrive. If one fails, the wait below runs
  // to its 30-second limit and the log shows the smaller number.
  int credits_done = 0;
  for (auto& u : auth.service->Users()) {
    server.OperatorCredit(u.uid, o.startingChips, [&credits_done](bool ok, const std::string&) { credits_done += ok; });
  }
  world.RunUntil([&] { return credits_done == static_cast<int>(auth.service->Users().size()); }, 30);
  out << Clock(world) << " stage: operator credit of " << o.startingChips << " chips to each of " << credits_done
      << " users\n";

  // The table's terms name both users by id, so it can be made only after sign-in. The size test
  // skips this when the front did not start.
  if (tables && tablePhones.size() == 4) {
    tables->CreateCodeTable(*phones[tablePhones[2]].app, *phones[tablePhones[3]].app);
    world.RunFor(0.5);
  }

  // Matches: board pictures every few turns, the first win seen on each room.
  std::map<std::string, size_t> nextPicture;
  // Rooms whose first win has been printed; several phones share a room, and the win stays visible
  // on later frames.
  std::set<std::string> announced;
  std::set<std::string> memed, chatSeen;  // rooms with a meme thrown / its message seen
  // A phone that is off counts as unfinished, which keeps the loop running until it is switched on
  // again. Testing off and bot first also avoids reading the stage through a null bot.
  auto finished = [&] {
    for (auto& p : phones)
      if (p.off || !p.bot || (p.bot->stage() != PhoneBot::Stage::Finished && p.bot->stage() != PhoneBot::Stage::Stuck))
        return false;
    return true;
  };
  // Measured in simulated seconds from here, so sign-in time does not eat into it.
  const double deadline = world.NowSeconds() + o.timeoutSeconds;
  bool switchedOff = false;
  // Repeats the launch steps for a returning phone, with a fresh bot made from the saved options.
  // Set p.app to the new App before calling it.
  auto install = [&](Phone& p) {
    app::InstallPhone(*p.app, *store, auth.service, match::flow::MakeMatchFlowFactory());
    app::StartPhone(*p.app);
    p.bot = std::make_unique<PhoneBot>(*p.app, p.options);
    world.AddSteppable(p.bot.get());
  };
  while (!finished() && world.NowSeconds() < deadline) {
    // One frame per pass: the World moves first, then the tables and phones are inspected, so what
    // is printed is the state after that frame.
    world.Step(o.frameSeconds);
    if (tables) tables->Step();
    for (auto& p : phones) {
      if (p.off) {
        if (world.NowSeconds() < p.onAt) continue;
        // The same phone (same name, same folders) switched on again.
        p.app = &world.AddApp(p.appName);
        p.off = false;
        out << Clock(world) << " " << p.app->Name() << " " << p.name << ": switched on again\n";
        install(p);
        continue;
      }
      if (p.bot->stage() != PhoneBot::Stage::Playing) continue;
      // Happens at most once, to the first phone, and only if its group has at least two phones. A
      // private-table phone in first place is ruled out by the group test before the index is
      // used.
      if (!switchedOff && o.switchOffAfterTurns > 0 && &p == &phones.front() && p.group >= 0 &&
          phonesOf(o.groups[p.group]) >= 2) {
        match::GameScript* gs = LudoBot::Screen(*p.app);
        // Also waits for the board to be at rest, so the switch-off can come later than the
        // configured turn count.
        if (gs && static_cast<int>(gs->turnHistory().size()) >= o.switchOffAfterTurns && gs->BoardAtRest()) {
          switchedOff = true;
          out << Clock(world) << " " << p.app->Name() << " " << p.name << ": switched off in the middle of its match ("
              << gs->turnHistory().size() << " turns, " << std::string(ludo::ColourText(gs->playerTurn()))
              << " in turn)\n";
          // The order matters here: copy the name while the App exists, take the bot off the
          // World's list, remove the App, let one frame pass, and only then destroy the bot that
          // refers to that App.
          p.appName = p.app->Name();
          world.RemoveSteppable(p.bot.get());
          world.RemoveApp(*p.app);
          world.Step(o.frameSeconds);
          p.bot.reset();
          p.app = nullptr;
          p.off = true;
          // The return comes on the first frame at or after this time: switched off at 100 with
          // offSeconds 8, the phone is back at about 108.
          p.onAt = world.NowSeconds() + o.offSeconds;
          continue;
        }
      }
      // Reached only after the return, because a phone that is off has already been skipped above.
      // The count made here is what later shows that the phone got back into its match.
      if (p.returnedShown == false && switchedOff && &p == &phones.front() && LudoBot::Screen(*p.app) &&
          p.bot->stage() == PhoneBot::Stage::Playing) {
        p.returnedShown = true;
        ++result.returned;
        match::GameScript* gs = LudoBot::Screen(*p.app);
        // Adding 0.5 before the cast rounds to the nearest second: 12.6 left prints as 13.
        out << Clock(world) << " " << p.app->Name() << " " << p.name << ": board rebuilt from the room's records, "
            << static_cast<int>(gs->waitTime + 0.5f) << " s left in the turn:\n"
            << ludo::BoardPicture(gs->match()) << "\n";
      }
      match::GameScript* gs = LudoBot::Screen(*p.app);
      if (!gs) continue;
      const std::string room = p.bot->lastRoom();
      // RED throws the meme and writes the message, so it is looked for on a seat of another
      // colour, which shows that it reached another phone.
      if (memed.count(room) && !chatSeen.count(room) && p.bot->lastColour() != "RED") {
        std::string seen = LastChatSeen(*p.app);
        if (!seen.empty()) {
          chatSeen.insert(room);
          out << Clock(world) << " room " << room.substr(0, 8) << ": " << p.name << " sees \"" << seen << "\"\n";
        }
      }
      // One phone per room draws its board: the first seat.
      if (p.bot->lastColour() != "RED") continue;
      size_t turns = gs->turnHistory().size();
      if (turns >= 2 && !memed.count(room)) {
        out << Clock(world) << " room " << room.substr(0, 8) << ":\n";
        // The room is marked only when the meme was really thrown, so a screen that is not ready
        // is tried again on a later frame.
        if (ThrowMemeAndChat(*p.app, out, p.name)) memed.insert(room);
      }
      if (o.boardEveryTurns > 0) {
        auto& next = nextPicture[room];
        // A room's entry starts at 0 and is set to the first interval here. With 40, pictures come
        // at 40, 80, 120 turns and so on.
        if (next == 0) next = static_cast<size_t>(o.boardEveryTurns);
        if (turns >= next) {
          out << Clock(world) << " board of room " << room.substr(0, 8) << " after " << turns << " turns (seen by "
              << p.name << ", RED):\n"
              << ludo::BoardPicture(gs->match()) << "\n";
          next += static_cast<size_t>(o.boardEveryTurns);
        }
      }
      if (!gs->winCalls.empty() && !announced.count(room)) {
        announced.insert(room);
        auto& ctx = match::Context(*p.app);
        // Starts as the bare colour; the loop below adds a name if one of the four seats was
        // assigned that colour.
        std::string colour(ludo::ColourText(gs->winCalls.front()));
        std::string who = colour;
        for (auto* info : {&ctx.redPlayerInfo, &ctx.greenPlayerInfo, &ctx.yellowPlayerInfo, &ctx.bluePlayerInfo})
          if (info->assignedColor == colour) who = colour + " (" + nameOf[info->userId] + ")";
        out << Clock(world) << " room " << room.substr(0, 8) << ": " << who << " brought its tokens home after "
            << turns << " turns\n"
            << ludo::BoardPicture(gs->match()) << "\n";
      }
    }
  }
  if (switchedOff && result.returned == 0) result.problems.push_back("the phone switched off did not go back into its match");
  for (auto& p : phones) {
    // An off phone has neither App nor bot, so it must be dealt with before the checks below use
    // them.
    if (p.off) {
      result.problems.push_back(p.appName + " was still switched off");
      continue;
    }
    // Private-table phones have group -1 and are never lone; the sign test has to precede the
    // indexing.
    const bool lone = p.group >= 0 && phonesOf(o.groups[p.group]) == 1;
    if (lone) {
      nlohmann::json chips =
          store->Read(schema::UserMember(p.app->Get<auth::AuthClient>().Uid(), schema::user::kChips));
      // The refund shows as a balance equal to the starting chips. An unreadable balance becomes
      // -1, which does not match the default 100 and is reported. This must run before the
      // payments, because a deposit could change the balance.
      if (p.bot->stage() == PhoneBot::Stage::Stuck && IntOr(chips, -1) == o.startingChips) ++result.refunded;
      else result.problems.push_back(p.app->Name() + " was alone but did not get its stake back");
      continue;
    }
    if (p.bot->stage() != PhoneBot::Stage::Finished) {
      result.problems.push_back(p.app->Name() + " did not finish its match");
      if (o.verbose)
        for (auto& l : p.app->engine().LogLines()) std::cerr << p.app->Name() << ": " << l << "\n";
    }
  }

  if (!memed.empty() && chatSeen.empty()) result.problems.push_back("no seat saw the chat message of its match");
  if (phones.size() >= 2) {
    out << Clock(world) << " stage: a person-to-person chat\n";
    PeerChatDemo(world, *phones[0].app, *phones[1].app, phones[1].name, out, result.problems);
  }

  // The server answers the win claims and pays; wait until every started room is settled.
  auto roomsSettled = [&] {
    nlohmann::json rooms = store->Read(schema::Join(schema::kServerState, schema::srv::kRooms));
    // With no rooms recorded this stays false, and the wait below lasts its full 60 seconds.
    if (!rooms.is_object()) return false;
    // Status "a" means still open here, and a room without a status is treated the same way.
    for (auto it = rooms.begin(); it != rooms.end(); ++it)
      if (it->value("st", std::string("a")) == "a") return false;
    return true;
  };
  world.RunUntil(roomsSettled, 60);
  world.RunFor(2);
  {
    std::vector<App*> apps;
    for (auto& p : phones) apps.push_back(p.app);
    // Runs before balances and transactions are read, so the money it moves shows up in the
    // printed ledger and in the reconciliation.
    RunDemoPayments(world, server, gateway, apps, out, result.problems);
  }

  // One Flappy duel from a chat-room table, between the first two phones that played.
  bool flappyPaid = !o.flappyDuel;
  // When no duel is wanted, flappyPaid is already true and does not hold back the final verdict.
  if (o.flappyDuel) {
    std::vector<App*> pair;
    // Takes the first two Finished phones in launch order, so they may come from different groups.
    for (auto& p : phones)
      if (p.bot->stage() == PhoneBot::Stage::Finished && pair.size() < 2) pair.push_back(p.app);
    if (pair.size() == 2) {
      out << "\n" << Clock(world) << " stage: a Flappy duel from a chat-room table\n";
      auto duel = RunFlappyDuel(world, *store, *pair[0], *pair[1], nameOf, out);
      flappyPaid = duel.paid;
      if (!duel.paid) result.problems.push_back(duel.problem);
      world.RunFor(2);
    } else {
      result.problems.push_back("no two phones back in the lobby for the Flappy duel");
    }
  }

  nlohmann::json rooms = store->Read(schema::Join(schema::kServerState, schema::srv::kRooms));
  out << "\n== Results ==\n";
  if (rooms.is_object()) {
    for (auto it = rooms.begin(); it != rooms.end(); ++it) {
      const auto& r = it.value();
      std::string st = r.value("st", std::string("?"));
      out << "room " << it.key().substr(0, 8) << "  stake " << IntOr(r.value("f", nlohmann::json()), 0) << "  seats "
          << IntOr(r.value("n", nlohmann::json()), 0) << "  ";
      if (st == "w" && r.contains("pay") && r["pay"].is_object()) {
        const auto& pay = r["pay"];
        std::string uid = pay.value("u", std::string());
        out << "won by " << nameOf[uid] << ": pot " << IntOr(pay.value("pot", nlohmann::json()), 0) << ", fee "
            << IntOr(pay.value("fee", nlohmann::json()), 0) << "\n";
        // Counts only rooms with status "w" and a payment record. matchesFinished below counts
        // whatever is no longer "a", so a called-off room raises that count but not this one.
        ++result.winsPaid;
      } else if (st == "c") {
        out << "called off (" << r.value("why", std::string()) << "), stakes returned\n";
      } else {
        out << "status " << st << "\n";
      }
      if (st != "a") ++result.matchesFinished;
    }
  }

  out << "\n== Balances and ledger ==\n";
  nlohmann::json users = store->Read(std::string(schema::kUsers));
  nlohmann::json txns = store->Read(std::string(schema::kTransactions));
  // Keyed by user id; the time is kept beside the finished text so that lines can be sorted after
  // they are built.
  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> ledger;
  if (txns.is_object()) {
    for (auto it = txns.begin(); it != txns.end(); ++it) {
      const auto& t = it.value();
      if (!t.is_object()) continue;
      ++result.transactions;
      std::ostringstream line;
      namespace txn = schema::txn;
      // Each setw covers just the next value: the type fills 7 columns from the left, and an
      // amount of 20 is padded to 6 from the right.
      line << "    " << std::left << std::setw(7) << t.value(txn::kType, std::string("?")) << std::right << std::setw(6)
           << IntOr(t.value(txn::kAmount, nlohmann::json()), 0);
      if (t.contains(txn::kBalanceAfter)) line << "   balance after " << IntOr(t[txn::kBalanceAfter], 0);
      if (t.contains(txn::kRoom) && t[txn::kRoom].is_string())
        line << "   room " << t[txn::kRoom].get<std::string>().substr(0, 8);
      // An entry without a time gets 0 and so sorts ahead of the user's dated ones.
      ledger[t.value(txn::kUser, std::string())].push_back(
          {IntOr(t.value(txn::kTime, nlohmann::json()), 0), line.str()});
    }
  }
  if (users.is_object()) {
    for (auto it = users.begin(); it != users.end(); ++it) {
      ++result.users;
      const auto& u = it.value();
      out << nameOf[it.key()] << " (" << it.key().substr(0, 8) << "): chips "
          << IntOr(u.value(schema::user::kChips, nlohmann::json()), 0) << ", winnings "
          << IntOr(u.value(schema::user::kWinnings, nlohmann::json()), 0) << "\n";
      // Creates an empty list for a user without transactions, who then gets just the balance
      // line.
      auto& l = ledger[it.key()];
      // Stable, so entries with the same time keep the order in which they were read from the
      // store.
      std::stable_sort(l.begin(), l.end(), [](auto& a, auto& b) { return a.first < b.first; });
      for (auto& [t, line] : l) out << line << "\n";
    }
  }

  // Done after the last money has moved. Its problems join the result's list, so any of them also
  // makes the run fail.
  auto report = server.Reconcile();
  out << "\n== Reconciliation ==\n" << report.Summary() << "\n";
  for (const auto& p : report.problems) {
    out << "  problem: " << p << "\n";
    result.problems.push_back(p);
  }
  result.reconciled = report.ok;
  result.chips = report.credits;
  result.virtualSeconds = world.NowSeconds();
  int lonePhones = 0;
  for (const auto& g : o.groups) lonePhones += phonesOf(g) == 1;
  // With the default options this needs 4 matches finished, 4 wins paid and 1 refund. Since
  // finished and paid must both equal the expected number, one called-off room is enough to fail
  // the run. A phone that did not return counts through the problem list.
  result.ok = result.reconciled && result.problems.empty() && result.matchesFinished == expectedMatches &&
              result.winsPaid == expectedMatches && result.refunded == lonePhones && flappyPaid;
  return result;
}

}  // namespace kv::sim
