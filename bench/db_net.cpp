// The database server over the network: apps/kavrel_server --db-only of this build in a
// process of its own on a free loopback port, clients in this process.
//  BM_NetSmallWrites/conns/fsync   small sets pipelined (128 in flight per connection) from
//                                  1 or 64 connections taking batched answers, log synced or
//                                  not; items = writes
//  BM_NetFanOut1000                one set heard by 1,000 listening connections: time until the
//                                  last one has the event (p50_us, p99_us over the iterations)
//  BM_NetHotCounter64/fsync        one counter incremented by transactions of the networked
//                                  client from 64 connections: commits/s, reruns per commit,
//                                  transactions that gave up after 25 runs
//  BM_NetIdleConnections/n         n signed-in idle connections held: server memory per connection
#include <utility>  // before asio: this Boost with GCC 12 in C++20 needs it

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/database.h"
#include "platform/db/net/net_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kv::db::Json;

// A non-empty KV_SERVER_BIN wins. Otherwise the path is worked out from this program's own
// location, so /b/bench/bench_db_net leads to /b/apps/kavrel_server whatever the working directory
// is.
std::string ServerBinary() {
  if (const char* env = std::getenv("KV_SERVER_BIN"); env && *env) return env;
  // bench/bench_db_net -> apps/kavrel_server of the same build
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "apps" / "kavrel_server").string();
}

// kavrel_server --db-only in a temporary folder; killed and removed when this goes.
class ServerProcess {
 public:
  // Starts the child and blocks until it has printed its port, so port() is valid once
  // construction ends. A server that prints none ends the whole benchmark process.
  explicit ServerProcess(bool fsync, int threads = 4) {
    char tmpl[] = "/tmp/kv_bench_db_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Json settings = {{"db_threads", threads},          {"db_writes_per_second", 0},
                     {"db_max_connections", 20000},    {"db_max_send_queue_bytes", 64 << 20},
                     {"db_snapshot_every_records", 5000000}};
    std::ofstream(dir_ + "/db.json") << settings.dump();
    // Port 0 lets the system pick a free port, and the real number is read back from the server's
    // output. The strings must stay alive up to execv, because argv in the child points into them.
    std::vector<std::string> args = {ServerBinary(), "--db-only", "--db-settings", dir_ + "/db.json", "--db-port", "0",
                                     "--db-data", dir_ + "/data"};
    if (!fsync) args.push_back("--no-fsync");
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    // The child sends its output into the pipe and its errors to server.err, then becomes the
    // server. If execv returns, _exit leaves without running the exit handlers or flushing the
    // stdio buffers copied from the parent.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = ::open((dir_ + "/server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Output is gathered across reads, since the line with the port may arrive in pieces. Polling
    // for 100 ms at a time keeps the 30 second deadline in force while the server is silent.
    std::string seen;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        // End of output means the child has closed its side, for example after a failed execv.
        // Leaving here reaches the port check at once instead of waiting out the deadline.
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
        auto at = seen.find("db listening on ");
        // The newline must be there too, or a port cut off in mid-number could be taken for the
        // whole. From a line ending in ":40123", the text after the last colon gives 40123.
        if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
          std::string line = seen.substr(at, seen.find('\n', at) - at);
          port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
          break;
        }
      }
    }
    out_fd_ = out[0];
    if (port_ == 0) {
      std::fprintf(stderr, "kavrel_server (%s) did not start\n", args[0].c_str());
      std::abort();
    }
  }
  // The order matters: the process is killed and reaped first, so it can no longer write into the
  // folder when that is removed. The error_code form of remove_all reports failure without
  // throwing out of a destructor.
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }
  // Resident memory of the server process, bytes.
  int64_t RssBytes() const {
    // The kernel gives VmRSS in kB, so "VmRSS: 2048 kB" becomes 2,097,152 bytes; stoll skips the
    // leading blanks and stops at the unit. The result is 0 if the file or the line is not there.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
};

// A bare synchronous protocol connection (signed out; the server has no rules).
class Conn {
 public:
  // batch: the server may send several answers in one message (a JSON array).
  Conn(asio::io_context& io, uint16_t port, bool batch = false) : ws_(io) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // Turns off Nagle's algorithm, which could hold back small messages until earlier ones are
    // acknowledged and so distort the timings.
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
    // The hello takes id 0 and its answer is consumed here, so the benchmarks number their own
    // requests from 1 and their first Read does not meet the greeting.
    Send(batch ? R"({"id":0,"op":"hello","v":1,"batch":true})" : R"({"id":0,"op":"hello","v":1})");
    Read();
  }
  void Send(const std::string& s) { ws_.write(asio::buffer(s)); }
  // Blocks until one whole message is in. The buffer is cleared first because a websocket read
  // appends to what it already holds.
  std::string Read() {
    buf_.clear();
    ws_.read(buf_);
    return beast::buffers_to_string(buf_.data());
  }

 private:
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

// Lifts the soft limit on open files to the hard limit, which needs no privileges. It has to run
// before ServerProcess forks, because the server inherits the limit and holds one socket per
// connection as well.
void RaiseFdLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// ------------------------------------------------------------------ small writes

void BM_NetSmallWrites(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const bool fsync = state.range(1) != 0;
  ServerProcess server(fsync);
  asio::io_context io;
  std::vector<std::unique_ptr<Conn>> cs;
  for (int i = 0; i < conns; ++i) cs.push_back(std::make_unique<Conn>(io, server.port(), /*batch=*/true));
  constexpr int kWindow = 128;
  // One connection sends 64,000 writes per iteration. With 64 connections the even share would be
  // 1,000, so the floor of 2,000 applies and the iteration has 128,000 writes.
  const int per_conn = std::max(2000, 64000 / conns);
  int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
      // The index c is captured by value because the loop changes it while threads start. Each
      // thread uses only its own connection, so no locking is needed.
      threads.emplace_back([&, c] {
        Conn& conn = *cs[static_cast<size_t>(c)];
        int sent = 0, answered = 0;
        std::string prefix = R"({"op":"set","path":"w/c)" + std::to_string(c) + "/k";
        // Keys repeat after 1,000 while values and ids go on: on connection 3, the send with sent
        // at 1005 puts 1005 at w/c3/k5 under id 1006. Connections never share a path.
        auto send_one = [&] {
          conn.Send(prefix + std::to_string(sent % 1000) + R"(","value":)" + std::to_string(sent) + R"(,"id":)" +
                    std::to_string(sent + 1) + "}");
          ++sent;
        };
        while (sent < std::min(kWindow, per_conn)) send_one();
        // Each answer makes room for one new write, so at most 128 are unanswered at a time. A
        // batch of five answers releases five sends, until per_conn have gone out; the loop then
        // drains the rest.
        while (answered < per_conn) {
          std::string a = conn.Read();
          if (a.find("\"error\"") != std::string::npos) {
            std::fprintf(stderr, "write refused: %s\n", a.c_str());
            std::abort();
          }
          // One answer, or a batch of them.
          int n = 0;
          // Counts the success marks in the text instead of parsing it, which handles a single
          // answer and an array of answers alike.
          for (size_t at = a.find("\"ok\":true"); at != std::string::npos; at = a.find("\"ok\":true", at + 1)) ++n;
          answered += n;
          for (int i = 0; i < n && sent < per_conn; ++i) send_one();
        }
      });
    }
    for (auto& t : threads) t.join();
    total += static_cast<int64_t>(conns) * per_conn;
  }
  state.SetItemsProcessed(total);
  state.counters["writes_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
// Real time is used because the work happens in other threads and in the server process; the CPU
// time of the main thread would show little of it.
BENCHMARK(BM_NetSmallWrites)
    ->ArgNames({"conns", "fsync"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// ------------------------------------------------------------------ fan-out

// Listening connections on a few I/O threads: each counts the value events it hears.
struct Listeners {
  // Held through a unique_ptr so that the stream and buffer keep their address while the vector
  // grows; a pending read refers to both.
  struct One {
    explicit One(asio::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
  };
  // Declared before the connections so that it is destroyed after them, as their sockets depend on
  // it.
  asio::io_context io;
  std::vector<std::unique_ptr<One>> all;
  // The value that counts at the moment. It starts at -1, which no round uses, so events from
  // before the first round are ignored.
  std::atomic<int64_t> round{-1};
  std::atomic<int> heard{0};
  std::atomic<int64_t> last_ns{0};
  std::atomic<int64_t> done_round{-1};
  std::vector<std::thread> threads;

  // Call this for every connection before Run: the handlers read all.size() without a lock, so the
  // vector must not grow once they run. The answers to hello and listen are not awaited here; they
  // arrive through ReadLoop.
  void Add(uint16_t port, const std::string& path) {
    auto o = std::make_unique<One>(io);
    o->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    o->ws.next_layer().set_option(tcp::no_delay(true));
    o->ws.handshake("127.0.0.1", "/");
    o->ws.text(true);
    o->ws.write(asio::buffer(std::string(R"({"id":0,"op":"hello","v":1})")));
    o->ws.write(asio::buffer(R"({"id":1,"op":"listen","kind":"value","path":")" + path + "\"}"));
    One* p = o.get();
    all.push_back(std::move(o));
    ReadLoop(p);
  }
  // Each completion starts the next read, so a connection has one read pending at a time and its
  // buffer needs no lock. An error, such as a closed connection, ends the chain.
  void ReadLoop(One* o) {
    o->ws.async_read(o->buf, [this, o](beast::error_code ec, size_t) {
      if (ec) return;
      std::string text = beast::buffers_to_string(o->buf.data());
      o->buf.clear();
      auto at = text.find("\"value\":");
      if (text.find("\"ev\"") != std::string::npos && at != std::string::npos) {
        // The offset 8 is the length of the searched text "value": with its quotes and colon. A
        // null value parses as 0, which matches no round because rounds count from 1.
        int64_t v = std::atoll(text.c_str() + at + 8);
        if (v == round.load()) {
          int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
          // fetch_add returns the count before the addition, so with 1,000 listeners just one
          // handler sees 1,000 and closes the round.
          if (heard.fetch_add(1) + 1 == static_cast<int>(all.size())) {
            last_ns = now;
            done_round = v;  // after last_ns: the waiting thread reads it once it sees this
          }
        }
      }
      ReadLoop(o);
    });
  }
  // The reads queued by Add keep io.run() busy; without pending work it would return at once and
  // the threads would end.
  void Run(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Stopping makes run() return although reads are still pending. The threads are joined before
  // the members they use are destroyed.
  ~Listeners() {
    io.stop();
    for (auto& t : threads) t.join();
  }
};

void BM_NetFanOut1000(benchmark::State& state) {
  RaiseFdLimit();
  constexpr int kListeners = 1000;
  ServerProcess server(/*fsync=*/true);
  Listeners ls;
  for (int i = 0; i < kListeners; ++i) ls.Add(server.port(), "fan/x");
  ls.Run(4);
  asio::io_context io;
  Conn writer(io, server.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // first events and answers in
  std::vector<double> us;
  int64_t r = 0;
  for (auto _ : state) {
    ++r;
    // The count is reset before the new round is published, and the set is sent only after that,
    // so no event of this round can be missed or added to an old count.
    ls.heard = 0;
    ls.round = r;
    auto t0 = Clock::now();
    writer.Send(R"({"id":)" + std::to_string(r + 1) + R"(,"op":"set","path":"fan/x","value":)" + std::to_string(r) + "}");
    writer.Read();  // the answer
    while (ls.done_round.load() != r) std::this_thread::yield();
    // Both times come from the steady clock of this process, so they can be subtracted.
    // Nanoseconds over 1,000 give microseconds, and those over 1e6 give the seconds that
    // SetIterationTime expects.
    int64_t t0_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    double d = static_cast<double>(ls.last_ns.load() - t0_ns) / 1000.0;
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // With 300 samples the index is 300 * 99 / 100 = 297, the 298th smallest. The min keeps the
    // index inside the vector.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_NetFanOut1000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// ------------------------------------------------------------------ hot counter

// Tasks of the networked clients, run by a few threads of their own.
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  // The flag is set under the lock so that a worker about to wait cannot miss the wake-up. Workers
  // leave only when the queue is empty, so tasks already posted still run.
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The callbacks hold a pointer to this pool, so it must outlive the clients that use them. Main
  // and worker tasks share one queue and may run at the same time on different threads.
  kv::Dispatch dispatch() {
    kv::Dispatch d;
    d.post_main = [this](kv::Task t) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        q_.push_back(std::move(t));
      }
      cv_.notify_one();
    };
    d.post_worker = d.post_main;
    d.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    return d;
  }

 private:
  void Work() {
    for (;;) {
      kv::Task t;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
        // The wait ends on work or on stop, so an empty queue here means stop.
        if (q_.empty()) return;
        t = std::move(q_.front());
        q_.pop_front();
      }
      // Runs outside the lock, so other workers can go on and the task itself can post more tasks.
      t();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<kv::Task> q_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_NetHotCounter64(benchmark::State& state) {
  constexpr int kClients = 64;
  constexpr int kPerClient = 20;
  ServerProcess server(/*fsync=*/state.range(0) != 0);
  Pool pool(4);
  // One NetIo is shared by all 64 clients instead of one for each.
  auto io = std::make_shared<kv::db::net::NetIo>(2);
  std::vector<kv::db::Database> clients;
  for (int i = 0; i < kClients; ++i) {
    kv::db::net::NetClientOptions o;
    o.port = server.port();
    o.io = io;
    clients.push_back(kv::db::net::ConnectNetwork(o, pool.dispatch()));
  }
  // Waits for every client before the timed loop, so connecting is not part of the measured time.
  for (auto& c : clients) {
    auto n = kv::db::net::NetClientOf(c);
    while (!n->Connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<int64_t> runs{0}, commits{0}, failures{0};
  int64_t attempted = 0;
  for (auto _ : state) {
    // One iteration is 64 * 20 = 1,280 transactions, all on the same path.
    std::atomic<int> left{kClients * kPerClient};
    // Each client runs its transactions one after the other, the next from the completion.
    std::vector<std::function<void(int)>> loops(kClients);
    for (int c = 0; c < kClients; ++c) {
      loops[static_cast<size_t>(c)] = [&, c](int remaining) {
        if (remaining == 0) return;
        clients[static_cast<size_t>(c)].Ref("hot/counter").RunTransaction(
            [&](const Json& v) -> std::optional<Json> {
              // Counts every call of the update function, including repeats of the same
              // transaction, which is what the rerun figure is built from.
              ++runs;
              return Json(v.is_number_integer() ? v.get<int64_t>() + 1 : 1);
            },
            [&, c, remaining](const kv::db::Error& e, bool committed, const kv::db::DataSnapshot&) {
              if (committed) ++commits;
              else if (e) ++failures;
              --left;
              loops[static_cast<size_t>(c)](remaining - 1);
            });
      };
    }
    for (int c = 0; c < kClients; ++c) loops[static_cast<size_t>(c)](kPerClient);
    while (left.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    attempted += kClients * kPerClient;
  }
  for (auto& c : clients) c.Close();
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(commits.load()), benchmark::Counter::kIsRate);
  // Runs of transactions that gave up are included: 1,300 runs for 1,000 commits give 0.3. Without
  // commits the result is 0, which avoids a division by zero.
  state.counters["reruns_per_commit"] =
      commits.load() ? static_cast<double>(runs.load() - commits.load()) / static_cast<double>(commits.load()) : 0;
  // Transactions that saw a changed value kMaxTransactionRuns times and ended with too_many_retries.
  state.counters["gave_up"] = static_cast<double>(failures.load());
  state.counters["attempted"] = static_cast<double>(attempted);
  state.SetItemsProcessed(commits.load());
}
BENCHMARK(BM_NetHotCounter64)->ArgName("fsync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ------------------------------------------------------------------ idle connections

void BM_NetIdleConnections(benchmark::State& state) {
  RaiseFdLimit();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ServerProcess server(/*fsync=*/false, /*threads=*/2);
    asio::io_context io;
    // Lets the fresh server settle, so that its start-up memory falls into the baseline and not
    // into the cost per connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t before = server.RssBytes();
    std::vector<std::unique_ptr<Conn>> cs;
    cs.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) cs.push_back(std::make_unique<Conn>(io, server.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int64_t after = server.RssBytes();
    // Only the growth is shared out: 200,000,000 bytes more with 10,000 connections would be
    // 20,000 each. Both readings are of resident memory, so the figure covers the whole process.
    state.counters["server_bytes_per_conn"] = static_cast<double>(after - before) / n;
    state.counters["server_rss_mb"] = static_cast<double>(after) / (1 << 20);
    state.counters["connections"] = n;
  }
}
BENCHMARK(BM_NetIdleConnections)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
