// One World match of four Apps on the Ludo screen, each seat played by a bot through the
// screen, the dice lists written into the room node up front: simulated frames per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "match/core/ludo.h"
#include "match/game_script.h"
#include "match/ludo_scene.h"
#include "match/match_context.h"
#include "platform/db/embedded.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/world.h"
#include "sim/ludo_bot.h"

namespace {

using kv::match::GameScript;
using kv::ludo::Colour;

struct Played {
  int64_t worldFrames = 0;
  int64_t appFrames = 0;
  double virtualSeconds = 0;
  size_t turns = 0;
  bool decided = false;
};

// Plays one match from start to end in a World of its own. Room name, dice and bots all derive
// from the seed, so different seeds give separate matches.
Played PlayOne(uint64_t seed, double frameDt) {
  kv::WorldOptions wo;
  wo.seed = seed;
  wo.frame_dt = frameDt;
  kv::World world(wo);
  auto store = kv::db::AttachStore(world);
  kv::db::Database admin = kv::db::ConnectAdmin(world, *store);
  const std::string room = "pvt/rooms/bench" + std::to_string(seed);
  for (int flag = 0; flag < 2; ++flag) {
    // Each list has its own generator seed, and no two matches share one: seed 1 uses 2 and 3,
    // seed 2 uses 4 and 5.
    kv::ludo::SplitMix64 rng(seed * 2 + static_cast<uint64_t>(flag));
    // Each key is the index of the first face in its chunk: 0, 12, up to 2388. That makes 200
    // chunks, or 2,400 faces, per list.
    for (int key = 0; key < 2400; key += 12) {
      std::vector<int> chunk;
      for (int i = 0; i < 12; ++i) chunk.push_back(rng.face());
      admin.Ref(room + "/dm/" + std::to_string(flag) + "/" + std::to_string(key)).SetValue(chunk);
    }
  }
  world.DrainWorkers();
  std::vector<kv::App*> apps;
  std::vector<std::unique_ptr<kv::sim::LudoBot>> bots;
  for (Colour c : kv::ludo::SeatsInPlay(4)) {
    kv::App& app = world.AddApp(std::string(kv::ludo::ColourText(c)));
    kv::db::ConnectApp(app, *store);
    auto& ctx = kv::match::Context(app);
    // Must match the last part of the room path above, or the App would look for its dice in
    // another room.
    ctx.gameRoomId = "bench" + std::to_string(seed);
    ctx.howManyPlayers = 4;
    ctx.shouldWaitForPlayers = false;
    // Every App gets the same four players with the same ids; only the one on its own seat also
    // becomes its own player.
    for (Colour s : kv::ludo::SeatsInPlay(4)) {
      kv::match::LudoPlayer p;
      p.ConfigurePlayerForSelf("Seat " + std::string(kv::ludo::ColourText(s)), "",
                               "uid-" + std::string(kv::ludo::SeatCode(s)) + "-bench-user");
      p.assignedColor = std::string(kv::ludo::ColourText(s));
      *ctx.PlayerInfo(s) = p;
      if (s == c) ctx.myPlayerInfo = p;
    }
    app.engine().RegisterScene("Main Menu", [](kv::Engine&, kv::Node&) {});
    kv::match::RegisterLudoScene(app.engine());
    apps.push_back(&app);
  }
  // Scenes start only after all four Apps have been set up.
  for (kv::App* a : apps) a->engine().SwitchSceneNow("Ludo");
  for (size_t i = 0; i < apps.size(); ++i) {
    kv::sim::BotOptions bo;
    // Seats add 0 to 3 to ten times the seed, so match 1 uses 10 to 13 and match 2 uses 20 to 23.
    bo.seed = seed * 10 + i;
    bo.thinkSeconds = 0.2;
    bots.push_back(std::make_unique<kv::sim::LudoBot>(*apps[i], bo));
    world.AddSteppable(bots.back().get());
  }
  Played out;
  // Until every phone has reached the first ManagePlayerWin (where the match closes).
  auto done = [&] {
    // A phone whose GameScript cannot be found counts as not finished.
    for (kv::App* a : apps) {
      auto* gs = a->engine().FindController<GameScript>();
      if (!gs || gs->winCalls.empty()) return false;
    }
    return true;
  };
  // The limit is in simulated seconds and ends a match that never closes; at 30 frames per second
  // it allows about 120,000 steps.
  while (!done() && world.NowSeconds() < 4000) {
    world.Step(frameDt);
    ++out.worldFrames;
  }
  out.decided = done();
  out.appFrames = out.worldFrames * static_cast<int64_t>(apps.size());
  out.virtualSeconds = world.NowSeconds();
  if (auto* gs = apps[0]->engine().FindController<GameScript>()) out.turns = gs->turnHistory().size();
  // The World was given raw pointers, and the bots are destroyed before it on return, so they are
  // taken out first.
  for (auto& b : bots) world.RemoveSteppable(b.get());
  return out;
}

void BM_LudoWorldMatch4(benchmark::State& state) {
  uint64_t seed = 1;
  int64_t frames = 0, appFrames = 0;
  double virt = 0;
  size_t turns = 0;
  int undecided = 0;
  for (auto _ : state) {
    // Each iteration takes the next seed, so three iterations play matches 1, 2 and 3, and every
    // run of the benchmark uses the same ones.
    Played p = PlayOne(seed++, 1.0 / 30.0);
    frames += p.worldFrames;
    appFrames += p.appFrames;
    virt += p.virtualSeconds;
    turns += p.turns;
    undecided += p.decided ? 0 : 1;
  }
  state.SetItemsProcessed(frames);  // World frames (four App frames each)
  state.counters["app_frames_per_s"] = benchmark::Counter(static_cast<double>(appFrames), benchmark::Counter::kIsRate);
  state.counters["simulated_s_per_s"] = benchmark::Counter(virt, benchmark::Counter::kIsRate);
  // kAvgIterations divides the sum by the number of matches, while undecided below stays a plain
  // total.
  state.counters["turns_per_match"] = benchmark::Counter(static_cast<double>(turns), benchmark::Counter::kAvgIterations);
  state.counters["frames_per_match"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
  state.counters["undecided"] = undecided;
}
BENCHMARK(BM_LudoWorldMatch4)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
