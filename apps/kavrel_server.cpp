// The server process: the database served over WebSocket to the phones (kept durable in
// its data folder), the server functions on an admin connection of the same store, and
// an operator console (server/operator_console.h) on standard input and on a local socket.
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
//   --sms-url URL          the SMS provider's endpoint the one-time codes are POSTed to instead
//                          (also the db setting auth_sms_url; its key: auth_sms_key_file)
//   --console-socket PATH  the console's local socket, owner-only (default <data folder>/console.sock;
//                          "": none)
//   --stop-wait S          seconds a stop waits for the money requests in flight (default 10)
//   --no-http              no HTTP front
//   --operator-key-file PATH  key of the operator's dashboard (GET /dashboard on the HTTP
//                          front); none: the dashboard answers 401 to everyone
//   --ledger URL           the ledger of record: sqlite:<file> or postgresql://... (default
//                          the settings' ledger_url, else <data folder>/ledger.sqlite)
//   --help
//
// The sign-in front's user table is kept in <data folder>/users.jsonl (owner-only; the
// db setting auth_users_file names another file, "" keeps it in memory only).
//
// Prints "db listening on <address>:<port>" once the database is served, and
// "http listening on <address>:<port>" once the HTTP front is: the connectivity probe
// (GET /probe), the sign-in requests (/auth/..., platform/auth/remote_auth.h), the
// functions ChatRoomInfo (server/http_front.h) and GetNotificationReference
// (server/peer_chats.h), and the payout-account relay (/v1/contacts, /v1/fund_accounts,
// server/payments.h); each function checks the caller's sign-in token. Prints
// "payments listening on <base url>" when the settings name a payment gateway (the
// gateway's notifications and the relay, server/payments.h).
//
// The console's commands are those of server/operator_console.h, one a line.
//
// Stopping (SIGTERM, SIGINT, "stop" or "quit", the end of standard input): new money
// requests are refused, the ones in flight are answered (up to --stop-wait), the HTTP
// front and the console close, the server functions stop, and every database connection
// is closed with "going away" (1001) once it has its last frames and the log is written.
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
#include "platform/auth/http_sms_sink.h"
#include "platform/auth/remote_auth.h"
#include "platform/db/embedded.h"
#include "platform/db/net/db_service.h"
#include "server/access_rules.h"
#include "server/console_socket.h"
#include "server/dashboard.h"
#include "server/http_front.h"
#include "server/operator_console.h"
#include "server/payments.h"
#include "server/peer_chats.h"
#include "server/ledger/ledger_store.h"
#include "platform/http/server.h"
#include "platform/schema.h"
#include "server/referrals.h"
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
    "  --sms-url URL          POST the one-time codes to this SMS provider endpoint (http://) instead\n"
    "  --console-socket PATH  the console's owner-only local socket (default <data folder>/console.sock;\n"
    "                         \"\": none)\n"
    "  --stop-wait S          seconds a stop waits for the money requests in flight (default 10)\n"
    "  --no-http              no HTTP front\n"
    "  --operator-key-file PATH  file holding the operator key of the dashboard (/dashboard on the HTTP front)\n"
    "  --ledger URL           the ledger of record: sqlite:<file> or postgresql://host/db (password\n"
    "                         from PGPASSWORD or ~/.pgpass; default the settings' ledger_url, else\n"
    "                         <data folder>/ledger.sqlite, or a temporary file without a data folder)\n"
    "  --help                 this text\n"
    "\n"
    "Prints \"db listening on ADDR:PORT\" once the database is served.\n"
    "console commands (one a line): credit <uid> <chips>, reconcile, ledger <uid> (the account's\n"
    "entries), audit (the reconciliation in detail), read <path>, dump <path>, rooms (in play),\n"
    "replay <room>, verify room|spin <path>, restart, drain, stop, quit\n";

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

kv::http::Response Answer(int status, std::string body) {
  kv::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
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
  std::string operator_key_file;
  std::optional<std::string> console_socket;
  double stop_wait_s = 10;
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
      int port = PortArg(value("--db-port"));
      if (port < 0) {
        std::cerr << "--db-port takes a port number\n";
        return 2;
      }
      db_overrides["db_port"] = port;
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
    } else if (a == "--sms-url") {
      db_overrides["auth_sms_url"] = value("--sms-url");
    } else if (a == "--console-socket") {
      console_socket = value("--console-socket");
    } else if (a == "--stop-wait") {
      std::string v = value("--stop-wait");
      if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos) {
        std::cerr << "--stop-wait takes a whole number of seconds\n";
        return 2;
      }
      stop_wait_s = std::stoi(v);
    } else if (a == "--no-http") {
      http_front = false;
    } else if (a == "--operator-key-file") {
      operator_key_file = value("--operator-key-file");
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
  // The access rules are installed here, with the drain guard around them.
  options.install_rules = false;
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
  auto sms_settings = kv::auth::HttpSmsSettings::FromJson(db_json, &db_warnings);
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
  // The sign-in service of the HTTP front: its user table is where the phones sign in, so
  // the HTTP functions, the payout relay and the referrals' directory go by it. Its key is
  // the database service's, whose connections take the same tokens. One-time codes go to
  // the SMS provider when one is set, else to the spool folder.
  std::shared_ptr<kv::auth::AuthService> auth;
  std::shared_ptr<kv::auth::HttpSmsSink> sms;
  if (http_front && !db_only) {
    std::shared_ptr<kv::auth::TextMessageSink> sink;
    if (!sms_settings.url.empty()) {
      sms = std::make_shared<kv::auth::HttpSmsSink>(sms_settings);
      sink = sms;
    } else {
      sink = std::make_shared<kv::auth::SpoolSink>(spool_dir);
    }
    // Its users are kept in the data folder, so that a number keeps its uid (and so its
    // chips and winnings) and a token its worth across restarts of the process.
    auto auth_settings = kv::auth::AuthSettings::FromJson(db_json);
    auth_settings.users_file = kv::auth::AuthSettings::UsersFileOf(db_json, db_settings.data_dir);
    try {
      auth = std::make_shared<kv::auth::AuthService>(auth_settings, dispatch.now_ms, sink);
    } catch (const std::exception& e) {
      std::cerr << "sign-in service: " << e.what() << std::endl;
      db->Stop();
      return 1;
    }
  }
  std::shared_ptr<kv::auth::AuthService> sign_in = auth ? auth : db->auth();
  auto verify_token = [sign_in](const std::string& token) -> std::optional<std::string> {
    return sign_in ? sign_in->VerifyToken(token) : std::nullopt;
  };
  options.verify_token = verify_token;
  std::cout << "db listening on " << db_settings.server.address << ":" << db->port() << std::endl;
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGPIPE, SIG_IGN);

  if (db_only) {
    while (!g_stop) {
      loop.DrainMain();
      print_db_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    db->GoAway();
    print_db_log();
    return 0;
  }

  // The ledger of record lives next to the tree it is the record of.
  if (!ledger_url.empty()) options.settings.ledger_url = ledger_url;
  if (options.settings.ledger_url.empty() && !db_settings.data_dir.empty())
    options.settings.ledger_url = "sqlite:" + db_settings.data_dir + "/ledger.sqlite";
  options.ledger_queued = true;
  kv::server::ServerFunctions server(options);
  kv::server::OperatorConsole operator_console(server, store);
  store->SetRules(operator_console.GuardRules(kv::server::MakeAccessRules()));

  // The HTTP front: the probe page, the sign-in requests (answered by the auth service
  // whose tokens the database service checks: the same key), the HTTP functions and the
  // payout relay. What touches the server functions is answered on the main thread.
  std::unique_ptr<kv::server::HttpFront> functions;
  std::unique_ptr<kv::http::HttpServer> http;
  std::string operator_key;
  if (!operator_key_file.empty()) {
    std::string why;
    auto key = kv::server::Dashboard::KeyFromFile(operator_key_file, &why);
    if (!key) {
      std::cerr << "dashboard: " << why << std::endl;
      db->Stop();
      return 2;
    }
    operator_key = *key;
  }
  auto dashboard = std::make_shared<kv::server::Dashboard>(operator_key);
  if (auth) {
    functions = std::make_unique<kv::server::HttpFront>(auth);
    auto on_main = dispatch.post_main;
    http = std::make_unique<kv::http::HttpServer>(
        http_options, [&server, auth, verify_token, on_main, dashboard, front = functions.get()](const kv::http::Request& r,
                                                                                       kv::http::Responder respond) {
          if (auto answer = kv::auth::AnswerAuthRequest(*auth, r)) return respond(*answer);
          if (auto answer = dashboard->Handle(r)) return respond(*answer);
          kv::http::Response res;
          if (r.path == "/probe") {
            res.content_type = "text/plain";
            res.body = "ok";
            return respond(res);
          }
          if (r.path == "/ChatRoomInfo") return respond(front->Handle(r));
          if (r.path == "/GetNotificationReference") {
            if (r.method != "POST") return respond(Answer(400, R"({"error":"POST only"})"));
            return on_main([&server, verify_token, r, respond] {
              auto* chats = server.Running() ? server.peer_chats() : nullptr;
              if (!chats) return respond(Answer(503, R"({"error":"server functions not running"})"));
              auto a = kv::server::AnswerNotificationReference(*chats, verify_token, r.Header("authorization"), r.body);
              respond(Answer(a.status, a.body));
            });
          }
          if (r.path == "/v1/contacts" || r.path == "/v1/fund_accounts") {
            return on_main([&server, r, respond] {
              auto* payments = server.Running() ? server.payments() : nullptr;
              if (!payments) return respond(Answer(503, R"({"error":"server functions not running"})"));
              payments->Accept(r, respond);
            });
          }
          res.status = 404;
          res.body = R"({"error":"not found"})";
          respond(res);
        });
    std::string http_error;
    if (!http->Start(&http_error)) {
      std::cerr << "http front: " << http_error << std::endl;
      db->Stop();
      return 1;
    }
    for (const auto& line : auth->LogLines()) std::cerr << line << std::endl;
    std::cout << "http listening on " << http_options.address << ":" << http->port() << std::endl;
  }

  server.Attach([store, dispatch] { return store->ConnectAdmin(dispatch); }, store, dispatch);
  server.SetUserDirectory(UserDirectoryOf(sign_in));
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::cerr << "ledger of record: " << e.what() << std::endl;
    if (http) http->Stop();
    db->Stop();
    return 1;
  }
  if (!server.PaymentsUrl().empty()) std::cout << "payments listening on " << server.PaymentsUrl() << std::endl;

  // Console lines from standard input and the socket, run one at a time on this thread.
  struct Command {
    std::string line;
    kv::server::OperatorConsole::Reply reply;
  };
  std::mutex in_mu;
  std::deque<Command> lines;
  std::atomic<bool> eof{false};
  auto to_stdout = [](const std::string& text) { std::cout << text << std::flush; };
  std::unique_ptr<kv::server::ConsoleSocket> socket;
  std::string socket_path = console_socket.value_or(db_settings.data_dir.empty() ? "" : db_settings.data_dir + "/console.sock");
  if (!socket_path.empty()) {
    socket = std::make_unique<kv::server::ConsoleSocket>(
        socket_path, [&](const std::string& line, kv::server::OperatorConsole::Reply reply) {
          std::lock_guard<std::mutex> lock(in_mu);
          if (lines.size() < 1000) lines.push_back({line, std::move(reply)});
          else reply("busy: too many commands waiting\n");
        });
    std::string why;
    if (socket->Start(&why)) {
      std::cout << "console on " << socket_path << std::endl;
    } else {
      std::cerr << "console socket: " << why << std::endl;
      socket.reset();
    }
  }
  if (console) {
    std::cout << "kavrel_server running; commands: credit <uid> <chips>, reconcile, ledger <uid>, audit, read <path>, "
                 "verify room|spin <path>, rooms, replay <room>, restart, drain, stop, quit"
              << std::endl;
  }
  std::thread reader([&, to_stdout] {
    std::string line;
    while (console && std::getline(std::cin, line)) {
      std::lock_guard<std::mutex> lock(in_mu);
      lines.push_back({line, to_stdout});
    }
    eof = true;
  });
  reader.detach();

  auto last = std::chrono::steady_clock::now();
  auto next_command = last;
  auto next_dashboard = last;
  auto step = [&] {
    loop.DrainMain();
    auto now = std::chrono::steady_clock::now();
    server.Step(std::chrono::duration<double>(now - last).count());
    last = now;
    if (http && !operator_key.empty() && now >= next_dashboard && dashboard->Watched()) {
      dashboard->Publish(kv::server::DashboardSnapshot(server, *store, dispatch.now_ms()));
      next_dashboard = now + std::chrono::seconds(1);
    }
    if (sms)
      for (const auto& line : sms->TakeLogLines()) std::cerr << line << std::endl;
    print_db_log();
  };
  for (;;) {
    step();
    auto now = std::chrono::steady_clock::now();
    // One command per turn of the loop, so each sees the effects of the one before.
    std::optional<Command> cmd;
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(in_mu);
      if (!lines.empty() && now >= next_command) {
        cmd = std::move(lines.front());
        lines.pop_front();
        next_command = now + std::chrono::milliseconds(100);
      }
      idle = lines.empty();
    }
    if (cmd) operator_console.Run(cmd->line, cmd->reply);
    operator_console.Tick();
    if (g_stop || operator_console.QuitAsked()) break;
    if (console && eof && !cmd && idle) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The graceful stop: no new money requests; the ones in flight are answered first.
  operator_console.BeginDrain();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(stop_wait_s * 1000));
  kv::server::InFlight pending = operator_console.Pending();
  while (!pending.MoneyDone() && std::chrono::steady_clock::now() < until) {
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pending = operator_console.Pending();
  }
  // and the continuations of the last commands
  for (int i = 0; i < 10; ++i) {
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pending = operator_console.Pending();
  if (http) http->Stop();
  if (socket) socket->Stop();
  server.Stop();
  db->GoAway();
  print_db_log();
  bool reconciled = server.Reconcile().ok;
  std::cout << "stopped: " << pending.Text() << (reconciled ? "" : "; NOT reconciled") << std::endl;
  return reconciled ? 0 : 1;
}
