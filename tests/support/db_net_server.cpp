/*
 * Connects a real server process to clients whose callbacks run on a DbLoop. Wrap counts the tasks
 * that clients post, and Pump repeats its round of running tasks, waiting for answers and pinging
 * until that count stands still. Answers arrive outside the loop, so the waits poll against
 * wall-clock deadlines. Advance and PumpUntil build on Pump.
 */
#include "support/db_net_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/db/net/protocol.h"

namespace kv::testing {

namespace {
using Clock = std::chrono::steady_clock;
}

NetTestServer::NetTestServer(DbProcessOptions options) : process_(std::make_unique<DbServerProcess>(options)) {
  std::string error;
  // A non-fatal failure: the object is still constructed when no server came up.
  if (!process_->Start(&error)) ADD_FAILURE() << "database server process: " << error;
}

NetTestServer::~NetTestServer() {
  // Clients close while the I/O object and the server still exist. loop_ is declared first and so
  // destroyed last, after everything that posts to it.
  for (auto& c : Live()) c->Close();
  clients_.clear();
  io_.reset();
  process_.reset();
}

Dispatch NetTestServer::Wrap(Dispatch d) {
  // The lambdas share the counter instead of capturing this, and count a task before passing it
  // on, so a task that runs has been counted.
  auto posted = posted_;
  auto main = d.post_main;
  auto worker = d.post_worker;
  d.post_main = [posted, main](Task t) {
    ++*posted;
    main(std::move(t));
  };
  d.post_worker = [posted, worker](Task t) {
    ++*posted;
    worker(std::move(t));
  };
  return d;
}

db::Database NetTestServer::Connect(const std::string& token, const std::string& admin_key, int* index, bool wait) {
  db::net::NetClientOptions o;
  o.port = process_->port();
  o.token = token;
  o.admin_key = admin_key;
  o.io = io_;
  o.backoff_min_ms = 20;
  o.backoff_max_ms = 200;
  db::Database db = db::net::ConnectNetwork(o, Wrap(loop_.NewDispatch(index)));
  auto c = db::net::NetClientOf(db);
  // Held weakly, so this list keeps no client alive; Live skips expired ones.
  clients_.push_back(c);
  if (wait) {
    // The loop is not pumped here; callbacks posted during the wait run at the next Pump.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!c->Connected() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(c->Connected()) << "client did not sign in: " << c->LastServerError();
  }
  return db;
}

db::Database NetTestServer::NewClient(int* index) { return Connect("", "", index); }

db::Database NetTestServer::NewAdmin() { return Connect("", process_->admin_key()); }

std::vector<std::shared_ptr<db::net::NetClient>> NetTestServer::Live() {
  std::vector<std::shared_ptr<db::net::NetClient>> out;
  for (auto& w : clients_) {
    if (auto c = w.lock()) out.push_back(c);
  }
  return out;
}

void NetTestServer::Pump() {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int round = 0; round < 16; ++round) {
    // Taken before the loop runs, so tasks posted at any point in the round lead to another one.
    uint64_t mark = posted_->load();
    loop_.Pump();
    auto live = Live();
    // Every answer in, then a ping through each connection: what the server sent before
    // the ping's answer has been posted by then.
    for (;;) {
      bool idle = true;
      for (auto& c : live) idle = idle && c->Idle();
      if (idle || Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::vector<TaskHandle> pings;
    for (auto& c : live) {
      if (c->Connected()) pings.push_back(c->Sync());
    }
    for (auto& h : pings) {
      while (!h.IsCompleted() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    loop_.Pump();
    // The ten-second deadline is shared by all rounds, not renewed for each.
    if (posted_->load() == mark || Clock::now() > deadline) break;
  }
}

void NetTestServer::Advance(int64_t ms) {
  while (ms > 0) {
    // 25 ms becomes steps of 10, 10 and 5, with the network drained after each. Only the loop's
    // clock moves; ServerNowMs does not read it.
    int64_t d = ms < 10 ? ms : 10;
    loop_.Advance(d, d);
    Pump();
    ms -= d;
  }
}

bool NetTestServer::PumpUntil(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A condition that already holds returns true without pumping, even with a timeout of zero.
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int64_t NetTestServer::ServerNowMs() { return db::net::WallNowMs(); }

}  // namespace kv::testing
