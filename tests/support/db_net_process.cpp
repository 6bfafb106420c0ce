#include "support/db_net_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? std::string(p) : std::string();
}

TempDir::~TempDir() {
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

DbServerProcess::~DbServerProcess() { Kill(9); }

std::string DbServerProcess::BinaryPath() {
  if (const char* env = std::getenv("KV_SERVER_BIN"); env && *env) return env;
  return std::string(KV_BINARY_ROOT) + "/apps/kavrel_server";
}

bool DbServerProcess::Start(std::string* error, uint16_t port_hint) {
  if (pid_ > 0) {
    *error = "already running";
    return false;
  }
  std::string bin = BinaryPath();
  if (::access(bin.c_str(), X_OK) != 0) {
    *error = "no server executable at " + bin + " (build the kavrel_server target or set KV_SERVER_BIN)";
    return false;
  }
  nlohmann::json settings = nlohmann::json::object();
  {
    std::ifstream in(std::string(KV_SOURCE_ROOT) + "/config/db_settings.json");
    if (in) settings = nlohmann::json::parse(in, nullptr, false);
    if (!settings.is_object()) settings = nlohmann::json::object();
  }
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
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  std::string err_path = dir_ + "/server.err";
  // Everything the child uses is made before the fork: the child runs only system calls.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;
  out_fd_ = out[0];
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string marker = "db listening on ";
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0) {
      char buf[512];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      auto at = seen.find(marker);
      auto nl = at == std::string::npos ? std::string::npos : seen.find('\n', at);
      if (nl != std::string::npos) {
        std::string addr = seen.substr(at + marker.size(), nl - at - marker.size());
        port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
        return true;
      }
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
  }
  *error = "the server did not come up; its stderr:\n" + ErrorOutput();
  Kill(9);
  return false;
}

void DbServerProcess::Kill(int signal_number) {
  if (pid_ > 0) {
    ::kill(pid_, signal_number);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(2000);
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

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
