/*
 * Runs a load test with real processes: one server and many phones, each a child driven through
 * pipes, with faults played by signals. RunLive writes the key files, starts the server and waits
 * for its ports, starts the phones, then polls their printed lines until they have ended. It then
 * questions the server's console about rooms, accounts and transactions, and sends "quit" last
 * because those answers need a live server. Problems gather in the result and decide, with the
 * reconciliation, whether the run passed. LiveReportJson turns options and result into a report.
 */
#include "sim/live_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/json_number.h"
#include "platform/schema.h"

namespace kv::sim {

namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// A child process with its standard input on a pipe and its standard output read line by
// line; its standard error goes to a file.
struct LiveChild {
  // Above zero until the child is reaped. Running() tests just this, so a child that has ended
  // still counts as running until Reap() collects it.
  pid_t pid = -1;
  // The parent's ends of the two pipes; -1 means closed, and Write() and Read() then do nothing.
  int in = -1;
  int out = -1;
  // Output still without its line end, kept between calls because a line may arrive in pieces.
  std::string buffer;
  std::string label;
  int status = -1;  // exit status once reaped

  // Runs args[0] with args as its argument list. False means a pipe or the fork failed; a program
  // that cannot be executed shows up later, as exit status 127.
  bool Start(const std::vector<std::string>& args, const std::string& err_path, std::string* error) {
    int to[2], from[2];
    // Close-on-exec keeps these ends out of children started later, which would otherwise hold the
    // pipes open. dup2 clears the flag on the copies, so the child keeps its descriptors 0 and 1.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return false;
    }
    pid_t p = ::fork();
    if (p < 0) {
      *error = "fork failed";
      return false;
    }
    // The child's side. execv returns only on failure, and _exit then leaves without flushing
    // stream buffers copied from the parent.
    if (p == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      // Append mode lets a restarted server add to its error file instead of wiping what the
      // earlier process wrote.
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> argv;
      // execv wants non-const pointers but leaves the strings alone; the list must end in a null
      // pointer.
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    pid = p;
    in = to[1];
    // Made non-blocking next, so that Read() takes what is there and one quiet child does not hold
    // up the loop over the others.
    out = from[0];
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
    status = -1;
    // The same object is started again when the server restarts; half a line from the last process
    // must not be joined to the new one's output.
    buffer.clear();
    return true;
  }
  bool Running() const { return pid > 0; }
  // Sends one command line. The result of the write is not passed on, so a caller learns that a
  // command ran only from what the child prints back.
  void Write(const std::string& line) {
    if (in < 0) return;
    std::string l = line + "\n";
    ssize_t n = ::write(in, l.data(), l.size());
    (void)n;
  }
  // Lines printed since the last call.
  std::vector<std::string> Read() {
    std::vector<std::string> lines;
    if (out < 0) return lines;
    char buf[8192];
    // Ends both on no data for now (-1) and on end of file (0); telling whether the child has
    // ended is left to Reap().
    for (;;) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      buffer.append(buf, static_cast<size_t>(n));
    }
    size_t pos;
    // Hands out whole lines only: from "a\nb" it returns "a", and "b" waits for the rest of its
    // line.
    while ((pos = buffer.find('\n')) != std::string::npos) {
      lines.push_back(buffer.substr(0, pos));
      buffer.erase(0, pos + 1);
    }
    return lines;
  }
  // Reaps the process when it ended; true then.
  bool Reap(bool wait = false) {
    // Nothing to collect counts as done, so a loop waiting on Reap() ends at once for a child
    // already reaped.
    if (pid <= 0) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, wait ? 0 : WNOHANG);
    // Under WNOHANG waitpid gives 0 while the child still runs.
    if (r != pid) return false;
    // Death by a signal is reported as shells do it: SIGKILL is 9, so the status becomes 137 and
    // cannot pass for a normal exit with 0.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid = -1;
    return true;
  }
  // Both become -1 afterwards, so a second call cannot close a descriptor number that has since
  // been given to another file.
  void Close() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    in = out = -1;
  }
  // The check matters after a reap: kill() with pid -1 would signal every process the user may
  // signal.
  void Kill(int sig) {
    if (pid > 0) ::kill(pid, sig);
  }
};

// The steady clock does not move when the wall time is set, so time limits hold.
double SecondsSince(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// Makes 64 hex digits, room for 256 bits. Each run writes new ones for its token and admin keys.
std::string LiveRandomKey() {
  std::random_device rd;
  std::string k;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 64; ++i) k += hex[rd() % 16];
  return k;
}

// Mode 0600 gives a file created here to its owner alone. When the file cannot be opened, nothing
// is written and nothing is reported.
void LiveWriteOwnerFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

// The fallback stands in when WholeNumber finds no value, so one odd field in a dump does not stop
// the account.
int64_t LiveInt(const Json& v, int64_t fallback) { return WholeNumber(v).value_or(fallback); }

}  // namespace

// Blocks the caller until the whole run is over. A failure at the start returns early with ok
// unset; later ones are added to problems and the run goes on as far as it can.
LiveResult RunLive(const LiveOptions& o, std::ostream& out) {
  LiveResult result;
  const auto t0 = SteadyClock::now();
  // Remembered for the end, where only a folder made here may be removed; one the caller named
  // stays.
  bool temp = o.dir.empty();
  std::string dir = o.dir;
  if (temp) {
    char tmpl[] = "/tmp/kavrel-live-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array.
    if (!::mkdtemp(tmpl)) {
      result.problems.push_back("cannot make a work folder");
      return result;
    }
    dir = tmpl;
  }
  // Also makes dir itself if the caller named one that does not exist yet, so it has to come
  // before the key files are written.
  std::filesystem::create_directories(dir + "/phones");
  ::chmod(dir.c_str(), 0700);
  LiveWriteOwnerFile(dir + "/token.key", LiveRandomKey());
  LiveWriteOwnerFile(dir + "/admin.key", LiveRandomKey());
  if (!o.operator_key.empty()) LiveWriteOwnerFile(dir + "/operator.key", o.operator_key);
  auto stamp = [&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%6.1fs]", SecondsSince(t0));
    return std::string(buf);
  };

  // The server: ports chosen at the first start and kept for restarts.
  LiveChild server;
  // Port 0 asks the system for a free one. startServer stores the printed ports here, so a restart
  // asks for the ports the phones were given on their command lines.
  std::string db_port = "0", http_port = "0";
  // True only once both "listening on" lines were read, so the ports are known before a phone is
  // pointed at them. Each of up to 20 attempts waits at most 30 s.
  auto startServer = [&](std::string* error) {
    // Built once per call, so its retries keep the ports as they stood at the call, even if a
    // failed attempt had printed one.
    std::vector<std::string> args = {o.server_bin, "--db-port", db_port, "--http-port", http_port, "--db-data",
                                     dir + "/data", "--no-fsync", "--token-key-file", dir + "/token.key",
                                     "--admin-key-file", dir + "/admin.key", "--spool", dir + "/spool"};
    if (o.verbose) args.push_back("--echo");
    if (!o.operator_key.empty()) args.insert(args.end(), {"--operator-key-file", dir + "/operator.key"});
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!server.Start(args, dir + "/server.err", error)) return false;
      auto until = SteadyClock::now() + std::chrono::seconds(30);
      bool db = false, http = false;
      while (SteadyClock::now() < until && !(db && http)) {
        for (auto& l : server.Read()) {
          if (l.rfind("db listening on ", 0) == 0) {
            db = true;
            // The port is what follows the last colon: a line ending in ":5000" gives "5000".
            db_port = l.substr(l.rfind(':') + 1);
          } else if (l.rfind("http listening on ", 0) == 0) {
            http = true;
            http_port = l.substr(l.rfind(':') + 1);
          }
        }
        // The process ended early, so the rest of the 30 s is not waited out; the Kill and Reap
        // after the loop then find no pid and do nothing.
        if (server.Reap()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (db && http) return true;
      server.Kill(SIGKILL);
      // Waits for the real end, or the next attempt could run beside a process still holding the
      // ports and the data folder.
      server.Reap(true);
      server.Close();
      // a port of the last run may still be held for a moment
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    *error = "the server did not start (see " + dir + "/server.err)";
    return false;
  };
  std::string error;
  if (!startServer(&error)) {
    result.problems.push_back(error);
    return result;
  }
  out << stamp() << " server: database on 127.0.0.1:" << db_port << ", HTTP front on 127.0.0.1:" << http_port << "\n";

  // The phones share one clock (kavrel_phone --epoch-ms), so a roll's stamp reads the same everywhere.
  const int64_t epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // The phones: the 2-seat pool first, then the 4-seat pool.
  const int four = o.four_seat >= 0 ? o.four_seat : (o.phones / 2) / 4 * 4;
  // The default for four is half the phones, rounded down to whole tables of 4. With 50 phones:
  // 25, then 6 tables, so 24 there and 26 here.
  const int two = o.phones - four;
  // stallIndex and killed hold places in this list, so entries must not be removed or reordered.
  std::vector<LiveChild> phones;
  std::map<std::string, int> processOf;  // number -> index
  int stallIndex = -1;                   // the process of the phone that stalls
  // Phones handed out so far over both pools. Numbers and seeds derive from it, so it must not
  // start again at 0 for the second pool.
  int k = 0;
  for (int pool = 0; pool < 2; ++pool) {
    const int n = pool == 0 ? two : four;
    // i counts phones, not processes: 10 phones with 4 to a process go out as 4, 4 and 2.
    // phones_per_process must be at least 1, or i would never advance.
    for (int i = 0; i < n;) {
      // a phone a fault is played on runs alone
      const bool killTarget = pool == 0 && i == 0 && o.kill_phone_after >= 0;
      // The stall is played in the 4-seat pool and the kill in the 2-seat pool. With a process of
      // its own, the phone takes no others down with it.
      const bool stallTarget = pool == 1 && i == 0 && o.stall_phone_after >= 0;
      const int count = killTarget || stallTarget ? 1 : std::min(o.phones_per_process, n - i);
      i += count;
      char number[16];
      // k = 0 gives 9800010000; the process covers this number and the count - 1 after it.
      std::snprintf(number, sizeof number, "98%08d", 10000 + k);
      LiveChild c;
      c.label = std::string("phones ") + number;
      // The phones' --timeout adds 60 s to play and settle time where hardLimit below adds 90, so
      // the phones' own limit is the shorter. Adding k gives each process a different seed.
      std::vector<std::string> args = {o.phone_bin, "--db", "127.0.0.1:" + db_port, "--http",
                                       "http://127.0.0.1:" + http_port, "--spool", dir + "/spool", "--number", number,
                                       "--count", std::to_string(count), "--players", pool == 0 ? "2" : "4", "--stake",
                                       std::to_string(o.stake), "--matches", std::to_string(o.matches), "--seed",
                                       std::to_string(o.seed + static_cast<uint64_t>(k)), "--think",
                                       std::to_string(o.think), "--speed", std::to_string(o.speed), "--epoch-ms",
                                       std::to_string(epoch), "--timeout",
                                       std::to_string(o.seconds + o.settle_seconds + 60), "--data",
                                       dir + "/phones/" + number};
      if (stallTarget) {
        args.push_back("--stall-after");
        args.push_back(std::to_string(o.stall_phone_after));
        // Taken before the push_back below, so the size is the place this child is about to get.
        stallIndex = static_cast<int>(phones.size());
      }
      if (!c.Start(args, dir + "/phones/" + std::string(number) + ".err", &error)) {
        result.problems.push_back(error);
        break;
      }
      for (int j = 0; j < count; ++j) {
        char num[16];
        std::snprintf(num, sizeof num, "98%08d", 10000 + k + j);
        processOf[num] = static_cast<int>(phones.size());
      }
      k += count;
      // LiveChild has no destructor, so the moved-from c going out of scope neither closes the
      // pipes nor ends the process; Close() and Reap() must be called by hand.
      phones.push_back(std::move(c));
    }
  }
  out << stamp() << " phones: " << o.phones << " in " << phones.size() << " processes (" << two
      << " in the 2-seat pool, " << four << " in the 4-seat pool) at " << o.stake << " chips\n";

  std::map<std::string, std::string> uidOf;  // number -> uid
  std::vector<double> latencies;
  std::set<std::string> rooms;
  // Places in phones of the processes this run killed on purpose. Their exit status is not
  // reported as a problem, and the sign-in check at the end allows for them.
  std::set<int> killed;
  bool stopping = false, serverKilled = false, phoneKilled = false;
  std::map<std::string, std::string> roomOfNumber;  // number -> room of its last match
  std::set<std::string> finishedRooms;              // rooms a phone came back from
  std::set<std::string> serverKillRooms;            // rooms in play when the server was killed
  std::map<std::string, double> settledAt;          // room -> when a phone first came back from it
  // Seconds since t0, like settledAt and firstMatch; negative until it happens.
  double stalledAt = -1;
  double firstMatch = -1;
  // Lines taken in by pumpServer and kept for ask(), which searches them for its answer.
  std::vector<std::string> serverLines;
  std::set<std::string> unanswered;  // uids whose starting credit the console has not confirmed
  int creditsConfirmed = 0;
  // Both the main loop and ask() read the server through here, so a credit is counted whichever of
  // them happens to receive its confirmation.
  auto pumpServer = [&] {
    for (auto& l : server.Read()) {
      if (l.rfind("credited ", 0) == 0) {  // "credited <chips> to <uid>, tid <tid>"
        size_t to = l.find(" to "), comma = l.find(',');
        // In "credited 500 to abc, tid 7" the " to " is at 12 and the comma at 19, so the uid is
        // the 3 characters from 16. erase() gives 0 for a uid already confirmed, so each counts
        // once.
        if (to != std::string::npos && comma != std::string::npos && comma > to + 4 &&
            unanswered.erase(l.substr(to + 4, comma - to - 4)))
          ++creditsConfirmed;
      }
      // An answer to dump carries its JSON on the same line, so it is kept out of the account.
      if (o.verbose && l.rfind("dump ", 0) != 0) out << stamp() << " server: " << l << "\n";
      serverLines.push_back(l);
    }
  };
  auto running = [&] {
    int n = 0;
    for (auto& c : phones) n += c.Running();
    return n;
  };
  // The last resort for phones that do not stop, counted from t0 and not from the first match: 60
  // s of play and 30 s to settle give 180 s.
  const double hardLimit = o.seconds + o.settle_seconds + 90;
  while (running() > 0 && SecondsSince(t0) < hardLimit) {
    for (size_t i = 0; i < phones.size(); ++i) {
      auto& c = phones[i];
      // what a phone printed before it ended is read after it ended too
      const bool ended = c.Running() && c.Reap();
      // This has to follow the reap: lines printed between a read and a later reap would be lost
      // when the pipe is closed below.
      for (auto& l : c.Read()) {
        if (o.verbose && l.find(" latency ") == std::string::npos) out << stamp() << " " << l << "\n";
        // A line is the phone's number, a word and its values; words not handled below are passed
        // over.
        std::istringstream in(l);
        std::string number, what;
        in >> number >> what;
        if (what == "latency") {
          double ms;
          while (in >> ms) latencies.push_back(ms);
          continue;
        }
        if (what == "signed") {
          std::string word, uid;
          in >> word >> uid;
          // Only the first sign-in of a number is credited; a repeated "signed" line changes
          // nothing.
          if (!uid.empty() && !uidOf.count(number)) {
            uidOf[number] = uid;
            ++result.signed_in;
            server.Write("credit " + uid + " " + std::to_string(o.starting_chips));
            // Stays here until the server prints "credited" for it, which is how a restart knows
            // what to send again.
            unanswered.insert(uid);
            out << stamp() << " " << number << " signed in over HTTP as " << uid.substr(0, 8) << "; credited "
                << o.starting_chips << " chips\n";
          }
        } else if (what == "match") {
          std::string room, colour;
          in >> room >> colour;
          // The phones of one table report the same room; insert() tells whether this is the first
          // report, so the room is announced once.
          if (rooms.insert(room).second) out << stamp() << " room " << room.substr(0, 8) << " started\n";
          roomOfNumber[number] = room;
        } else if (what == "finished") {
          std::string room;
          in >> room;
          // The first phone back fixes the time, which is later compared with stalledAt.
          if (finishedRooms.insert(room).second) settledAt[room] = SecondsSince(t0);
        } else if (what == "stalled") {
          std::string room;
          in >> room;
          stalledAt = SecondsSince(t0);
          result.stalled_phone_room = room;
          out << stamp() << " fault: " << number << " stalled in room " << room.substr(0, 8)
              << " (stops reading its socket, the connection stays open)\n";
        }
      }
      if (ended) {
        c.Close();
        if (c.status != 0 && !killed.count(static_cast<int>(i)))
          result.problems.push_back(c.label + " ended with status " + std::to_string(c.status));
      }
    }
    pumpServer();
    const double t = SecondsSince(t0);
    if (firstMatch < 0 && !rooms.empty()) firstMatch = t;
    // The -1 also holds back the faults below, which compare inPlay with times of 0 or more.
    const double inPlay = firstMatch < 0 ? -1 : t - firstMatch;  // seconds since the first match started
    // Play time counts from the first match: a loaded machine may take longer than the
    // whole play time to start the phones and sign them in.
    if (!stopping && ((inPlay >= 0 && inPlay >= o.seconds) || t >= o.seconds + o.start_wait)) {
      // Set once, so the phones are signalled once. With 60 s of play and a start_wait of 120 s,
      // the stop comes at 180 s at the latest, even if the first match began at 150 s.
      stopping = true;
      out << stamp() << " time is up: the phones finish their matches and stop\n";
      for (auto& c : phones) c.Kill(SIGUSR1);
      // the stalled phone reads no signal but a kill
      if (stallIndex >= 0 && phones[static_cast<size_t>(stallIndex)].Running()) {
        // Marked as ours, so its status 137 is not listed as a problem when the process is reaped.
        killed.insert(stallIndex);
        phones[static_cast<size_t>(stallIndex)].Kill(SIGKILL);
        out << stamp() << " the stalled phone is killed\n";
      }
    }
    // A process that has already ended is not killed; killed_phone_room then stays empty, which is
    // reported as a problem at the end.
    if (!phoneKilled && o.kill_phone_after >= 0 && inPlay >= o.kill_phone_after && !phones.empty() && phones[0].Running()) {
      phoneKilled = true;
      killed.insert(0);
      phones[0].Kill(SIGKILL);
      out << stamp() << " fault: " << phones[0].label << " killed (SIGKILL)\n";
      char first[16];
      std::snprintf(first, sizeof first, "98%08d", 10000);
      // The last match this phone reported. If it reported none, the room stays empty.
      if (roomOfNumber.count(first)) result.killed_phone_room = roomOfNumber[first];
    }
    if (!serverKilled && o.kill_server_after >= 0 && inPlay >= o.kill_server_after) {
      serverKilled = true;
      // Gathered before the kill: rooms that started and that no phone has come back from. Their
      // outcomes are counted after settling, to show what became of matches cut off by the
      // restart.
      for (const auto& r : rooms)
        if (!finishedRooms.count(r)) serverKillRooms.insert(r);
      result.rooms_in_play_at_server_kill = static_cast<int>(serverKillRooms.size());
      server.Kill(SIGKILL);
      server.Reap(true);
      server.Close();
      out << stamp() << " fault: server killed (SIGKILL)\n";
      if (!startServer(&error)) {
        result.problems.push_back("restart: " + error);
        // Leaves the main loop, since the phones have no server to play on; those still running
        // are killed below.
        break;
      }
      ++result.server_restarts;
      out << stamp() << " server started again on the same ports and data folder\n";
      // the console commands the killed server had not yet run are given again
      for (const auto& uid : unanswered) server.Write("credit " + uid + " " + std::to_string(o.starting_chips));
      if (!unanswered.empty())
        out << stamp() << " " << unanswered.size() << " starting credits not confirmed before the kill: given again\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Phones are still running here only after the hard limit or a failed restart.
  for (auto& c : phones) {
    if (c.Running()) {
      result.problems.push_back(c.label + " still running at the time limit");
      c.Kill(SIGKILL);
      c.Reap(true);
      c.Close();
    }
  }
  result.matches_started = static_cast<int>(rooms.size());
  // Measured before the settling wait, so that wait does not lower the rates worked out from it.
  result.play_seconds = firstMatch < 0 ? 0 : SecondsSince(t0) - firstMatch;
  out << stamp() << " phones stopped; " << rooms.size() << " matches started\n";

  // Asks the server's console; the first line starting with prefix.
  auto ask = [&](const std::string& command, const std::string& prefix, double timeout) -> std::string {
    // Gives an empty string when no matching line comes within the timeout, so callers must treat
    // that as no answer.
    server.Write(command);
    auto until = SteadyClock::now() + std::chrono::milliseconds(static_cast<int>(timeout * 1000));
    while (SteadyClock::now() < until) {
      pumpServer();
      for (size_t i = 0; i < serverLines.size(); ++i) {
        if (serverLines[i].rfind(prefix, 0) == 0) {
          std::string l = serverLines[i];
          // Drops everything up to and including the answer. The rooms are asked for repeatedly
          // with the same prefix, and an old line must not answer a new question; later lines
          // stay.
          serverLines.erase(serverLines.begin(), serverLines.begin() + static_cast<long>(i) + 1);
          return l;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  };
  auto dump = [&](const std::string& path) {
    // The space after the path keeps the answer for a longer path with the same beginning from
    // matching.
    std::string l = ask("dump " + path, "dump " + path + " ", 30);
    if (l.empty()) {
      result.problems.push_back("the server's console did not answer: dump " + path);
      return Json();
    }
    // With exceptions off, text that does not parse gives a discarded value. is_object() is false
    // for it, as for the null above, so callers need only that test.
    return Json::parse(l.substr(("dump " + path + " ").size()), nullptr, false);
  };

  // The server settles what is left by its clocks (seat timer, turn clock, idle limit).
  const std::string roomsPath = schema::Join(schema::kServerState, schema::srv::kRooms);
  Json roomsJson;
  auto settleUntil = SteadyClock::now() + std::chrono::milliseconds(static_cast<int>(o.settle_seconds * 1000));
  for (;;) {
    roomsJson = dump(roomsPath);
    // A room is open while its "st" is "a" or missing.
    int open = 0;
    if (roomsJson.is_object())
      for (auto it = roomsJson.begin(); it != roomsJson.end(); ++it) open += it->value("st", std::string("a")) == "a";
    result.rooms_open = open;
    if (open == 0 || SteadyClock::now() > settleUntil) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Called while the server still runs and after the phones have ended, so the callback can query
  // the HTTP front undisturbed by play.
  if (o.on_settled) o.on_settled("http://127.0.0.1:" + http_port);

  std::map<std::string, std::string> numberOf;
  for (auto& [n, u] : uidOf) numberOf[u] = n;
  // Gives an account's phone number, or the first eight characters of a uid that no phone of this
  // run signed in with.
  auto who = [&](const std::string& uid) {
    auto it = numberOf.find(uid);
    return it == numberOf.end() ? uid.substr(0, 8) : "+91" + it->second;
  };
  out << "\n== Results ==\n";
  if (roomsJson.is_object()) {
    for (auto it = roomsJson.begin(); it != roomsJson.end(); ++it) {
      const auto& r = it.value();
      std::string st = r.value("st", std::string("?"));
      out << "room " << it.key().substr(0, 8) << "  stake " << LiveInt(r.value("f", Json()), 0) << "  seats "
          << LiveInt(r.value("n", Json()), 0) << "  ";
      if (st == "w" && r.contains("pay") && r["pay"].is_object()) {
        const auto& pay = r["pay"];
        out << "won by " << who(pay.value("u", std::string())) << ": pot " << LiveInt(pay.value("pot", Json()), 0)
            << ", fee " << LiveInt(pay.value("fee", Json()), 0) << "\n";
        ++result.rooms_won;
      } else if (st == "c") {
        out << "called off (" << r.value("why", std::string()) << "), stakes returned\n";
        ++result.rooms_called_off;
      } else {
        out << "status " << st << "\n";
      }
    }
  }
  // Each room's outcome by its id (the last part of its path).
  std::map<std::string, std::pair<std::string, std::string>> outcomeOf;  // id -> (outcome, winner uid)
  if (roomsJson.is_object()) {
    for (auto it = roomsJson.begin(); it != roomsJson.end(); ++it) {
      const auto& r = it.value();
      if (!r.is_object()) continue;
      // The phones report a room by its id, so outcomes are keyed by the last part of "p":
      // "a/b/r7" gives "r7". Without a slash, npos + 1 wraps to 0 and the whole text is the id.
      std::string path = r.value("p", std::string());
      std::string id = path.substr(path.rfind('/') + 1);
      std::string st = r.value("st", std::string("?"));
      std::string winner = r.contains("pay") && r["pay"].is_object() ? r["pay"].value("u", std::string()) : "";
      outcomeOf[id] = {st == "w" ? "won" : st == "c" ? "called off" : "open", winner};
    }
  }
  auto outcome = [&](const std::string& room) {
    auto it = outcomeOf.find(room);
    return it == outcomeOf.end() ? std::string("unknown") : it->second.first;
  };
  for (const auto& r : serverKillRooms) {
    // Each comparison adds 1 or 0. A room still open or unknown adds to neither count, so the two
    // may sum to less than the rooms in play at the kill.
    result.rooms_in_play_at_server_kill_won += outcome(r) == "won";
    result.rooms_in_play_at_server_kill_called_off += outcome(r) == "called off";
  }
  auto wonByOther = [&](const std::string& room, const std::string& number) {
    auto it = outcomeOf.find(room);
    // The count() test comes before uidOf[number], which would otherwise add an empty entry for a
    // phone that never signed in and make every winner look like another.
    return it != outcomeOf.end() && it->second.first == "won" && uidOf.count(number) && it->second.second != uidOf[number];
  };
  char firstTwo[16], firstFour[16];
  std::snprintf(firstTwo, sizeof firstTwo, "98%08d", 10000);
  // The 4-seat pool's numbers follow the 2-seat pool's: with two = 26 this is 9800010026, the
  // phone told to stall.
  std::snprintf(firstFour, sizeof firstFour, "98%08d", 10000 + two);
  if (!result.killed_phone_room.empty()) {
    result.killed_phone_room_outcome = outcome(result.killed_phone_room);
    result.killed_phone_room_won_by_other = wonByOther(result.killed_phone_room, firstTwo);
  }
  if (!result.stalled_phone_room.empty()) {
    result.stalled_phone_room_outcome = outcome(result.stalled_phone_room);
    result.stalled_phone_room_won_by_other = wonByOther(result.stalled_phone_room, firstFour);
    // Counts other rooms first reported finished after the stall, which shows whether play went on
    // around the phone that stopped reading.
    for (auto& [room, at] : settledAt) result.rooms_settled_after_stall += room != result.stalled_phone_room && at > stalledAt;
  }
  // A fault that was asked for but hit nothing is a problem; otherwise the run could pass without
  // having tested it.
  if (o.stall_phone_after >= 0 && result.stalled_phone_room.empty()) result.problems.push_back("no phone stalled");
  if (o.kill_phone_after >= 0 && result.killed_phone_room.empty()) result.problems.push_back("the killed phone was in no match");

  out << "\n== Balances and ledger ==\n";
  Json users = dump(std::string(schema::kUsers));
  Json txns = dump(std::string(schema::kTransactions));
  // uid -> (time, printed line), filled in one pass over the transactions and sorted per account
  // below.
  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> ledger;
  std::map<std::string, int> winsOf;  // room -> win payments
  if (txns.is_object()) {
    for (auto it = txns.begin(); it != txns.end(); ++it) {
      const auto& t = it.value();
      if (!t.is_object()) continue;
      namespace txn = schema::txn;
      std::ostringstream line;
      line << "    " << t.value(txn::kType, std::string("?")) << " " << LiveInt(t.value(txn::kAmount, Json()), 0);
      if (t.contains(txn::kBalanceAfter)) line << "   balance after " << LiveInt(t[txn::kBalanceAfter], 0);
      if (t.contains(txn::kRoom) && t[txn::kRoom].is_string())
        line << "   room " << t[txn::kRoom].get<std::string>().substr(0, 8);
      ledger[t.value(txn::kUser, std::string())].push_back({LiveInt(t.value(txn::kTime, Json()), 0), line.str()});
      const std::string type = t.value(txn::kType, std::string());
      // Any type ending in "_win" counts, with at least one character before it; the size test
      // also keeps the subtraction from wrapping on short types.
      if (type.size() > 4 && type.compare(type.size() - 4, 4, "_win") == 0 && t.contains(txn::kRoom) &&
          t[txn::kRoom].is_string())
        ++winsOf[t[txn::kRoom].get<std::string>()];
    }
  }
  if (users.is_object()) {
    for (auto it = users.begin(); it != users.end(); ++it) {
      ++result.users;
      const auto& u = it.value();
      if (!u.is_object()) continue;
      out << who(it.key()) << " (" << it.key().substr(0, 8) << "): chips " << LiveInt(u.value(schema::user::kChips, Json()), 0)
          << ", winnings " << LiveInt(u.value(schema::user::kWinnings, Json()), 0) << "\n";
      auto& l = ledger[it.key()];
      // Stable, so records with the same time keep the order of the dump.
      std::stable_sort(l.begin(), l.end(), [](auto& a, auto& b) { return a.first < b.first; });
      for (auto& [t, line] : l) out << line << "\n";
    }
  }

  for (auto& [room, n] : winsOf)
    if (n > 1) {
      // A room should have one win payment, so a second one fails the run even if the totals
      // reconcile.
      ++result.rooms_paid_twice;
      result.problems.push_back("room " + room + " paid " + std::to_string(n) + " times");
    }
  // The money requests the phones made (stakes, wins, give-backs) and the server answered
  // with a movement: every transaction record but the runner's starting credits.
  if (txns.is_object()) result.money_requests = std::max(0, static_cast<int>(txns.size()) - creditsConfirmed);
  // The prefix "credits " cannot match a late "credited ..." confirmation: the two differ at the
  // seventh letter.
  result.reconciliation = ask("reconcile", "credits ", 10);
  {
    // The server's CPU time (fields 14, 15 of /proc/<pid>/stat, in clock ticks) and peak memory.
    std::ifstream st("/proc/" + std::to_string(server.pid) + "/stat");
    // Describes the process running now; after a restart, the CPU time of the killed server is not
    // in it.
    std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // The command name in brackets may itself hold spaces or brackets, so the fields are counted
    // from after the last ')'. Skipping two characters lands on field 3, where the loop starts.
    size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream f(text.substr(close + 2));
      std::string field;
      double ticks = 0;
      for (int i = 3; i <= 15 && (f >> field); ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
      // At 100 ticks a second, 250 ticks are 2.5 s.
      result.server_cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(server.pid) + "/status");
    std::string line;
    // VmHWM is given in kB: 51200 becomes 50 MB.
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) result.server_peak_rss_mb = std::atof(line.c_str() + 6) / 1024.0;
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // Needs a sorted, non-empty list. Of 10 samples, 0.50 takes index 5 and 0.99 index 9 (9.9 cut
    // down); min() keeps the index inside the list.
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))]; };
    result.latency_samples = latencies.size();
    result.latency_p50_ms = at(0.50);
    result.latency_p99_ms = at(0.99);
    result.latency_max_ms = latencies.back();
  }
  result.transactions = txns.is_object() ? static_cast<int>(txns.size()) : 0;
  // play_seconds is 0 when no match started, and the rates are then left alone instead of dividing
  // by zero. 30 settled matches in 120 s make 15 a minute.
  if (result.play_seconds > 0) {
    result.matches_per_minute = (result.rooms_won + result.rooms_called_off) * 60.0 / result.play_seconds;
    result.transactions_per_second = result.transactions / result.play_seconds;
    result.money_requests_per_second = result.money_requests / result.play_seconds;
  }
  // An empty answer, after a timeout, has no "(ok)" and so counts as not reconciled.
  result.reconciled = result.reconciliation.find("(ok)") != std::string::npos;
  // Must stay after the dumps, the reconcile and the /proc reads, which all need the live process.
  server.Write("quit");
  auto until = SteadyClock::now() + std::chrono::seconds(20);
  while (!server.Reap() && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (server.Running()) {
    result.problems.push_back("the server did not stop on quit");
    server.Kill(SIGKILL);
    server.Reap(true);
  }
  server.Close();
  if (result.rooms_open > 0) result.problems.push_back(std::to_string(result.rooms_open) + " rooms still in play");
  // Allows for one missing sign-in per process in killed.
  if (result.signed_in < o.phones - static_cast<int>(killed.size()))
    result.problems.push_back("only " + std::to_string(result.signed_in) + " phones signed in");
  result.seconds = SecondsSince(t0);
  out << "\n== Load ==\n"
      << o.phones << " phones; " << result.rooms_won + result.rooms_called_off << " matches settled in "
      << static_cast<int>(result.play_seconds) << " s of play (" << result.matches_per_minute << " a minute); "
      << result.transactions << " ledger transactions (" << result.transactions_per_second << " a second); "
      << result.money_requests << " money requests (" << result.money_requests_per_second << " a second)\n"
      << "a roll from the server's commit to the other phones: p50 " << result.latency_p50_ms << " ms, p99 " << result.latency_p99_ms
      << " ms, max " << result.latency_max_ms << " ms (" << result.latency_samples << " rolls)\n"
      << "server: " << result.server_cpu_seconds << " s CPU, peak memory " << result.server_peak_rss_mb << " MB\n";
  out << "\n== Reconciliation ==\n" << (result.reconciliation.empty() ? "no answer from the server" : result.reconciliation)
      << "\n";
  // Every check has to come before this line; a problem added later would not change ok.
  result.ok = result.reconciled && result.problems.empty();
  if (temp && result.ok) std::filesystem::remove_all(dir);
  else if (!result.ok) out << "work folder kept: " << dir << "\n";
  return result;
}

// Sets the options asked for beside the figures measured, as JSON indented by two spaces.
std::string LiveReportJson(const LiveOptions& o, const LiveResult& r) {
  // nlohmann reads a list made up only of pairs that begin with a string as an object, so each
  // entry here must keep that shape.
  Json j = {
      {"name", "live_load"},
      {"phones", o.phones},
      {"phones_per_process", o.phones_per_process},
      {"play_seconds_asked", o.seconds},
      {"speed", o.speed},
      {"signed_in", r.signed_in},
      {"matches_started", r.matches_started},
      {"matches_won", r.rooms_won},
      {"matches_called_off", r.rooms_called_off},
      {"matches_open", r.rooms_open},
      {"play_seconds", r.play_seconds},
      {"matches_finished_per_minute", r.matches_per_minute},
      {"roll_latency_ms", {{"samples", r.latency_samples}, {"p50", r.latency_p50_ms}, {"p99", r.latency_p99_ms},
                           {"max", r.latency_max_ms}}},
      {"server_cpu_seconds", r.server_cpu_seconds},
      {"server_peak_rss_mb", r.server_peak_rss_mb},
      {"money_requests", r.money_requests},
      {"money_requests_per_second", r.money_requests_per_second},
      {"ledger_transactions", r.transactions},
      {"ledger_transactions_per_second", r.transactions_per_second},
      {"rooms_paid_twice", r.rooms_paid_twice},
      {"reconciled", r.reconciled},
      {"reconciliation", r.reconciliation},
      {"ok", r.ok},
      {"wall_seconds", r.seconds},
      {"problems", r.problems},
  };
  // Entries depend on the option, not on whether the fault took place: a server kill that never
  // came still appears, with 0 restarts. Without any fault option the key is left out.
  Json faults = Json::object();
  if (o.kill_server_after >= 0)
    faults["server_killed"] = {{"at_seconds", o.kill_server_after},
                               {"restarts", r.server_restarts},
                               {"rooms_in_play", r.rooms_in_play_at_server_kill},
                               {"of_those_won", r.rooms_in_play_at_server_kill_won},
                               {"of_those_called_off", r.rooms_in_play_at_server_kill_called_off}};
  if (o.kill_phone_after >= 0)
    faults["phone_killed"] = {{"at_seconds", o.kill_phone_after},
                              {"room", r.killed_phone_room},
                              {"outcome", r.killed_phone_room_outcome},
                              {"won_by_another_seat", r.killed_phone_room_won_by_other}};
  if (o.stall_phone_after >= 0)
    faults["phone_stalled"] = {{"at_seconds", o.stall_phone_after},
                               {"room", r.stalled_phone_room},
                               {"outcome", r.stalled_phone_room_outcome},
                               {"won_by_another_seat", r.stalled_phone_room_won_by_other},
                               {"other_rooms_settled_after_the_stall", r.rooms_settled_after_stall}};
  if (!faults.empty()) j["faults"] = faults;
  return j.dump(2);
}

}  // namespace kv::sim
