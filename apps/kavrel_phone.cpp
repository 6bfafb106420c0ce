// A headless phone (or a few): each one App with the networked database client, signed in
// with a one-time code over the server's HTTP front, and driven through its screens by a
// bot as a person would: sign-in, the lobby, matchmaking, the Ludo match, back to the lobby.
// The World's clock is the wall clock here: the phones run in real time.
//
//   kavrel_phone --db 127.0.0.1:8490 --http http://127.0.0.1:8480 --spool kavrel_spool
//                --number 9876500001 [options]
//
// Options:
//   --db HOST:PORT     the database service (default 127.0.0.1:8490)
//   --http URL         the server's HTTP front: sign-in and probe page (default http://127.0.0.1:8480)
//   --spool DIR        where this machine's text messages arrive (default kavrel_spool)
//   --number DIGITS    the phone number, ten digits (the first phone's, with --count)
//   --count N          phones in this process, numbered on from --number (default 1)
//   --name TEXT        display name (default "Phone <number>")
//   --players 2|4      the pool to play in (default 2)
//   --stake N          chips a match (default 10)
//   --matches N        matches to play, one after the other (default 1)
//   --seed N           the bots' seed (default 1)
//   --think S          the bots' thinking time in seconds (default 0.05)
//   --timeout S        give up after this many seconds (default 300)
//   --data DIR         the phones' data folders (default: a fresh temporary folder)
//   --speed X          the phones' clock runs X times the wall clock (default 1; tests
//                      and load runs play faster: the screens' animations are timed).
//                      The server's clock keeps the wall clock's rate, so each phone
//                      renews its estimate of the server's clock (a ping) every 200 ms
//                      of wall time: the seat timer's room ages stay right.
//   --epoch-ms T       the wall-clock moment the phones' clocks agree with the wall clock
//                      (default: the start); processes given one T share one clock
//   --stall-after S    S seconds (wall clock) into the first phone's first match, the
//                      process stops as an app that hangs does (SIGSTOP to itself): it
//                      reads nothing more from its sockets, writes nothing, and its
//                      connections stay open. Only a signal from outside (SIGCONT,
//                      SIGKILL) ends the stall. It prints "<number> stalled <room>" first.
//
// While a match runs each phone follows the other seats' roll records and notes, for each
// new roll, the wall time from the server's commit of it (the record's server time stamp)
// to its arrival here; at the end "<number> latency <ms> <ms> ..." lists them.
//
// Prints one line per event, each starting with the phone's number:
//   "<number> signed in <uid>", "<number> match <room> <colour> <seats>",
//   "<number> finished <room>", "<number> stage <text>", and last "<number> done <matches>".
// Exits 0 when every phone played its matches, 1 otherwise; SIGTERM ends it (exit 1).
// SIGUSR1: no new matches. A phone in a match plays it to the end, one searching waits for
// its match or the seat timer; then the phone stops (exit 0).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/phone.h"
#include "match/flow/match_flow_script.h"
#include "match/match_context.h"
#include "platform/json_number.h"
#include "platform/auth/auth_client.h"
#include "platform/auth/remote_auth.h"
#include "platform/db/net/net_client.h"
#include "platform/db/world_db.h"
#include "platform/engine/engine.h"
#include "platform/world.h"
#include "sim/phone_bot.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_last{false};
extern "C" void OnStop(int) { g_stop = true; }
extern "C" void OnLast(int) { g_last = true; }

const char kUsage[] =
    "usage: kavrel_phone [--db HOST:PORT] [--http URL] [--spool DIR] --number DIGITS [--count N]\n"
    "                    [--name TEXT] [--players 2|4] [--stake N] [--matches N] [--seed N]\n"
    "                    [--think S] [--timeout S] [--data DIR] [--speed X] [--epoch-ms T]\n"
    "                    [--stall-after S]\n";

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Phone {
  kv::App* app = nullptr;
  std::string number;
  std::unique_ptr<kv::sim::PhoneBot> bot;
  int played = 0;
  bool announced = false;
  std::string room;  // of the match in play
  // the other seats' roll records of the match in play
  std::vector<std::pair<kv::db::DatabaseReference, kv::db::ListenerHandle>> watches;
  std::shared_ptr<std::map<std::string, int64_t>> lastRoll = std::make_shared<std::map<std::string, int64_t>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<double>> latencies = std::make_shared<std::vector<double>>();
  bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string db = "127.0.0.1:8490", http = "http://127.0.0.1:8480", spool = "kavrel_spool", number, name, data;
  int count = 1, players = 2, stake = 10, matches = 1;
  unsigned long long seed = 1;
  double think = 0.05, timeout = 300, speed = 1, stall_after = -1;
  long long epoch = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    std::string v = argv[++i];
    char* end = nullptr;
    auto whole = [&](long long lo, long long hi) {
      long long x = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end || x < lo || x > hi) {
        std::cerr << a << " takes a whole number from " << lo << " to " << hi << "\n";
        std::exit(2);
      }
      return x;
    };
    auto seconds = [&] {
      double x = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !(x >= 0) || x > 86400) {
        std::cerr << a << " takes seconds\n";
        std::exit(2);
      }
      return x;
    };
    if (a == "--db") db = v;
    else if (a == "--http") http = v;
    else if (a == "--spool") spool = v;
    else if (a == "--number") number = v;
    else if (a == "--count") count = static_cast<int>(whole(1, 1000));
    else if (a == "--name") name = v;
    else if (a == "--players") players = static_cast<int>(whole(2, 4));
    else if (a == "--stake") stake = static_cast<int>(whole(1, 1000000));
    else if (a == "--matches") matches = static_cast<int>(whole(1, 1000));
    else if (a == "--seed") seed = static_cast<unsigned long long>(whole(0, 1LL << 62));
    else if (a == "--think") think = seconds();
    else if (a == "--timeout") timeout = seconds();
    else if (a == "--data") data = v;
    else if (a == "--speed") speed = seconds() > 0 ? seconds() : 1;
    else if (a == "--epoch-ms") epoch = whole(0, 1LL << 50);
    else if (a == "--stall-after") stall_after = seconds();
    else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (players == 3) {
    std::cerr << "--players takes 2 or 4\n";
    return 2;
  }
  if (number.size() != 10 || number.find_first_not_of("0123456789") != std::string::npos) {
    std::cerr << "--number takes ten digits\n";
    return 2;
  }
  const size_t colon = db.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    std::cerr << "--db takes HOST:PORT\n";
    return 2;
  }
  const std::string db_host = db.substr(0, colon);
  const int db_port = std::atoi(db.c_str() + colon + 1);
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  std::signal(SIGUSR1, OnLast);
  std::signal(SIGPIPE, SIG_IGN);

  kv::WorldOptions wo;
  wo.seed = seed;
  // World clock = epoch + speed x (wall - epoch): the same in every process given the epoch.
  if (epoch == 0 || epoch > WallMs()) epoch = WallMs();
  wo.start_ms = epoch + static_cast<int64_t>(speed * static_cast<double>(WallMs() - epoch));
  wo.data_root = data;
  wo.settings_overrides["probe_url"] = http + "/probe";
  // the HTTP functions (payout relay, notification reference, chat room information) are on the same front
  wo.settings_overrides["server_base"] = http;
  wo.settings_overrides["chat_room_info_url"] = http + "/ChatRoomInfo";
  kv::World world(wo);
  auto store = kv::db::AttachStore(world);  // the phones' database is the server's; this one stays empty
  auto auth = std::make_shared<kv::auth::RemoteAuthService>(http);

  std::vector<Phone> phones(static_cast<size_t>(count));
  const long long first = std::atoll(number.c_str());
  auto makeBot = [&](Phone& p, int k) {
    kv::sim::PhoneBotOptions bo;
    bo.number = p.number;
    bo.name = name.empty() ? "Phone " + p.number.substr(6) : name;
    bo.players = players;
    bo.stake = stake;
    bo.thinkSeconds = think;
    bo.maxSearches = 1000;  // the seat timer's retry view: search again until the time is up
    bo.seed = seed * 1000 + static_cast<uint64_t>(k) * 7 + static_cast<uint64_t>(p.played);
    bo.readCode = [spool](const std::string& phone) { return kv::auth::LastSpoolCode(spool, phone); };
    const std::string num = p.number;
    bo.onStage = [num](const std::string& st) { std::cout << num << " stage " << st << std::endl; };
    p.bot = std::make_unique<kv::sim::PhoneBot>(*p.app, bo);
    world.AddSteppable(p.bot.get());
  };
  for (int k = 0; k < count; ++k) {
    Phone& p = phones[static_cast<size_t>(k)];
    char buf[24];
    std::snprintf(buf, sizeof buf, "%010lld", first + k);
    p.number = buf;
    p.app = &world.AddApp("phone-" + p.number, {{"db_mode", "network"}, {"db_host", db_host}, {"db_port", db_port}});
    kv::app::InstallPhone(*p.app, *store, auth, kv::match::flow::MakeMatchFlowFactory());
    kv::app::StartPhone(*p.app);
    makeBot(p, k);
  }

  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point first_match{};
  auto last_ping = start;
  bool stalled = false;
  int done = 0;
  while (done < count && !g_stop) {
    auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - start).count() > timeout) break;
    // The clock stays on epoch + speed x (wall - epoch), so that time stamps agree across
    // processes: frames of at most 1/30 s, a few a turn, and what a slow turn leaves over
    // in one step (a phone that stalled).
    const int64_t target = epoch + static_cast<int64_t>(speed * static_cast<double>(WallMs() - epoch));
    double dt = static_cast<double>(target - world.NowMs()) / 1000.0;
    for (int frames = 0; dt > 1.0 / 30 && frames < 8; ++frames, dt -= 1.0 / 30) world.Step(1.0 / 30);
    if (dt > 0) world.Step(dt);
    if (speed != 1 && now - last_ping > std::chrono::milliseconds(200)) {
      last_ping = now;
      for (auto& p : phones)
        if (auto net = kv::db::net::NetClientOf(p.app->Get<kv::db::Database>())) net->Sync();
    }
    for (size_t k = 0; k < phones.size(); ++k) {
      Phone& p = phones[k];
      if (p.done) continue;
      auto& client = kv::auth::AuthClient::Of(*p.app);
      if (!p.announced && client.SignedIn() && p.bot->stage() >= kv::sim::PhoneBot::Stage::WaitLobby) {
        p.announced = true;
        std::cout << p.number << " signed in " << client.Uid() << std::endl;
      }
      using Stage = kv::sim::PhoneBot::Stage;
      auto unwatch = [&p] {
        for (auto& [ref, h] : p.watches) ref.RemoveListener(h);
        p.watches.clear();
      };
      // The watch begins once the match screen holds the room's node.
      if (p.bot->stage() == Stage::Playing && p.bot->lastRoom() != p.room &&
          kv::match::Context(*p.app).dbRef.Valid()) {
        p.room = p.bot->lastRoom();
        unwatch();
        auto& ctx = kv::match::Context(*p.app);
        const std::string mine = ctx.myPlayerInfo.assignedColor.substr(0, 1);
        for (const char* code : {"R", "G", "Y", "B"}) {
          if (mine == code) continue;
          kv::db::DatabaseReference ref = ctx.dbRef.Child(code).Child("dRl");
          auto last = p.lastRoll;
          auto mu = p.mu;
          auto out = p.latencies;
          const std::string seat = code;
          // Stores a number only: the wall time from the roll's stamp to its arrival.
          auto h = ref.OnValue([last, mu, out, seat](const kv::db::Error& e, const kv::db::DataSnapshot& s) {
            if (e || !s.Value().is_object()) return;
            const int64_t arrived = WallMs();
            int64_t newest = -1;
            for (auto it = s.Value().begin(); it != s.Value().end(); ++it) {
              char* end = nullptr;
              long long n = std::strtoll(it.key().c_str(), &end, 10);
              if (end && !*end && n > newest) newest = n;
            }
            auto stamp = kv::WholeNumber(s.Value().value("-1", nlohmann::json()));
            std::lock_guard<std::mutex> lock(*mu);
            auto seen = last->find(seat);
            const bool first = seen == last->end();
            const int64_t before = first ? -1 : seen->second;
            (*last)[seat] = newest;
            if (first || newest <= before || !stamp) return;  // what was there when the watch began
            // The stamp is the server's clock at the commit of the roll (a server time stamp).
            out->push_back(static_cast<double>(arrived - *stamp));
          });
          p.watches.push_back({ref, h});
        }
        std::cout << p.number << " match " << p.room << " " << p.bot->lastColour() << " " << players << std::endl;
        if (k == 0 && p.played == 0) first_match = std::chrono::steady_clock::now();
      }
      if (stall_after >= 0 && !stalled && k == 0 && p.played == 0 && p.bot->stage() == Stage::Playing &&
          first_match != std::chrono::steady_clock::time_point{} &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - first_match).count() >= stall_after) {
        stalled = true;
        std::cout << p.number << " stalled " << p.room << std::endl;
        std::raise(SIGSTOP);
      }
      if (p.bot->stage() == Stage::Finished) {
        unwatch();
        p.lastRoll->clear();
        ++p.played;
        std::cout << p.number << " finished " << p.bot->lastRoom() << std::endl;
        world.RemoveSteppable(p.bot.get());
        if (p.played >= matches || g_last) {
          p.done = true;
          ++done;
          std::cout << p.number << " done " << p.played << std::endl;
        } else {
          makeBot(p, static_cast<int>(k));
        }
      } else if (p.bot->stage() == Stage::Stuck ||
                 (g_last && p.bot->stage() != Stage::Searching && p.bot->stage() != Stage::Playing)) {
        p.done = true;
        ++done;
        std::cout << p.number << " done " << p.played << std::endl;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What the phones wrote last (a stake given back as a search ended, a win request) goes
  // out before the process ends: a few seconds at most for the connections to be idle.
  {
    for (auto& p : phones) world.RemoveSteppable(p.bot.get());  // no more taps
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto idle = [&] {
      for (auto& p : phones)
        if (auto net = kv::db::net::NetClientOf(p.app->Get<kv::db::Database>()); net && !net->Idle()) return false;
      return true;
    };
    while (!g_stop && !idle() && std::chrono::steady_clock::now() < until) {
      world.Step(1.0 / 30);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The phones' own logs go to standard error, for a look after the run.
  for (auto& p : phones)
    for (const auto& l : p.app->engine().LogLines()) std::cerr << p.number << ": " << l << "\n";
  for (auto& p : phones) {
    for (auto& [ref, h] : p.watches) ref.RemoveListener(h);
    std::lock_guard<std::mutex> lock(*p.mu);
    if (p.latencies->empty()) continue;
    std::cout << p.number << " latency";
    for (double ms : *p.latencies) std::cout << " " << static_cast<int64_t>(ms + 0.5);
    std::cout << std::endl;
  }
  int ok = 0;
  for (auto& p : phones) {
    ok += p.played >= matches || (g_last && p.done);
    if (!p.done) std::cout << p.number << " done " << p.played << std::endl;
  }
  return ok == count ? 0 : 1;
}
