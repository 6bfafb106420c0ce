// The server functions as their own process: an embedded store on the wall clock, the
// server functions on it, and an operator console on standard input.
//
//   kavrel_server [--settings PATH] [--echo]
//
// Commands (one a line):
//   credit <uid> <chips>   operator credit with its own transaction record
//   reconcile              balances + stakes in play + fees against the credits
//   read <path>            the stored JSON at a path
//   restart                restart the server functions (finishes what was pending)
//   quit
//
// The settings file holds no secrets; a secret the server needs later is named by a
// path setting or comes from the environment.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/db/embedded.h"
#include "server/server_functions.h"

namespace {

// A main queue drained by the process loop and one worker thread.
class Loop {
 public:
  Loop() : worker_([this] { Work(); }) {}
  ~Loop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  kv::Dispatch MakeDispatch() {
    kv::Dispatch d;
    d.post_main = [this](kv::Task t) {
      std::lock_guard<std::mutex> lock(main_mu_);
      main_.push_back(std::move(t));
    };
    d.post_worker = [this](kv::Task t) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        work_.push_back(std::move(t));
      }
      cv_.notify_one();
    };
    d.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    return d;
  }
  void DrainMain() {
    std::deque<kv::Task> batch;
    {
      std::lock_guard<std::mutex> lock(main_mu_);
      batch.swap(main_);
    }
    for (auto& t : batch) t();
  }

 private:
  void Work() {
    for (;;) {
      kv::Task t;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !work_.empty(); });
        if (stop_ && work_.empty()) return;
        t = std::move(work_.front());
        work_.pop_front();
      }
      t();
    }
  }
  std::mutex main_mu_;
  std::deque<kv::Task> main_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<kv::Task> work_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string settings_path = kv::server::ServerSettings::DefaultPath();
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--settings" && i + 1 < argc) {
      settings_path = argv[++i];
    } else if (a == "--echo") {
      echo = true;
    } else {
      std::cerr << "usage: kavrel_server [--settings PATH] [--echo]\n";
      return 2;
    }
  }
  std::vector<std::string> warnings;
  kv::server::ServerOptions options;
  options.settings = kv::server::ServerSettings::FromFile(settings_path, &warnings);
  options.echo_log = echo;
  for (const auto& w : warnings) std::cerr << "settings: " << w << "\n";

  Loop loop;
  kv::Dispatch dispatch = loop.MakeDispatch();
  auto store = kv::db::EmbeddedStore::Create(dispatch.now_ms);
  kv::server::ServerFunctions server(options);
  server.Attach([store, dispatch] { return store->ConnectAdmin(dispatch); }, store, dispatch);
  server.Start();
  std::cout << "kavrel_server running; commands: credit <uid> <chips>, reconcile, read <path>, restart, quit" << std::endl;

  std::mutex in_mu;
  std::deque<std::string> lines;
  std::atomic<bool> eof{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard<std::mutex> lock(in_mu);
      lines.push_back(line);
    }
    eof = true;
  });
  reader.detach();

  auto last = std::chrono::steady_clock::now();
  auto next_command = last;
  bool quit = false;
  while (!quit) {
    loop.DrainMain();
    auto now = std::chrono::steady_clock::now();
    server.Step(std::chrono::duration<double>(now - last).count());
    last = now;
    // One command per turn of the loop, so each sees the effects of the one before.
    std::deque<std::string> batch;
    {
      std::lock_guard<std::mutex> lock(in_mu);
      if (!lines.empty() && now >= next_command) {
        batch.push_back(lines.front());
        lines.pop_front();
        next_command = now + std::chrono::milliseconds(100);
      }
    }
    for (const auto& line : batch) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      if (cmd.empty()) continue;
      if (cmd == "quit") {
        quit = true;
      } else if (cmd == "credit") {
        std::string uid;
        long long chips = 0;
        if (!(in >> uid >> chips)) {
          std::cout << "usage: credit <uid> <chips>" << std::endl;
          continue;
        }
        server.OperatorCredit(uid, chips, [uid, chips](bool ok, const std::string& what) {
          std::cout << (ok ? "credited " : "credit refused: ") << (ok ? std::to_string(chips) + " to " + uid + ", tid " + what : what)
                    << std::endl;
        });
      } else if (cmd == "reconcile") {
        std::cout << server.Reconcile().Summary() << std::endl;
      } else if (cmd == "read") {
        std::string path;
        in >> path;
        std::cout << store->Read(path).dump(2) << std::endl;
      } else if (cmd == "restart") {
        server.Restart();
        std::cout << "restarted" << std::endl;
      } else {
        std::cout << "unknown command: " << cmd << std::endl;
      }
    }
    if (eof && batch.empty()) {
      std::lock_guard<std::mutex> lock(in_mu);
      if (lines.empty()) quit = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // let the last commands' continuations finish
  for (int i = 0; i < 10; ++i) {
    loop.DrainMain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.Stop();
  return server.Reconcile().ok ? 0 : 1;
}
