// Crash safety of the database server: a server process killed with SIGKILL at random
// points while several clients write keeps every write it acknowledged; the clients
// reconnect to the restarted process and all see the same tree; a torn record at the end
// of the log is cut off with a log line and loses nothing acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support/db_net_server.h"

namespace kv::testing {
namespace {

using Json = db::Json;
namespace fs = std::filesystem;

constexpr int kClients = 4;
constexpr int kRounds = 3;
constexpr int kWritesPerRound = 20;  // per client

std::string Key(int client, int n) { return "c" + std::to_string(client) + "_" + std::to_string(n); }

// What a client heard of "w" through its child listeners.
struct Heard {
  std::map<std::string, Json> children;
  int duplicate_adds = 0;
};

class DbNetCrash : public ::testing::Test {
 protected:
  static DbProcessOptions Options() {
    DbProcessOptions o;
    o.fsync = true;
    // Snapshots (and the log truncation after them) happen during the run too.
    o.settings = {{"db_snapshot_every_records", 40}, {"db_writes_per_second", 0}};
    return o;
  }

  Json AdminRead(const std::string& path) {
    db::Database admin = server.NewAdmin();
    std::optional<Json> out;
    admin.Ref(path).GetValue([&](const db::Error& e, const db::DataSnapshot& s) {
      EXPECT_FALSE(e) << e.message;
      out = s.Value();
    });
    EXPECT_TRUE(server.PumpUntil([&] { return out.has_value(); })) << "admin read did not complete";
    admin.Close();
    return out.value_or(Json());
  }

  // Kills the server with SIGKILL, then drains what the clients had already received.
  void Crash() {
    server.process().Kill(9);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    server.loop().Pump();
  }

  void Restart(uint16_t port) {
    std::string error;
    ASSERT_TRUE(server.process().Start(&error, port)) << error;
    ASSERT_EQ(server.process().port(), port);
  }

  // Every acknowledged write is in the tree the server has now.
  void ExpectAcknowledgedPresent(const char* when) {
    std::set<std::string> acked_now;
    {
      std::lock_guard<std::mutex> lock(mu);
      acked_now = acked;
    }
    Json tree = AdminRead("w");
    int missing = 0;
    for (const auto& k : acked_now) {
      if (!tree.is_object() || !tree.contains(k)) ++missing;
    }
    EXPECT_EQ(missing, 0) << missing << " of " << acked_now.size() << " acknowledged writes lost " << when;
  }

  NetTestServer server{Options()};
  std::mutex mu;
  std::set<std::string> acked;
};

TEST_F(DbNetCrash, AcknowledgedWritesSurviveSigkillAndClientsConverge) {
  const uint16_t port = server.process().port();
  std::vector<db::Database> clients;
  std::vector<Heard> heard(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(server.NewClient());
    Heard* h = &heard[static_cast<size_t>(i)];
    db::DatabaseReference w = clients.back().Ref("w");
    w.OnChildAdded([h](const db::Error& e, const db::DataSnapshot& s, const std::string&) {
      ASSERT_FALSE(e) << e.message;
      if (h->children.count(s.Key())) ++h->duplicate_adds;
      h->children[s.Key()] = s.Value();
    });
    w.OnChildChanged([h](const db::Error&, const db::DataSnapshot& s, const std::string&) { h->children[s.Key()] = s.Value(); });
    w.OnChildRemoved([h](const db::Error&, const db::DataSnapshot& s, const std::string&) { h->children.erase(s.Key()); });
  }
  server.Pump();

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill points from seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int total = 0;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    size_t acked_before_round;
    {
      std::lock_guard<std::mutex> lock(mu);
      acked_before_round = acked.size();
    }
    // Every client queues a burst of writes; the server is killed somewhere inside it.
    for (int n = 0; n < kWritesPerRound; ++n) {
      for (int c = 0; c < kClients; ++c) {
        int seq = round * kWritesPerRound + n;
        std::string key = Key(c, seq);
        clients[static_cast<size_t>(c)].Ref("w/" + key).SetValue(seq, [this, key, &failed](const db::Error& e) {
          if (e) {
            ++failed;
            return;
          }
          std::lock_guard<std::mutex> lock(mu);
          acked.insert(key);
        });
        ++total;
      }
    }
    // Killed once a random number of this round's writes were answered: at a random point
    // of the stream, with writes in flight and in the log's batch.
    const size_t kill_after = acked_before_round + rng() % (kClients * kWritesPerRound);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (acked.size() >= kill_after) break;
      }
      if (std::chrono::steady_clock::now() > give_up) break;
      server.loop().Pump();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Crash();
    size_t acked_at_crash;
    {
      std::lock_guard<std::mutex> lock(mu);
      acked_at_crash = acked.size();
    }
    Restart(port);
    ExpectAcknowledgedPresent("by the crash");
    // The clients come back by themselves and send what was not answered.
    EXPECT_TRUE(server.PumpUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          return static_cast<int>(acked.size()) + failed == total;
        },
        20000))
        << acked.size() << " of " << total << " acknowledged, " << failed << " failed";
    RecordProperty("acked_at_crash_round_" + std::to_string(round), static_cast<int>(acked_at_crash));
  }
  EXPECT_EQ(failed, 0);

  // A record torn by a crash during its write: the tail of the newest log file.
  Crash();
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(server.process().data_dir())) {
    if (e.path().extension() == ".kvl") logs.push_back(e.path());
  }
  ASSERT_FALSE(logs.empty());
  std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) {
    auto num = [](const fs::path& p) { return std::stoull(p.stem().string().substr(4)); };
    return num(a) < num(b);
  });
  {
    std::ofstream out(logs.back(), std::ios::binary | std::ios::app);
    const char torn[] = "\x40\x00\x00\x00\x12\x34\x56\x78{\"n\":99999,\"w\":[[\"w/torn\",";
    out.write(torn, sizeof torn - 1);
  }
  Restart(port);
  EXPECT_NE(server.process().ErrorOutput().find("torn record at the end of " + logs.back().filename().string()),
            std::string::npos)
      << server.process().ErrorOutput();
  ExpectAcknowledgedPresent("after the torn tail");

  // Every client sees the same tree as the server, each child reported once.
  Json tree = AdminRead("w");
  ASSERT_TRUE(tree.is_object());
  EXPECT_EQ(tree.size(), static_cast<size_t>(total));
  EXPECT_FALSE(tree.contains("torn"));
  EXPECT_TRUE(server.PumpUntil([&] {
    for (const auto& h : heard) {
      if (h.children.size() != tree.size()) return false;
    }
    return true;
  }));
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    const Heard& h = heard[static_cast<size_t>(c)];
    EXPECT_EQ(h.duplicate_adds, 0);
    EXPECT_EQ(Json(h.children), tree);
  }
}

}  // namespace
}  // namespace kv::testing
