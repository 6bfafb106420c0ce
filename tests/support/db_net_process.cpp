/*
 * Runs the server executable on a folder and signs users in from the test process. The constructor
 * writes the key files, which stay the same across restarts, and builds a local auth service on
 * the same token key. Start then writes the merged settings, launches the child and waits for the
 * port it prints; if none comes, it reports the child's stderr and kills it.
 */
#include "support/db_net_process.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/db/net/protocol.h"

#ifndef KV_BINARY_ROOT
#define KV_BINARY_ROOT "."
#endif

namespace kv::testing {

TempDir::TempDir() {
  std::string tmpl = "/tmp/kvdbtest-XXXXXX";
  // mkdtemp fills in the X's in place, so it gets the string's own buffer. On failure path_ stays
  // empty and the destructor removes nothing.
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? std::string(p) : std::string();
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
}  // namespace

DbServerProcess::DbServerProcess(DbProcessOptions options) : options_(std::move(options)) {
  if (options_.dir.empty()) {
    temp_ = std::make_unique<TempDir>();
    dir_ = temp_->path();
  } else {
    dir_ = options_.dir;
    std::filesystem::create_directories(dir_);
  }
  admin_key_ = "admin-" + auth::RandomHex(16);
  token_key_ = "tokens-" + auth::RandomHex(16);
  WriteFile(dir_ + "/admin.key", admin_key_ + "\n");
  WriteFile(dir_ + "/token.key", token_key_ + "\n");
  auth::AuthSettings s;
  s.token_key = token_key_;
  auth_ = std::make_shared<auth::AuthService>(s, [] { return db::net::WallNowMs(); }, nullptr);
}

// Members are destroyed after this body, so the process has ended before temp_ deletes its folder.
DbServerProcess::~DbServerProcess() { Kill(9); }

std::string DbServerProcess::BinaryPath() {
  // An empty KV_SERVER_BIN counts as unset.
  if (const char* env = std::getenv("KV_SERVER_BIN"); env && *env) return env;
  return std::string(KV_BINARY_ROOT) + "/apps/kavrel_server";
}

bool DbServerProcess::Start(std::string* error, uint16_t port_hint) {
  if (child_.Running()) {
    *error = "already running";
    return false;
  }
  std::string bin = BinaryPath();
  // Checked before the launch so the message can name the path; after the fork a missing
  // executable would only show as status 127.
  if (::access(bin.c_str(), X_OK) != 0) {
    *error = "no server executable at " + bin + " (build the kavrel_server target or set KV_SERVER_BIN)";
    return false;
  }
  nlohmann::json settings = nlohmann::json::object();
  {
    std::ifstream in(std::string(KV_SOURCE_ROOT) + "/config/db_settings.json");
    // With exceptions off, a parse error yields a discarded value, which is not an object and so
    // becomes empty settings, as a missing file does.
    if (in) settings = nlohmann::json::parse(in, nullptr, false);
    if (!settings.is_object()) settings = nlohmann::json::object();
  }
  // Nested objects are merged key by key, and a null in the options removes the key.
  settings.merge_patch(options_.settings);
  WriteFile(dir_ + "/db_settings.json", settings.dump(2));
  std::vector<std::string> args = {bin,
                                   options_.functions ? "--no-console" : "--db-only",
                                   "--db-settings",
                                   dir_ + "/db_settings.json",
                                   "--db-port",
                                   std::to_string(port_hint),
                                   "--db-data",
                                   data_dir(),
                                   "--admin-key-file",
                                   dir_ + "/admin.key",
                                   "--token-key-file",
                                   dir_ + "/token.key"};
  if (!options_.fsync) args.push_back("--no-fsync");
  if (options_.functions) {
    // the HTTP front on a free port, its code spool in the folder
    for (const char* x : {"--http-port", "0", "--spool"}) args.push_back(x);
    args.push_back(dir_ + "/spool");
  }
  for (const auto& a : options_.extra_args) args.push_back(a);
  ChildOptions child_options;
  // The child appends to this file, so after a restart ErrorOutput still includes what earlier
  // runs wrote.
  child_options.err_path = dir_ + "/server.err";
  if (!child_.Start(std::move(args), child_options, error)) return false;
  // Zero covers a timeout, output that ended early and a line without a valid port.
  port_ = child_.WaitForPort("db listening on ");
  if (port_ != 0) return true;
  *error = "the server did not come up; its stderr:\n" + ErrorOutput();
  Kill(9);
  return false;
}

void DbServerProcess::Kill(int signal_number) { child_.Stop(signal_number); }

std::string DbServerProcess::ErrorOutput() const {
  std::ifstream in(dir_ + "/server.err");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string DbServerProcess::NewUserToken(std::string* uid) {
  auto r = auth_->SignInAnonymously();
  if (uid) *uid = r.user.uid;
  return r.token;
}

}  // namespace kv::testing
