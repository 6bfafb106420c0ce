// The operator console of apps/kavrel_server: credits, a user's ledger and the audit,
// and the ledger of record kept in the data folder across a restart of the process; the
// console on its local socket; the graceful stop on SIGTERM, which closes the database
// connections with "going away"; the HTTP functions of the server's front.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/auth/remote_auth.h"
#include "platform/http/client.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

// Fixture that gives each test an empty folder holding a token key. Run covers the console on
// standard input; the later tests start the server themselves with StartServer and take only the
// folder and the key from here.
class ServerConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // get the same path, so the folder is wiped before use as well as in TearDown; a run that died
    // half-way leaves nothing for the next.
    dir_ = fs::temp_directory_path() / ("kv_console_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the key is on disk before a
    // server opens it. Servers started one after another in a test read the same key, which lets a
    // token outlive a restart.
    std::ofstream(dir_ / "token.key") << "a token key of the console test, 32+ bytes long";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the server with these console lines on its standard input; its standard output.
  std::string Run(const std::string& commands) {
    std::ofstream(dir_ / "commands.txt") << commands;
    std::string bin = std::string(KV_BINARY_ROOT) + "/apps/kavrel_server";
    // Port 0 leaves the choice of a free port to the system, so parallel runs do not collide. The
    // single quotes keep spaces in the paths from splitting the arguments; standard error is
    // thrown away, so only console answers reach the caller.
    std::string cmd = "'" + bin + "' --db-port 0 --no-fsync --db-data '" + (dir_ / "data").string() +
                      "' --token-key-file '" + (dir_ / "token.key").string() + "' < '" +
                      (dir_ / "commands.txt").string() + "' 2>/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // An empty result fails the caller's checks on the text. ASSERT_TRUE cannot be used here,
    // because gtest's fatal assertions need a function that returns void.
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The loop above has read to end of file, so the server is not left blocked on a full pipe
    // when pclose waits for it. Zero means that the shell, and with it the server, exited with
    // status 0.
    EXPECT_EQ(::pclose(p), 0) << out;
    return out;
  }
  fs::path dir_;
};

// A plain substring search: text before or after the match is ignored. A check that must pin the
// end of a line includes the newline in `line`.
bool Has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

TEST_F(ServerConsole, LedgerAndAuditShowTheAccountsAndTheReconciliation) {
  // The second credit is refused and must leave no trace, which is why the ledger below shows 500
  // chips and 1 entry. The bare `ledger` draws the usage line.
  std::string out = Run("credit u1 500\ncredit u1 0\nledger u1\naudit\nledger\nquit\n");
  EXPECT_TRUE(Has(out, "credited 500 to u1")) << out;
  EXPECT_TRUE(Has(out, "credit refused: credit 0 outside the allowed bounds")) << out;
  EXPECT_TRUE(Has(out, "ledger of u1: chips 500, winnings 0, referral 0, held 0; 1 entries")) << out;
  EXPECT_TRUE(Has(out, "  credit  chips/u1  +500  movement ")) << out;
  EXPECT_TRUE(Has(out, "ledger: credits 500 = users 500 + held 0 + pots 0 + fees 0")) << out;
  EXPECT_TRUE(Has(out, "tree: credits 500 = balances 500 + stakes 0 + fees 0")) << out;
  EXPECT_TRUE(Has(out, "audit: ok")) << out;
  EXPECT_TRUE(Has(out, "usage: ledger <uid>")) << out;
  EXPECT_TRUE(fs::exists(dir_ / "data" / "ledger.sqlite"));

  // the next process finds the ledger of record next to its tree
  out = Run("credit u1 5\nledger u1\naudit\nquit\n");
  // 500 from the first process plus 5 from this one gives 505, and the two accepted credits make 2
  // entries; the refused credit of 0 was not stored.
  EXPECT_TRUE(Has(out, "ledger of u1: chips 505, winnings 0, referral 0, held 0; 2 entries")) << out;
  EXPECT_TRUE(Has(out, "audit: ok")) << out;
}

}  // namespace

namespace {

using Json = nlohmann::json;

using kv::testing::ChildProcess;

// kavrel_server as a child process with its standard output read here; standard input
// is /dev/null, so it runs with --no-console until it is told to stop. It keeps its leak
// checks: a graceful stop ends with status 0.
bool StartServer(ChildProcess& server, const std::vector<std::string>& args, const std::string& err_path = "") {
  std::vector<std::string> all = {std::string(KV_BINARY_ROOT) + "/apps/kavrel_server", "--no-console"};
  all.insert(all.end(), args.begin(), args.end());
  std::string error;
  kv::testing::ChildOptions options;
  options.leak_checks = true;
  options.err_path = err_path;
  // The start error text is dropped here; callers see only false.
  return server.Start(std::move(all), options, &error);
}

// Reads from fd until text holds `until` (or 10 s pass).
std::string ReadUntil(int fd, const std::string& until) {
  std::string text;
  // The deadline uses the steady clock, so a change of the wall clock cannot shorten or stretch
  // the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    // Polling in slices of 100 ms brings the loop back to its deadline check even when the peer
    // stays silent; a plain recv could block for good.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The peer closed the connection or the read failed. What came so far is still returned, so
    // callers must check the text and not assume that `until` was found.
    if (n <= 0) break;
    // A read may bring bytes beyond `until`. They are returned too, and a later call on the same
    // descriptor will not see them again.
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path, 108 bytes on Linux including the terminator; snprintf cuts
  // anything longer.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendText(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error return where SIGPIPE would end the
  // test process. A failed assertion here leaves only this helper; the calling test runs on.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST_F(ServerConsole, TheSocketConsoleTakesSeveralLinesAConnectionAndStopsTheServer) {
  std::string sock = (dir_ / "console.sock").string();
  ChildProcess server;
  ASSERT_TRUE(
      StartServer(server, {"--db-port", "0", "--http-port", "0", "--no-fsync", "--db-data", (dir_ / "data").string(),
                           "--token-key-file", (dir_ / "token.key").string(), "--console-socket", sock}));
  // Waiting for this line ensures that the socket exists before the test inspects it and connects.
  ASSERT_EQ(server.WaitFor("console on ").value_or(""), sock) << server.Output();
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int fd = ConnectUnix(sock);
  ASSERT_GE(fd, 0);
  // The run of 5000 characters exceeds the 4096-byte line limit. The `bogus` after it shows that
  // only the long line is dropped and that the next one is read from its own start.
  SendText(fd, "credit u1 500\nledger u1\nrooms\nreplay r9\n" + std::string(5000, 'x') + "\nbogus\n");
  // The answer to the last command serves as the end mark, so the answers to the earlier lines are
  // already in `text`.
  std::string text = ReadUntil(fd, "unknown command: bogus\n");
  EXPECT_TRUE(Has(text, "credited 500 to u1, tid ")) << text;
  EXPECT_TRUE(Has(text, "ledger of u1: chips 500, winnings 0, referral 0, held 0; 1 entries\n")) << text;
  EXPECT_TRUE(Has(text, "rooms in play: 0\n")) << text;
  EXPECT_TRUE(Has(text, "replay: no room r9 in the server's records\n")) << text;
  EXPECT_TRUE(Has(text, "line too long (over 4096 bytes); dropped\n")) << text;
  EXPECT_TRUE(Has(text, "unknown command: bogus\n")) << text;
  ::close(fd);
  // the next connection, once that one is gone; answers go to it alone
  fd = ConnectUnix(sock);
  ASSERT_GE(fd, 0);
  SendText(fd, "audit\ndrain\n");
  text = ReadUntil(fd, "drained: nothing in flight\n");
  EXPECT_TRUE(Has(text, "audit: ok\n")) << text;
  EXPECT_TRUE(Has(text, "draining: new money requests refused; 0 requests unanswered")) << text;
  SendText(fd, "stop\n");
  EXPECT_TRUE(Has(ReadUntil(fd, "stopping: "), "stopping: ")) << text;
  ::close(fd);
  // Waiting for the exit comes first, so that the final `stopped:` line has been written and the
  // socket file removed by the time they are checked.
  EXPECT_EQ(server.Wait(), 0) << server.Output();
  EXPECT_TRUE(Has(server.Output(), "stopped: 0 requests unanswered, 0 records to write, 0 matches in play\n"))
      << server.Output();
  EXPECT_FALSE(fs::exists(sock));
}

// A WebSocket client of the database written out by hand: the upgrade, then the frames
// as they come. Server frames are not masked.
int OpenWebSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
  std::string answer = ReadUntil(fd, "\r\n\r\n");
  // rfind with position 0 can match only at the very start, so this is a prefix test for the 101
  // status. The other answer headers are not checked.
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServerConsole, SigtermClosesEveryDatabaseConnectionWithGoingAway) {
  ChildProcess server;
  ASSERT_TRUE(StartServer(server, {"--db-port", "0", "--http-port", "0", "--no-fsync", "--db-data",
                                   (dir_ / "data").string(), "--token-key-file", (dir_ / "token.key").string()}));
  uint16_t port = server.WaitForPort("db listening on ");
  ASSERT_NE(port, 0) << server.Output();
  ASSERT_FALSE(server.WaitFor("console on ").value_or("").empty()) << server.Output();
  // Two connections, so that the loop below shows the close reaching more than one client.
  int fds[2] = {OpenWebSocket(port), OpenWebSocket(port)};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  server.Signal(SIGTERM);
  for (int fd : fds) {
    // The marker is the close code in network byte order: 0x03 0xe9 is 3 * 256 + 233 = 1001,
    // "going away" in the WebSocket protocol.
    std::string frame = ReadUntil(fd, std::string("\x03\xe9", 2));
    ASSERT_GE(frame.size(), 4u);
    // FIN + close, unmasked, a payload of the code and a reason
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88);
    // Lengths below 126 sit directly in the second byte; 126 and 127 announce a longer length
    // field. A masked frame would have the top bit set, giving 128 or more, and fail the next
    // check too.
    size_t len = static_cast<unsigned char>(frame[1]);
    ASSERT_LT(len, 126u);
    ASSERT_GE(frame.size(), 2 + len);
    EXPECT_EQ((static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]), 1001);
    // The payload starts at byte 2 and its first two bytes are the code, so the reason starts at
    // byte 4 and is len - 2 long. The 24 characters expected here mean a len of 26.
    EXPECT_EQ(frame.substr(4, len - 2), "the server is going down");
    // the client's close, masked (with a zero mask), ends the handshake
    const char reply[] = {static_cast<char>(0x88), static_cast<char>(0x82), 0, 0, 0, 0, 0x03, static_cast<char>(0xe9)};
    ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    EXPECT_EQ(ReadUntil(fd, "never"), "");  // then the connection ends
    ::close(fd);
  }
  EXPECT_EQ(server.Wait(), 0) << server.Output();
  EXPECT_TRUE(Has(server.Output(), "stopped: ")) << server.Output();
  // no new connection is taken once stopping: the port is closed
  EXPECT_LT(OpenWebSocket(port), 0);
}

// One HTTP exchange with the server's front.
kv::http::ClientResult Post(const std::string& url, const std::string& body, const std::string& token = "") {
  kv::http::HttpClient client;
  kv::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.timeout = std::chrono::milliseconds(10000);
  // With an empty token no Authorization header is sent at all, which is how the "token missing"
  // case is produced.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  std::promise<kv::http::ClientResult> done;
  auto result = done.get_future();
  // The callback holds `done` by reference. That holds because get() below blocks until the
  // callback has set the value, so the function cannot return before it.
  client.Send(req, [&done](kv::http::ClientResult r) { done.set_value(std::move(r)); });
  return result.get();
}

TEST_F(ServerConsole, TheHttpFrontAnswersTheFunctionsForTheSignedInCallerOnly) {
  ChildProcess server;
  ASSERT_TRUE(
      StartServer(server, {"--db-port", "0", "--http-port", "0", "--no-fsync", "--db-data", (dir_ / "data").string(),
                           "--token-key-file", (dir_ / "token.key").string(), "--spool", (dir_ / "spool").string()}));
  uint16_t port = server.WaitForPort("http listening on ");
  ASSERT_NE(port, 0) << server.Output();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // a user signs in at the front as the phones do
  auto guest = Post(base + "/auth/guest", "{}");
  ASSERT_EQ(guest.status, 200) << guest.body;
  Json user = Json::parse(guest.body);
  std::string uid = user["uid"], token = user["token"];
  // Replaces the last two characters and keeps the length. The choice between "AA" and "BB" makes
  // sure the last character really changes: a token ending in A gets BB, any other gets AA.
  std::string forged = token.substr(0, token.size() - 2) + (token.back() == 'A' ? "BB" : "AA");

  Json room = {{"parentId", "10"}, {"userid", uid}, {"gameId", "0"}, {"v", 12}};
  Json other = room;
  // A well-formed request under a valid token, but naming another user: it must get 403, not the
  // 401 of a bad token.
  other["userid"] = "someone-else";
  struct Case {
    const char* path;
    std::string body, token;
    int status;
    std::string has;
  };
  const std::vector<Case> cases = {
      {"/ChatRoomInfo", room.dump(), token, 200, "\"chatRef\":\"chat/0_10/m\""},
      {"/ChatRoomInfo", room.dump(), "", 401, "sign-in token missing"},
      {"/ChatRoomInfo", room.dump(), forged, 401, "not valid"},
      {"/ChatRoomInfo", other.dump(), token, 403, "userid is not the caller's"},
      {"/ChatRoomInfo", "[1,2", token, 400, "JSON object"},
      {"/GetNotificationReference", Json{{"userId", uid}}.dump(), token, 200, "\"reference\":\"ntf/" + uid + "\""},
      {"/GetNotificationReference", Json{{"userId", uid}}.dump(), forged, 401, "sign-in token"},
      {"/GetNotificationReference", Json{{"userId", "someone-else"}}.dump(), token, 400, "not the signed-in user"},
      // the payout relay is reached on the same front (the gateway is not configured here)
      {"/v1/contacts", Json{{"name", "A"}}.dump(), token, 503, "payments are not configured"},
      {"/v1/fund_accounts", Json{{"contact_id", "c1"}}.dump(), token, 503, "payments are not configured"},
      {"/nothing", "{}", token, 404, "not found"},
  };
  for (const auto& c : cases) {
    // The checks in this loop are EXPECT, so one failing row does not hide the rows after it; the
    // path in the message tells which row failed.
    auto r = Post(base + c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " -> " << r.body;
    EXPECT_TRUE(Has(r.body, c.has)) << c.path << " -> " << r.body;
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Output();
}

// The sign-in front's users are kept in the data folder: after the process is killed and
// started again, a number signs in to the uid that holds its money, and a token issued
// before is still taken by the HTTP functions.
TEST_F(ServerConsole, AKilledServerKeepsItsUsersAndTheirTokens) {
  const std::string spool = (dir_ / "spool").string(), phone = "+919800000501";
  // Both processes get these same arguments: the same data folder, key file and spool. Without the
  // shared key the second could not accept a token issued by the first.
  const std::vector<std::string> args = {"--db-port",  "0", "--http-port",       "0",
                                         "--no-fsync", "--db-data", (dir_ / "data").string(), "--token-key-file",
                                         (dir_ / "token.key").string(), "--spool", spool};
  // Failures come back as an object with an `error` member and no `uid`, so the caller's check on
  // `uid` fails and prints the server's answer.
  auto sign_in = [&](const std::string& base) -> Json {
    auto code = Post(base + "/auth/code", Json{{"phone", phone}}.dump());
    if (code.status != 200) return Json{{"error", code.body}};
    Json vid = Json::parse(code.body, nullptr, false);
    // The one-time code is taken from the spool folder, where the server leaves it, in place of a
    // text message.
    auto r = Post(base + "/auth/verify",
                  Json{{"verification", vid.value("verification", "")}, {"code", kv::auth::LastSpoolCode(spool, phone)}}.dump());
    Json user = Json::parse(r.body, nullptr, false);
    return r.status == 200 && user.is_object() ? user : Json{{"error", r.body}};
  };
  std::string uid, token;
  {
    ChildProcess first;
    ASSERT_TRUE(StartServer(first, args));
    uint16_t port = first.WaitForPort("http listening on ");
    ASSERT_NE(port, 0) << first.Output();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    Json user = sign_in(base);
    ASSERT_TRUE(user.contains("uid")) << user.dump();
    uid = user["uid"];
    token = user["token"];
    auto named = Post(base + "/auth/profile", Json{{"name", "Ravi"}, {"photo", ""}}.dump(), token);
    ASSERT_EQ(named.status, 200) << named.body;
    // SIGKILL cannot be caught, so no shutdown code runs: whatever the second process finds must
    // have been written while the first was serving.
    first.Signal(SIGKILL);
    // The usual shell form for death by a signal: 128 + 9 = 137.
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }
  const fs::path users = dir_ / "data" / "users.jsonl";
  struct stat st{};
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(users);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Has(text, uid)) << text;
  // The part of the token after its first dot must not be stored in the users file. If there were
  // no dot, find gives npos, adding 1 wraps to 0, and the whole token is searched for.
  EXPECT_FALSE(Has(text, token.substr(token.find('.') + 1))) << text;

  ChildProcess second;
  const std::string second_err = (dir_ / "second.err").string();
  ASSERT_TRUE(StartServer(second, args, second_err));
  uint16_t port = second.WaitForPort("http listening on ");
  ASSERT_NE(port, 0) << second.Output();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The old token is tried before the number signs in again, so its acceptance cannot come from a
  // fresh sign-in.
  auto ref = Post(base + "/GetNotificationReference", Json{{"userId", uid}}.dump(), token);
  EXPECT_EQ(ref.status, 200) << ref.body;
  EXPECT_TRUE(Has(ref.body, "\"reference\":\"ntf/" + uid + "\"")) << ref.body;
  Json again = sign_in(base);
  // The same number must lead back to the same uid, and the name set before the kill must still be
  // there.
  EXPECT_EQ(again.value("uid", ""), uid) << again.dump();
  EXPECT_EQ(again.value("name", ""), "Ravi") << again.dump();
  second.Signal(SIGTERM);
  int status = second.Wait();
  // Read only after the process has ended, so the file is complete when it goes into the failure
  // message.
  std::ifstream err_in(second_err);
  std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << second.Output() << "\nstandard error:\n" << err;
}

}  // namespace
