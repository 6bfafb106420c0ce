// The server process: the database served over WebSocket to the phones (kept durable in
// its data folder), the server functions on an admin connection of the same store, and
// an operator console on standard input.
//
//   kavrel_server [options]
//
// Options:
//   --settings PATH        server functions' settings (config/server_settings.json)
//   --db-settings PATH     database service settings (config/db_settings.json): address,
//                          port, data folder, fsync, limits, admin key file, token key file
//   --db-address ADDR      address to serve the database on (default from the settings: 127.0.0.1)
//   --db-port N            port (0: any free port; the port is printed)
//   --db-data DIR          data folder of the log and snapshots ("" = memory only)
//   --no-fsync             write the log without syncing it (tests; a crash may lose writes)
//   --admin-key-file PATH  key that admin connections present
//   --token-key-file PATH  key the sign-in tokens are signed with
//   --db-only              serve the database only: no server functions, no console
//   --no-console           run until SIGINT/SIGTERM instead of reading commands
//   --echo                 also print the server functions' log
//   --http-address ADDR    address of the HTTP front (default 127.0.0.1)
//   --http-port N          port of the HTTP front (default 8480; 0: any free port)
//   --spool DIR            folder the one-time codes are delivered to, one owner-only file
//                          per number (default kavrel_spool)
//   --no-http              no HTTP front
//   --ledger URL           the ledger of record: sqlite:<file> or postgresql://... (default
//                          the settings' ledger_url, else <data folder>/ledger.sqlite)
//   --help
//
// Prints "db listening on <address>:<port>" once the database is served, and
// "http listening on <address>:<port>" once the HTTP front is: the connectivity probe
// (GET /probe) and the sign-in requests (/auth/..., platform/auth/remote_auth.h), and
// "payments listening on <base url>" when the settings name a payment gateway (the
// gateway's notifications and the phones' payout relay, server/payments.h).
//
// Commands (one a line):
//   credit <uid> <chips>   operator credit with its own transaction record
//   reconcile              balances + stakes in play + fees against the credits
//   ledger <uid>           the entries of the user's accounts in the ledger of record
//   audit                  the reconciliation in detail: the SQL check, the tree against it
//   read <path>            the stored JSON at a path
//   dump <path>            "dump <path> <JSON on one line>"
//   rooms                  the rooms of the server's state on one line of JSON
//   restart                restart the server functions (finishes what was pending)
//   quit
//
// The settings files hold no secrets; a secret the server needs is named by a path
// setting or comes from the environment.
#include <utility>  // before asio (used by the database server): this Boost with GCC 12 needs it

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>
#include <cstdlib>

#include "platform/auth/auth_service.h"
#include "platform/auth/remote_auth.h"
#include "platform/db/embedded.h"
#include "platform/db/net/db_service.h"
#include "server/access_rules.h"
#include "server/ledger/ledger_store.h"
#include "platform/http/server.h"
#include "platform/schema.h"
#include "server/referrals.h"
#include "server/server_functions.h"
#include "spin/verify.h"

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

std::atomic<bool> g_stop{false};
extern "C" void OnStopSignal(int) { g_stop = true; }

const char kUsage[] =
    "usage: kavrel_server [options]\n"
    "Serves the database over WebSocket (docs/protocol.md), kept durable in its data folder,\n"
    "and runs the server functions on an admin connection of the same store.\n"
    "\n"
    "options:\n"
    "  --settings PATH        server functions' settings (default config/server_settings.json)\n"
    "  --db-settings PATH     database service settings (default config/db_settings.json): address,\n"
    "                         port, data folder, fsync, snapshots, limits, admin key file, token key file\n"
    "  --db-address ADDR      address to serve the database on (default 127.0.0.1)\n"
    "  --db-port N            port (default 8490; 0: any free port, printed at start)\n"
    "  --db-data DIR          data folder of the log and snapshots (\"\": kept in memory only)\n"
    "  --no-fsync             write the log without syncing it (tests only: a crash may lose writes)\n"
    "  --admin-key-file PATH  file holding the key admin connections present (none: no admin connections)\n"
    "  --token-key-file PATH  file holding the key the sign-in tokens are signed with\n"
    "  --db-only              serve the database only: no server functions, no console\n"
    "  --no-console           run until SIGINT/SIGTERM instead of reading commands\n"
    "  --echo                 also print the server functions' log\n"
    "  --http-address ADDR    address of the HTTP front (default 127.0.0.1)\n"
    "  --http-port N          port of the HTTP front: probe page and sign-in (default 8480; 0: any)\n"
    "  --spool DIR            folder the one-time codes are delivered to (default kavrel_spool)\n"
    "  --no-http              no HTTP front\n"
    "  --ledger URL           the ledger of record: sqlite:<file> or postgresql://host/db (password\n"
    "                         from PGPASSWORD or ~/.pgpass; default the settings' ledger_url, else\n"
    "                         <data folder>/ledger.sqlite, or a temporary file without a data folder)\n"
    "  --help                 this text\n"
    "\n"
    "Prints \"db listening on ADDR:PORT\" once the database is served.\n"
    "console commands (one a line): credit <uid> <chips>, reconcile, ledger <uid> (the account's\n"
    "entries), audit (the reconciliation in detail), read <path>, dump <path>, rooms,\n"
    "verify room|spin <path>, restart, quit\n";

// The entries of a user's accounts, oldest first, and the balances they add up to.
void PrintLedger(kv::server::ledger_sql::LedgerStore& ledger, const std::string& uid) {
  try {
    auto entries = ledger.Entries(uid);
    auto b = ledger.Balances(uid);
    std::cout << "ledger of " << uid << ": chips " << b.chips << ", winnings " << b.winnings << ", referral "
              << b.referral << ", held " << b.held << "; " << entries.size() << " entries" << std::endl;
    for (const auto& e : entries)
      std::cout << "  " << e.t << "  " << e.op << "  " << e.account << "  " << (e.amount > 0 ? "+" : "") << e.amount
                << "  movement " << e.movement << "  (" << e.idem << ")" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "ledger of " << uid << " not read: " << e.what() << std::endl;
  }
}

// The reconciliation in detail: the SQL figures, the tree's, and every problem on its own line.
void PrintAudit(const kv::server::ServerFunctions& server) {
  try {
    auto a = server.ledger()->Check();
    auto r = server.Reconcile();
    std::cout << "ledger: credits " << a.credits << " = users " << a.users_total << " + held " << a.held << " + pots "
              << a.pots << " + fees " << a.fees << "; " << a.movements << " movements, " << a.transfers
              << " transfers, " << a.users << " users" << std::endl;
    std::cout << "tree: credits " << r.credits << " = balances " << r.balances << " + stakes " << r.stakes
              << " + fees " << r.fees << "; records " << r.txn_sum << ", unanswered " << r.unanswered << std::endl;
    for (const auto& p : r.problems) std::cout << "  problem: " << p << std::endl;
    std::cout << (r.ok ? "audit: ok" : "audit: NOT OK") << std::endl;
  } catch (const std::exception& e) {
    std::cout << "audit not made: " << e.what() << std::endl;
  }
}

// Referrals learn who is who from the sign-in service's user table.
kv::server::UserDirectory UserDirectoryOf(std::shared_ptr<kv::auth::AuthService> auth) {
  auto entry = [](const kv::auth::UserRecord& u) {
    return kv::server::DirectoryEntry{u.uid, u.phoneNumber, u.displayName};
  };
  kv::server::UserDirectory d;
  d.by_uid = [auth, entry](const std::string& uid) -> std::optional<kv::server::DirectoryEntry> {
    auto u = auth ? auth->FindUser(uid) : std::nullopt;
    if (!u) return std::nullopt;
    return entry(*u);
  };
  d.by_code = [auth, entry](const std::string& code) -> std::optional<kv::server::DirectoryEntry> {
    if (!auth) return std::nullopt;
    for (const auto& u : auth->Users())
      if (kv::server::ReferralCodeOf(u.phoneNumber) == code) return entry(u);
    return std::nullopt;
  };
  return d;
}

// A port number argument (0-65535), or -1.
int PortArg(const std::string& v) {
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) > 65535)
    return -1;
  return std::stoi(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::string settings_path = kv::server::ServerSettings::DefaultPath();
  std::string db_settings_path = kv::db::net::DbServiceSettings::DefaultPath();
  bool echo = false;
  bool db_only = false;
  bool console = true;
  std::string ledger_url;
  nlohmann::json db_overrides = nlohmann::json::object();
  bool http_front = true;
  kv::http::ServerOptions http_options;
  http_options.port = 8480;
  http_options.threads = 2;
  std::string spool_dir = "kavrel_spool";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << name << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--settings") {
      settings_path = value("--settings");
    } else if (a == "--db-settings") {
      db_settings_path = value("--db-settings");
    } else if (a == "--db-address") {
      db_overrides["db_address"] = value("--db-address");
    } else if (a == "--db-port") {
      std::string v = value("--db-port");
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) > 65535) {
        std::cerr << "--db-port takes a port number\n";
        return 2;
      }
      db_overrides["db_port"] = std::stoi(v);
    } else if (a == "--db-data") {
      db_overrides["db_data_dir"] = value("--db-data");
    } else if (a == "--no-fsync") {
      db_overrides["db_fsync"] = false;
    } else if (a == "--admin-key-file") {
      db_overrides["db_admin_key_file"] = value("--admin-key-file");
    } else if (a == "--token-key-file") {
      db_overrides["auth_token_key_file"] = value("--token-key-file");
    } else if (a == "--db-only") {
      db_only = true;
      console = false;
    } else if (a == "--no-console") {
      console = false;
    } else if (a == "--echo") {
      echo = true;
    } else if (a == "--ledger") {
      ledger_url = value("--ledger");
    } else if (a == "--http-address") {
      http_options.address = value("--http-address");
    } else if (a == "--http-port") {
      int port = PortArg(value("--http-port"));
      if (port < 0) {
        std::cerr << "--http-port takes a port number\n";
        return 2;
      }
      http_options.port = static_cast<uint16_t>(port);
    } else if (a == "--spool") {
      spool_dir = value("--spool");
    } else if (a == "--no-http") {
      http_front = false;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << kUsage;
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

  std::vector<std::string> db_warnings;
  nlohmann::json db_json = nlohmann::json::object();
  {
    std::ifstream in(db_settings_path);
    if (in) db_json = nlohmann::json::parse(in, nullptr, false);
    if (!db_json.is_object()) {
      db_warnings.push_back("cannot read " + db_settings_path + ", built-in defaults used");
      db_json = nlohmann::json::object();
    }
  }
  db_json.merge_patch(db_overrides);
  auto db_settings = kv::db::net::DbServiceSettings::FromJson(db_json, &db_warnings);
  for (const auto& w : db_warnings) std::cerr << "db settings: " << w << "\n";
  // The access rules are in place before the database is served, so that no phone
  // reaches it before the server functions have started.
  if (!db_only) store->SetRules(kv::server::MakeAccessRules());
  std::string db_error;
  auto db = kv::db::net::DbService::Start(db_settings, store, &db_error);
  if (!db) {
    std::cerr << "db service: " << db_error << std::endl;
    return 1;
  }
  auto print_db_log = [&db] {
    for (const auto& line : db->TakeLogLines()) std::cerr << line << std::endl;
  };
  print_db_log();
  // The payout relay and the other HTTP functions take a phone's sign-in token: checked
  // with the sign-in service the database binds connections with.
  options.verify_token = [auth = db->auth()](const std::string& token) -> std::optional<std::string> {
    return auth ? auth->VerifyToken(token) : std::nullopt;
  };
  std::cout << "db listening on " << db_settings.server.address << ":" << db->port() << std::endl;
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  if (db_only) {
    while (!g_stop) {
      loop.DrainMain();
      print_db_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    db->Stop();
    print_db_log();
    return 0;
  }

  // The HTTP front: the probe page and the sign-in requests, answered by the auth service
  // whose tokens the database service checks (the same key).
  std::unique_ptr<kv::http::HttpServer> http;
  std::shared_ptr<kv::auth::AuthService> auth;
  if (http_front) {
    auth = std::make_shared<kv::auth::AuthService>(kv::auth::AuthSettings::FromJson(db_json), dispatch.now_ms,
                                                   std::make_shared<kv::auth::SpoolSink>(spool_dir));
    http = std::make_unique<kv::http::HttpServer>(http_options, kv::http::Synchronous([auth](const kv::http::Request& r) {
      if (auto answer = kv::auth::AnswerAuthRequest(*auth, r)) return *answer;
      kv::http::Response res;
      if (r.path == "/probe") {
        res.content_type = "text/plain";
        res.body = "ok";
      } else {
        res.status = 404;
        res.body = R"({"error":"not found"})";
      }
      return res;
    }));
    std::string http_error;
    if (!http->Start(&http_error)) {
      std::cerr << "http front: " << http_error << std::endl;
      db->Stop();
      return 1;
    }
    for (const auto& line : auth->LogLines()) std::cerr << line << std::endl;
    // the phones sign in here: this service's table has their users and their sign-outs
    options.verify_token = [auth](const std::string& token) { return auth->VerifyToken(token); };
    std::cout << "http listening on " << http_options.address << ":" << http->port() << std::endl;
  }

  // The ledger of record lives next to the tree it is the record of.
  if (!ledger_url.empty()) options.settings.ledger_url = ledger_url;
  if (options.settings.ledger_url.empty() && !db_settings.data_dir.empty())
    options.settings.ledger_url = "sqlite:" + db_settings.data_dir + "/ledger.sqlite";
  options.ledger_queued = true;
  kv::server::ServerFunctions server(options);
  server.Attach([store, dispatch] { return store->ConnectAdmin(dispatch); }, store, dispatch);
  // the users who sign in through the HTTP front are in its service's table
  server.SetUserDirectory(UserDirectoryOf(auth ? auth : db->auth()));
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::cerr << "ledger of record: " << e.what() << std::endl;
    db->Stop();
    return 1;
  }
  if (!server.PaymentsUrl().empty()) std::cout << "payments listening on " << server.PaymentsUrl() << std::endl;
  if (console) {
    std::cout << "kavrel_server running; commands: credit <uid> <chips>, reconcile, ledger <uid>, audit, read <path>, "
                 "verify room|spin <path>, restart, quit"
              << std::endl;
  }

  std::mutex in_mu;
  std::deque<std::string> lines;
  std::atomic<bool> eof{false};
  std::thread reader([&] {
    std::string line;
    while (console && std::getline(std::cin, line)) {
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
      } else if (cmd == "ledger") {
        std::string uid;
        if (!(in >> uid)) {
          std::cout << "usage: ledger <uid>" << std::endl;
          continue;
        }
        PrintLedger(*server.ledger(), uid);
      } else if (cmd == "audit") {
        PrintAudit(server);
      } else if (cmd == "read") {
        std::string path;
        in >> path;
        std::cout << store->Read(path).dump(2) << std::endl;
      } else if (cmd == "verify") {
        // verify room <room path> | verify spin <path of an answered sp_rq record>
        std::string kind, path;
        in >> kind >> path;
        if ((kind != "room" && kind != "spin") || path.empty()) {
          std::cout << "usage: verify room|spin <path>" << std::endl;
          continue;
        }
        auto v = kind == "room" ? kv::spin::VerifyRoom(store->Read(path)) : kv::spin::VerifySpinAnswer(store->Read(path));
        std::cout << (v.ok ? "verified: " : "NOT verified: ") << v.text << std::endl;
      } else if (cmd == "dump") {
        std::string path;
        in >> path;
        std::cout << "dump " << path << " " << store->Read(path).dump() << std::endl;
      } else if (cmd == "rooms") {
        std::cout << "rooms " << store->Read(kv::schema::Join(kv::schema::kServerState, kv::schema::srv::kRooms)).dump()
                  << std::endl;
      } else if (cmd == "restart") {
        server.Restart();
        std::cout << "restarted" << std::endl;
      } else {
        std::cout << "unknown command: " << cmd << std::endl;
      }
    }
    print_db_log();
    if (g_stop) quit = true;
    if (console && eof && batch.empty()) {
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
  if (http) http->Stop();
  server.Stop();
  db->Stop();
  print_db_log();
  return server.Reconcile().ok ? 0 : 1;
}
