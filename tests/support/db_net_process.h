#pragma once
// A database server process for tests: apps/kavrel_server --db-only on a free loopback
// port, with a data folder, an admin key and a token key of its own (a fresh temporary
// folder unless one is given). Start() returns once the server printed its port; the
// destructor ends the process (SIGKILL) and removes the temporary folder.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/auth/auth_service.h"
#include "support/child_process.h"

namespace kv::testing {

// A folder under /tmp removed with everything in it when this goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct DbProcessOptions {
  std::string dir;          // holds data/, the key files and server.err; "" = a temporary folder
  bool fsync = false;
  // Also run the server functions (with their access rules) in the process.
  bool functions = false;
  // Merged over config/db_settings.json into the settings file the server reads.
  nlohmann::json settings = nlohmann::json::object();
  std::vector<std::string> extra_args;
};

class DbServerProcess {
 public:
  explicit DbServerProcess(DbProcessOptions options = {});
  ~DbServerProcess();
  DbServerProcess(const DbServerProcess&) = delete;
  DbServerProcess& operator=(const DbServerProcess&) = delete;

  // The server executable: $KV_SERVER_BIN, or apps/kavrel_server of this build.
  static std::string BinaryPath();

  // Starts the process (again, after Kill/Stop: same folder, new port unless port_hint).
  // False with a message when it does not come up within 30 s.
  bool Start(std::string* error, uint16_t port_hint = 0);
  void Kill(int signal_number = 9);  // and waits for it
  void Stop() { Kill(15); }
  bool Running() const { return child_.Running(); }
  uint16_t port() const { return port_; }
  const std::string& admin_key() const { return admin_key_; }
  const std::string& token_key() const { return token_key_; }
  const std::string& dir() const { return dir_; }
  std::string data_dir() const { return dir_ + "/data"; }
  // What the server wrote to stderr so far.
  std::string ErrorOutput() const;
  // An auth service with the server's token key: signs users in for tests.
  auth::AuthService& auth() { return *auth_; }
  const std::shared_ptr<auth::AuthService>& auth_service() const { return auth_; }
  // A signed-in user's token (a new anonymous user each call).
  std::string NewUserToken(std::string* uid = nullptr);

 private:
  DbProcessOptions options_;
  std::unique_ptr<TempDir> temp_;
  std::string dir_;
  std::string admin_key_;
  std::string token_key_;
  std::shared_ptr<auth::AuthService> auth_;
  ChildProcess child_;
  uint16_t port_ = 0;
};

}  // namespace kv::testing
