/*
 * Plays one staked Flappy game between two Apps in a simulated World and writes an account of it.
 * Offers go in through each phone's database, while pairing and settlement are observed by reading
 * the server's store directly. Simulated time moves only when the World is stepped, so each stage
 * waits with RunUntil and a time limit. A failure before play starts returns early with problem
 * set; after that the report is written in full and judged at the end.
 */
#include "sim/demo_flappy.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "flappy/flappy_context.h"
#include "lobby/private_room_script.h"
#include "platform/db/database.h"
#include "platform/engine/engine.h"
#include "platform/http/session.h"
#include "platform/json_number.h"
#include "platform/schema.h"
#include "server/room_key.h"
#include "sim/flappy_bot.h"

namespace kv::sim {

namespace {

using Json = nlohmann::json;
namespace sch = kv::schema;

// Pads the simulated time to seven places so the account lines up: 12.3 seconds gives "[
// 12.3s]".
std::string At(const World& w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%7.1fs]", w.NowSeconds());
  return buf;
}

}  // namespace

FlappyDuelOutcome RunFlappyDuel(World& world, db::EmbeddedStore& store, App& first, App& second,
                                const std::map<std::string, std::string>& nameOf, std::ostream& out) {
  FlappyDuelOutcome r;
  // The room id carries the same 1 and 10 that each offer below repeats as its game mode and
  // amount.
  const std::string room = sch::ChatRoomId("1", "10");
  App* apps[2] = {&first, &second};
  std::string uid[2];
  // Falls back to the raw user id when no display name is known.
  auto name = [&nameOf](const std::string& u) {
    auto it = nameOf.find(u);
    return it == nameOf.end() ? u : it->second;
  };
  for (int i = 0; i < 2; ++i) {
    auto* s = apps[i]->Find<UserSession>();
    auto* d = apps[i]->Find<db::Database>();
    if (!s || !d || !apps[i]->engine().FindController<lobby::PrivateRoomScript>()) {
      r.problem = apps[i]->Name() + " is not on the lobby for the Flappy duel";
      return r;
    }
    uid[i] = s->Uid();
    d->Root().Child(sch::ChatMessagesPath(room)).Push().SetValue(
        {{std::string(sch::chat::kTimestamp), db::ServerTimestamp()},
         {std::string(sch::chat::kAmount), 10},
         {std::string(sch::chat::kGameMode), 1},
         {std::string(sch::chat::kType), sch::chat::kUserText},
         {std::string(sch::chat::kUid1), uid[i]},
         {std::string(sch::chat::kUserName), name(uid[i])}});
    out << At(world) << " " << name(uid[i]) << " offers a Flappy table at 10 chips in chat room " << room << "\n";
    // Lets half a simulated second pass after each offer, so the two are not posted at the same
    // moment.
    world.RunFor(0.5);
  }
  Json admin;
  // Besides testing, this keeps the admin message it finds in admin, which the join below needs.
  // Entries that are not objects are skipped because value() throws on them.
  auto paired = [&] {
    Json msgs = store.Read(sch::ChatMessagesPath(room));
    if (!msgs.is_object()) return false;
    for (const auto& m : msgs)
      if (m.is_object() && m.value(std::string(sch::chat::kType), Json()) == Json(sch::chat::kAdminText)) admin = m;
    return admin.is_object();
  };
  if (!world.RunUntil(paired, 10)) {
    r.problem = "the Flappy offers were not paired";
    return r;
  }
  std::string rid = admin.value(std::string(sch::chat::kGameRoomId), std::string());
  out << At(world) << " the server paired them into Flappy table " << rid.substr(0, 8) << "\n";
  FlappyBot bots[2] = {FlappyBot(first, true), FlappyBot(second, true, 50'000)};
  // The World holds pointers to these local bots, so each return from here on must remove them
  // first. They are added before joining so that they are already running when the duel opens.
  for (auto& b : bots) world.AddSteppable(&b);
  for (App* a : apps) a->engine().FindController<lobby::PrivateRoomScript>()->JoinFromChat(admin);
  bool opened = world.RunUntil([&] {
    return first.engine().CurrentScene() == flappy::kFlappyScene && second.engine().CurrentScene() == flappy::kFlappyScene;
  }, 20);
  if (!opened) {
    for (auto& b : bots) world.RemoveSteppable(&b);
    r.problem = "the Flappy duel did not open on both phones";
    return r;
  }
  out << At(world) << " both phones show the Flappy duel\n";
  // Running out of time here does not end the function: shown is remembered and counted in the
  // final verdict.
  bool shown = world.RunUntil([&] { return !bots[0].shownResult().empty() && !bots[1].shownResult().empty(); }, 400);
  // The phones can show a result before the stored record reaches "p", so settlement is awaited
  // separately before the record is read.
  world.RunUntil([&] { return store.Read(std::string(sch::flappy::kDuels) + "/" + rid + "/st") == Json("p"); }, 30);
  for (int i = 0; i < 2; ++i)
    out << At(world) << " " << name(uid[i]) << " saw " << bots[i].shownScore() << " : " << bots[i].shownOpponentScore()
        << " after " << bots[i].taps() << " taps, " << (bots[i].shownResult().empty() ? "no result" : bots[i].shownResult())
        << "\n";
  // Gives the first phone up to five seconds to leave the duel while the bots are still being
  // stepped.
  world.RunUntil([&] { return first.engine().CurrentScene() != flappy::kFlappyScene; }, 5);
  for (auto& b : bots) world.RemoveSteppable(&b);
  Json rec = store.Read(std::string(sch::flappy::kDuels) + "/" + rid);
  out << "\n== Flappy duel ==\n";
  out << "table " << rid.substr(0, 8) << "  stake 10  scores replayed by the server:";
  const Json sc = rec.value("sc", Json());
  const Json seated = rec.value("u", Json());
  // Scores match seats by index. With two seats and a single score, the second player is printed
  // as "not counted".
  for (size_t i = 0; seated.is_array() && i < seated.size(); ++i) {
    const Json v = sc.is_array() && i < sc.size() ? sc[i] : Json();
    out << " " << name(seated[i].is_string() ? seated[i].get<std::string>() : "?") << " "
        << (v.is_number() ? std::to_string(v.get<int64_t>()) : std::string("not counted"));
  }
  out << "  ";
  const Json w = rec.value("w", Json());
  if (w.value("s", 0) == 1) {
    std::string winner = w.value("u", std::string());
    std::string key = server::RoomKeyOfPath(sch::PrivateRoomPath(rid)).value_or("");
    // The fee is looked up among the winner's own data under the table's room key; a value that is
    // not a whole number prints as 0.
    int64_t fee = WholeNumber(store.Read(sch::UserMember(winner, "sv/fee/" + key))).value_or(0);
    out << "won by " << name(winner) << ": pot 20, fee " << fee << "\n";
  } else if (w.is_object()) {
    out << "a draw, stakes returned\n";
  } else {
    out << "not decided\n";
  }
  // Needs both halves: a result on each phone and a settled record in the store.
  r.paid = shown && rec.value("st", std::string()) == "p";
  if (!r.paid) r.problem = "the Flappy duel was not decided and settled";
  return r;
}

}  // namespace kv::sim
